/*
 * Checks timers, sleeps and periodic ticks against a clock moved by hand, then against the real
 * one. In the manual tests with tasks, spawn() is followed by run_until_idle(), which takes the
 * task to its first wait so that its timer exists before advance() moves time. The clock's settle
 * hook then runs woken tasks between timers, so one advance() can carry a task through several
 * waits. The real-clock tests run on two workers and block the test thread for the result.
 */
#include "runtime/clock.hpp"

#include "runtime/cancel.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// A runtime driven by the test thread and a manual clock that lets woken tasks run
// before time moves on.
struct Driven {
  // Zero workers: tasks progress on the test thread, inside run_until_idle(), whether the test or
  // the settle hook calls it.
  Runtime rt{0};
  ManualClock clock;
  Driven() {
    // The hook holds a pointer to this object, so a Driven must stay where it was built.
    clock.set_settle([this] { rt.run_until_idle(); });
  }
  Duration since(MonoTime t0) const { return clock.now() - t0; }
};

TEST(ManualClock, CallbacksFireInTimeOrderWithNowAtTheirInstant) {
  ManualClock clock;
  MonoTime t0 = clock.now();
  std::vector<std::pair<std::string, Duration>> fired;
  auto note = [&](std::string name) { return [&, name] { fired.emplace_back(name, clock.now() - t0); }; };
  clock.schedule(t0 + 5s, note("b"));
  clock.schedule(t0 + 2s, note("a"));
  clock.schedule(t0 + 5s, note("c"));  // same instant: scheduling order
  auto dropped = clock.schedule(t0 + 3s, note("dropped"));
  clock.cancel(dropped);
  clock.schedule(t0 + 20s, note("later"));
  clock.advance(10s);
  EXPECT_EQ(fired, (std::vector<std::pair<std::string, Duration>>{{"a", 2s}, {"b", 5s}, {"c", 5s}}));
  EXPECT_EQ(clock.now() - t0, 10s);
  // What remains is the 20 s timer; the cancelled one is not counted.
  EXPECT_EQ(clock.pending(), 1u);
  clock.schedule(t0, note("due"));  // already due: fires at once
  EXPECT_EQ(fired.back().first, "due");
}

TEST(ManualClock, WallClockMovesWithTimeAndAlsoOnItsOwn) {
  ManualClock clock(WallTime(std::chrono::seconds(1'000'000)));
  clock.advance(30s);
  EXPECT_EQ(clock.wall_secs(), 1'000'030);
  MonoTime before = clock.now();
  clock.advance_wall(95s);  // a faked suspension: only the wall clock jumps
  EXPECT_EQ(clock.now(), before);
  EXPECT_EQ(clock.wall_secs(), 1'000'125);
  clock.advance_wall(-200s);  // set back
  EXPECT_EQ(clock.wall_secs(), 999'925);
  clock.set_wall(WallTime(std::chrono::milliseconds(-5)));
  EXPECT_EQ(clock.wall_ms(), 0);  // before 1970 reads as 0
  EXPECT_EQ(clock.wall_secs(), 0);
}

// The name is taken by value because the coroutine first runs after the spawning statement has
// ended, when a reference to the temporary string would dangle. The clock and log are references
// and must outlive the task.
Task<void> sleeper(const Clock& clock, Duration d, std::string name, std::vector<std::string>& log) {
  co_await sleep_for(clock, d);
  log.push_back(name);
}

TEST(Sleep, TasksWakeInDeadlineOrder) {
  Driven d;
  std::vector<std::string> log;
  auto a = d.rt.spawn(sleeper(d.clock, 3s, "3s", log));
  auto b = d.rt.spawn(sleeper(d.clock, 1s, "1s", log));
  auto c = d.rt.spawn(sleeper(d.clock, 2s, "2s", log));
  // The sleeps start counting when the task bodies run, so all three must get there before time
  // moves.
  d.rt.run_until_idle();
  d.clock.advance(1500ms);
  EXPECT_EQ(log, (std::vector<std::string>{"1s"}));
  d.clock.advance(5s);
  EXPECT_EQ(log, (std::vector<std::string>{"1s", "2s", "3s"}));
}

// Records the instants tick() returns, not the time the task resumed, so the result shows whether
// the grid is kept.
Task<std::vector<Duration>> ticks(Interval& iv, int n, MonoTime t0) {
  std::vector<Duration> at;
  for (int i = 0; i < n; ++i) {
    MonoTime scheduled = co_await iv.tick();
    at.push_back(scheduled - t0);
  }
  co_return at;
}

TEST(Interval, KeepsAFixedGridAndDeliversMissedTicksAtOnce) {
  Driven d;
  MonoTime t0 = d.clock.now();
  Interval iv(d.clock, t0 + 10s, 10s);
  EXPECT_FALSE(iv.ready_now());
  d.clock.advance(35s);  // 10, 20 and 30 are due
  ASSERT_TRUE(iv.ready_now());
  EXPECT_EQ(iv.take() - t0, 10s);
  EXPECT_EQ(iv.take() - t0, 20s);
  EXPECT_EQ(iv.take() - t0, 30s);
  EXPECT_FALSE(iv.ready_now());  // caught up: next is 40, on the grid
  EXPECT_EQ(iv.next() - t0, 40s);

  // The clock stands at 35 s, so the task waits for the 40 s tick. The single advance to 65 s
  // wakes it at 40 and, once it waits again, at 50. With n = 2 it ends there and leaves the 60 s
  // tick untaken.
  auto h = d.rt.spawn(ticks(iv, 2, t0));
  d.rt.run_until_idle();
  d.clock.advance(30s);  // to 65 s
  ASSERT_TRUE(h.finished());
  EXPECT_EQ(h.blocking_join(), (std::vector<Duration>{40s, 50s}));  // each at its instant
}

TEST(Interval, EveryStartsOnePeriodFromNow) {
  ManualClock clock;
  auto iv = Interval::every(clock, 30s);
  EXPECT_EQ(iv.next() - clock.now(), 30s);
}

Task<std::string> timed_recv(const Clock& clock, Receiver<int>& rx, Duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The first side to finish wins and the other is cancelled; the index tells which, 0 for the
  // receive and 1 for the sleep. A receive that ends without a value gives "-1".
  auto r = co_await (rx.recv() || sleep_for(clock, limit));
  if (r.index() == 1) co_return "timeout";
  co_return std::to_string(std::get<0>(r).value_or(-1));
}

TEST(Sleep, RacesAgainstARecvAsATimeLimit) {
  Driven d;
  auto [tx, rx] = make_channel<int>();
  auto h = d.rt.spawn(timed_recv(d.clock, rx, 3s));
  d.rt.run_until_idle();
  d.clock.advance(2999ms);
  EXPECT_FALSE(h.finished());
  d.clock.advance(1ms);
  ASSERT_TRUE(h.finished());
  EXPECT_EQ(h.blocking_join(), "timeout");
  EXPECT_EQ(d.clock.pending(), 0u);

  // The same receiver is used again: the receive that lost to the timeout must not swallow the 6.
  auto h2 = d.rt.spawn(timed_recv(d.clock, rx, 3s));
  d.rt.run_until_idle();
  tx.send(6);
  d.rt.run_until_idle();
  ASSERT_TRUE(h2.finished());
  EXPECT_EQ(h2.blocking_join(), "6");
  EXPECT_EQ(d.clock.pending(), 0u);  // the losing sleep dropped its timer
}

TEST(RealClock, SleepsOnTheRuntime) {
  Runtime rt(2);
  RealClock clock(rt.io());
  MonoTime t0 = clock.now();
  rt.block_on(sleep_for(clock, 2ms));
  EXPECT_GE(clock.now() - t0, 2ms);
  EXPECT_GT(clock.wall_secs(), 1'600'000'000);
}

TEST(RealClock, ALosingSleepIsCancelledAndFiresNothing) {
  Runtime rt(2);
  RealClock clock(rt.io());
  auto [tx, rx] = make_channel<int>();
  tx.send(4);
  // Finishes with the value at once; the 1 h timer is cancelled, not waited for.
  EXPECT_EQ(rt.block_on(timed_recv(clock, rx, std::chrono::hours(1))), "4");
  bool fired = false;
  auto id = clock.schedule(clock.now() + std::chrono::hours(1), [&] { fired = true; });
  clock.cancel(id);
  clock.cancel(id);  // twice is harmless
  // Gives the workers time to run, so a cancel that queued the callback instead of dropping it
  // would show.
  rt.block_on(sleep_for(clock, 1ms));
  EXPECT_FALSE(fired);
}

}  // namespace
}  // namespace ostrel
