// One budget for all the waits of a lane holder: what a request took is not
// given again to the next, and a request of a spent budget is never made.
#include "src/lib/server_budget.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "runtime/cancel.hpp"
#include "runtime/runtime.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables (a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace ostrel;
using namespace ostrel::desktop;
using namespace std::chrono_literals;

// A request answered `after` from its start.
Task<Result<int>> answered(const Clock& clock, Duration after, int value, bool* made) {
  *made = true;
  co_await sleep_for(clock, after);
  co_return value;
}

// A request to a server that never answers.
Task<Result<int>> never(bool* made) {
  *made = true;
  CancelToken never_cancelled;
  co_await never_cancelled.wait();
  co_return 0;
}

std::string text(const Result<int>& r) { return r ? std::to_string(*r) : r.error().message(); }

Task<void> holder(const Clock& clock, std::vector<std::string>* seen, std::array<bool, 3>* made) {
  ServerBudget budget(clock);
  seen->push_back(text(co_await budget.within(answered(clock, 20s, 7, &(*made)[0]))));
  seen->push_back(text(co_await budget.within(never(&(*made)[1]))));
  seen->push_back(text(co_await budget.within(answered(clock, 0s, 8, &(*made)[2]))));
}

TEST(ServerBudget, TheWaitsOfOneHolderShareTheLimit) {
  Runtime rt(0);
  ManualClock clock;
  clock.set_settle([&] { rt.run_until_idle(); });
  std::vector<std::string> seen;
  std::array<bool, 3> made{};
  auto task = rt.spawn(holder(clock, &seen, &made));
  rt.run_until_idle();
  clock.advance(20s);
  EXPECT_EQ(seen, std::vector<std::string>{"7"});
  clock.advance(kLaneServerLimit - 20s - 1ms);  // the second request has 10 s, not 30
  EXPECT_FALSE(task.finished());
  clock.advance(1ms);
  rt.run_until_idle();
  ASSERT_TRUE(task.finished());
  EXPECT_EQ(seen, (std::vector<std::string>{"7", "le serveur ne répond pas", "le serveur ne répond pas"}));
  EXPECT_TRUE(made[0] && made[1]);
  EXPECT_FALSE(made[2]);  // a spent budget sends nothing
}

}  // namespace
