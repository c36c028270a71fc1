// The system's error for an errno value, as the configuration's file
// operations report it: the system's message, the std::error_code as payload.
#pragma once

#include <system_error>

#include "support/error.hpp"

namespace ostrel::config_detail {

inline Error system_error(int err) {
  std::error_code ec(err, std::system_category());
  return Error::with(ec.message(), ec);
}

}  // namespace ostrel::config_detail
