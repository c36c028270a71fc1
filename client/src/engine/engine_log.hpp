// The log target of every line the sync engine writes, the name by which the
// level filter selects the engine's lines.
#pragma once

#include <string_view>

namespace ostrel {

inline constexpr std::string_view kEngineTarget = "ostrel_client::engine";

}  // namespace ostrel
