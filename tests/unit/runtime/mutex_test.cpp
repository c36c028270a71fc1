#include "runtime/mutex.hpp"

#include "runtime/cancel.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace ostrel {
namespace {

Task<void> critical(AsyncMutex& m, std::atomic<int>& inside, std::atomic<int>& max_inside, int& counter) {
  for (int i = 0; i < 50; ++i) {
    auto g = co_await m.lock();
    int now = ++inside;
    int seen = max_inside.load();
    while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
    }
    int before = counter;
    // Suspend while holding the lock: others must still stay out.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    counter = before + 1;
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
  held->unlock();
  rt.run_until_idle();
  EXPECT_EQ(order, (std::vector<std::string>{"next"}));
  EXPECT_FALSE(m.is_locked());
}

}  // namespace
}  // namespace ostrel
