// Driving a caller-driven runtime (0 workers) while real sockets answer from
// other threads: poll until a condition holds.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "runtime/runtime.hpp"

namespace ostrel::test {

// Runs the runtime's ready handlers until `done` holds. Gives up (and fails the
// test) only after a long real-time bound, so that a broken case cannot hang.
inline bool drive_until(Runtime& rt, const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    rt.run_until_idle();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "condition never reached";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace ostrel::test
