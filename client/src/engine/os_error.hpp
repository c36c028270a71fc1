// The system's error as an engine error value: its own text, nothing added, with
// the std::error_code as payload.
#pragma once

#include <cerrno>
#include <system_error>

#include "support/error.hpp"

namespace ostrel {

inline Error os_error(std::error_code ec) { return Error::with(ec.message(), ec); }
inline Error os_error_from_errno(int err = errno) { return os_error(std::error_code(err, std::system_category())); }

}  // namespace ostrel
