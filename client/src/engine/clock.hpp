// The wall-clock time of the engine's status records and recent events.
#pragma once

#include <cstdint>

namespace ostrel {

// Whole seconds since the Unix epoch, rounded down; 0 for a clock before 1970.
std::int64_t unix_now_secs();

}  // namespace ostrel
