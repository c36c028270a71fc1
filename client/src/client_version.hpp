// The client library's version, sent at sign-in, in heartbeats and in the
// User-Agent.
#pragma once

#include <string_view>

namespace ostrel {

inline constexpr std::string_view kClientVersion = "0.1.0";

}  // namespace ostrel
