// The system's error as an error value: the system's own text for the errno
// value, nothing added, with the std::error_code as payload. The one way file
// and system-call failures become errors, in the configuration, the engine and
// the watcher alike.
#pragma once

#include <cerrno>
#include <system_error>

#include "support/error.hpp"

namespace ostrel {

inline Error os_error(std::error_code ec) { return Error::with(ec.message(), ec); }
inline Error os_error_from_errno(int err = errno) { return os_error(std::error_code(err, std::system_category())); }

}  // namespace ostrel
