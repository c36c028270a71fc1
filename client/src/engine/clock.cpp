/*
 * Gives the engine the current system time as whole Unix seconds.
 */
#include "engine/clock.hpp"

#include "support/clock.hpp"

namespace ostrel {

std::int64_t unix_now_secs() { return unix_secs(std::chrono::system_clock::now()); }

}  // namespace ostrel
