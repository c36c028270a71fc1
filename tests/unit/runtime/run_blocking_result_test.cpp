/*
 * Checks that a job's value, returned error, empty return or exception all reach the awaiting task
 * as a result it can test, by joining five outcomes into one string.
 */
#include "runtime/run_blocking_result.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace ostrel {
namespace {

// Each kind of job result, and a job that throws, as the waiting task sees them.
Task<std::string> outcomes(boost::asio::thread_pool& pool) {
  std::string out;
  // Generic because it receives both Result<int> and Status. The separator goes in front of each
  // later entry, so "=7" can still be appended to the first.
  auto describe = [&](const auto& r) {
    if (!out.empty()) out += " | ";
    out += r ? std::string("ok") : r.error().full();
  };
  auto plain = [] { return 7; };
  Result<int> p = co_await run_blocking_result(pool, plain);
  describe(p);
  if (p) out += "=" + std::to_string(*p);
  auto refused = []() -> Result<int> { return Error("lecture : refusée"); };
  describe(co_await run_blocking_result(pool, refused));
  auto fine = []() -> Status { return {}; };
  describe(co_await run_blocking_result(pool, fine));
  auto nothing = [] {};
  Status v = co_await run_blocking_result(pool, nothing);
  describe(v);
  // Unlike the returned error above, whose text arrives unchanged, a thrown one gets the
  // "background task failed: " prefix.
  auto throws = []() -> Status { throw std::runtime_error("plus de mémoire"); };
  describe(co_await run_blocking_result(pool, throws));
  co_return out;
}

TEST(RunBlockingResult, GivesTheJobsResultOrTheBackgroundFailure) {
  Runtime rt(2);
  EXPECT_EQ(rt.block_on(outcomes(rt.blocking())),
            "ok=7 | lecture : refusée | ok | ok | background task failed: plus de mémoire");
}

}  // namespace
}  // namespace ostrel
