/*
 * Checks that a lock for coroutines keeps other tasks out across suspensions, serves waiters in
 * order and forgets those that give up. Exclusion is tested on several workers, order on none:
 * there the test holds the lock itself, queues tasks one by one with run_until_idle(), then
 * unlocks and lets the line drain. The tasks write to a plain counter or vector, which relies on
 * the lock under test. Each test ends by checking that the lock is free again.
 */
#include "runtime/mutex.hpp"

#include "runtime/cancel.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace ostrel {
namespace {

// The counter is deliberately not atomic: it is read before a suspension and written after it. If
// two tasks got in together, both could read 5 and both write 6, and the final total would fall
// short.
Task<void> critical(AsyncMutex& m, std::atomic<int>& inside, std::atomic<int>& max_inside, int& counter) {
  for (int i = 0; i < 50; ++i) {
    auto g = co_await m.lock();
    int now = ++inside;
    int seen = max_inside.load();
    // Raises the maximum to now. A failed exchange reloads seen, so the loop also ends when
    // another task has stored a value at least as large.
    while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
    }
    int before = counter;
    // Suspend while holding the lock: others must still stay out.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    counter = before + 1;
    // Done while g is still held; the guard is released at the end of the loop body, so the next
    // holder never counts this one.
    --inside;
  }
}

TEST(AsyncMutex, ExcludesAcrossSuspensionsOnSeveralWorkers) {
  Runtime rt(4);
  AsyncMutex m;
  std::atomic<int> inside = 0, max_inside = 0;
  int counter = 0;
  std::vector<JoinHandle<void>> hs;
  for (int i = 0; i < 8; ++i) hs.push_back(rt.spawn(critical(m, inside, max_inside, counter)));
  // The tasks hold references to the locals above, so all must end before those are read or
  // destroyed.
  for (auto& h : hs) h.blocking_join();
  EXPECT_EQ(max_inside, 1);
  EXPECT_EQ(counter, 8 * 50);
  EXPECT_FALSE(m.is_locked());
}

Task<void> take_in_turn(AsyncMutex& m, std::string name, std::vector<std::string>& order) {
  auto g = co_await m.lock();
  order.push_back(name);
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  Runtime rt(0);
  AsyncMutex m;
  std::vector<std::string> order;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(m.try_lock());
  std::vector<JoinHandle<void>> hs;
  for (const char* n : {"a", "b", "c"}) {
    hs.push_back(rt.spawn(take_in_turn(m, n, order)));
    rt.run_until_idle();  // each one queues before the next is spawned
  }
  EXPECT_TRUE(order.empty());
  held->unlock();
  rt.run_until_idle();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(m.is_locked());
}

Task<bool> lock_or_cancel(AsyncMutex& m, CancelToken t) {
  using namespace boost::asio::experimental::awaitable_operators;
  // If the lock wins, its guard sits in r and is released when the coroutine ends; the caller
  // learns only who won.
  auto r = co_await (m.lock() || t.wait());
  co_return r.index() == 0;
}

TEST(AsyncMutex, ACancelledWaiterLeavesTheQueue) {
  Runtime rt(0);
  AsyncMutex m;
  std::vector<std::string> order;
  auto held = m.try_lock();
  CancelToken t;
  auto quitter = rt.spawn(lock_or_cancel(m, t));
  rt.run_until_idle();
  auto next = rt.spawn(take_in_turn(m, "next", order));
  rt.run_until_idle();
  t.cancel();
  rt.run_until_idle();
  ASSERT_TRUE(quitter.finished());
  EXPECT_FALSE(quitter.blocking_join());
  // The quitter was ahead of "next". Had its entry stayed in line, this unlock could hand the lock
  // to a finished task and "next" would never run.
  held->unlock();
  rt.run_until_idle();
  EXPECT_EQ(order, (std::vector<std::string>{"next"}));
  EXPECT_FALSE(m.is_locked());
}

// The reservation is moved into the coroutine, so the place in line belongs to the task and lasts
// as long as it needs it.
Task<void> wait_in_place(AsyncMutex& m, AsyncMutex::Reservation place, std::string name,
                         std::vector<std::string>& order) {
  auto g = co_await place.wait();
  // The holder's own lock() does not wait for itself.
  auto again = co_await m.lock();
  order.push_back(name);
}

TEST(AsyncMutex, ReservationsAreGrantedInTheOrderTakenWhateverTheOrderTheirTasksRun) {
  Runtime rt(0);
  AsyncMutex m;
  std::vector<std::string> order;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  // reserve() takes its place during the call, with nothing awaited, so the line is fixed here as
  // first, then second, before any task exists.
  auto first = m.reserve();
  auto second = m.reserve();
  // The second place's task runs and waits before the first's is even spawned,
  // and a plain lock() arrives in between.
  auto b = rt.spawn(wait_in_place(m, std::move(second), "second", order));
  rt.run_until_idle();
  auto c = rt.spawn(take_in_turn(m, "lock", order));
  rt.run_until_idle();
  auto a = rt.spawn(wait_in_place(m, std::move(first), "first", order));
  rt.run_until_idle();
  EXPECT_TRUE(order.empty());
  held->unlock();
  rt.run_until_idle();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "lock"}));
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, AReservationDroppedUnawaitedGivesItsPlaceUp) {
  Runtime rt(0);
  AsyncMutex m;
  std::vector<std::string> order;
  {
    // Granted at once, never awaited: the lock is freed with it.
    auto granted = m.reserve();
    EXPECT_TRUE(m.is_locked());
  }
  EXPECT_FALSE(m.is_locked());
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  // Wrapped in an optional so that the test can destroy the reservation at a chosen moment.
  auto dropped = std::make_optional(m.reserve());
  auto next = rt.spawn(take_in_turn(m, "next", order));
  rt.run_until_idle();
  dropped.reset();  // still in line when dropped
  held->unlock();
  rt.run_until_idle();
  EXPECT_EQ(order, (std::vector<std::string>{"next"}));
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, ALockAgainInTheHoldingTaskStillExcludesOthers) {
  Runtime rt(2);
  AsyncMutex m;
  std::atomic<int> inside = 0, max_inside = 0;
  int counter = 0;
  std::vector<JoinHandle<void>> hs;
  for (int i = 0; i < 4; ++i) hs.push_back(rt.spawn(critical(m, inside, max_inside, counter)));
  std::vector<std::string> order;
  // reserve() runs here on the test thread while the workers may already be contending, so these
  // places can fall anywhere among the 200 turns of critical(). That is why the names are alike
  // and only their number is checked.
  for (int i = 0; i < 4; ++i) hs.push_back(rt.spawn(wait_in_place(m, m.reserve(), "r", order)));
  for (auto& h : hs) h.blocking_join();
  EXPECT_EQ(max_inside, 1);
  EXPECT_EQ(counter, 4 * 50);
  EXPECT_EQ(order.size(), 4u);
  EXPECT_FALSE(m.is_locked());
}

}  // namespace
}  // namespace ostrel
