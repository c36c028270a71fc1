#include "runtime/channel.hpp"

#include "runtime/cancel.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace ostrel {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

Task<std::vector<int>> drain(Receiver<int> rx) {
  std::vector<int> got;
  while (auto v = co_await rx.recv()) got.push_back(*v);
  co_return got;
}

TEST(Channel, SendsFromForeignThreadsArriveInOrderPerSenderAndEndWithClosed) {
  Runtime rt(3);
  auto [tx, rx] = make_channel<int>();
  auto h = rt.spawn(drain(std::move(rx)));
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([tx = tx, t] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send(t * 10000 + i));
    });
  }
  tx = Sender<int>();  // the test's own sender goes; the threads' copies remain
  for (auto& th : threads) th.join();
  // recv() ends (nullopt) only once every copy is gone and the queue is drained.
  std::vector<int> got = h.blocking_join();
  ASSERT_EQ(got.size(), std::size_t(kThreads * kEach));
  std::map<int, int> next;
  for (int v : got) {
    int t = v / 10000, i = v % 10000;
    EXPECT_EQ(i, next[t]) << "sender " << t;
    next[t] = i + 1;
  }
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_channel<std::string>();
  EXPECT_TRUE(tx.send("a"));
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send("b"));
  Sender<std::string> copy = tx;
  EXPECT_FALSE(copy.send("c"));
}

TEST(Channel, ClosedReceiverKeepsQueuedValuesAndRefusesNewOnes) {
  auto [tx, rx] = make_channel<int>();
  tx.send(1);
  rx.close();
  EXPECT_FALSE(tx.send(2));
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Channel, TryRecvAndReadinessDistinguishEmptyFromClosed) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_FALSE(rx.ready_now());
  EXPECT_FALSE(rx.is_closed());
  tx.send(4);
  EXPECT_TRUE(rx.ready_now());
  tx = Sender<int>();
  EXPECT_TRUE(rx.is_closed());
  EXPECT_EQ(rx.try_recv(), 4);
  // A closed, empty channel is never ready for select(); recv() reports the end.
  EXPECT_FALSE(rx.ready_now());
  Runtime rt(0);
  EXPECT_EQ(rt.block_on(rx.recv()), std::nullopt);
}

Task<std::optional<int>> recv_or_cancel(Receiver<int>& rx, CancelToken token) {
  auto r = co_await (token.wait() || rx.recv());
  if (r.index() == 0) co_return std::nullopt;
  co_return std::get<1>(r);
}

TEST(Channel, CancellationRacingRecvNeverLosesAValue) {
  Runtime rt(0);
  auto [tx, rx] = make_channel<int>();
  {
    // Only the token is ready: the recv side is abandoned without taking anything.
    CancelToken token;
    token.cancel();
    tx.send(1);
    EXPECT_EQ(rt.block_on(recv_or_cancel(rx, token)), std::nullopt);
    EXPECT_EQ(rx.size(), 1u);
  }
  {
    // Only the channel is ready.
    CancelToken token;
    EXPECT_EQ(rt.block_on(recv_or_cancel(rx, token)), 1);
    EXPECT_EQ(rx.size(), 0u);
  }
  {
    // Both wait; the cancel comes first from another thread, a value later.
    CancelToken token;
    auto h = rt.spawn(recv_or_cancel(rx, token));
    rt.run_until_idle();
    std::thread([token] { token.cancel(); }).join();
    rt.run_until_idle();
    ASSERT_TRUE(h.finished());
    EXPECT_EQ(h.blocking_join(), std::nullopt);
    tx.send(2);
    EXPECT_EQ(rx.try_recv(), 2);
  }
}

TEST(Channel, ValuesSentWhileARacingRecvIsCancelledStayQueued) {
  // Stress the race with real threads: every value sent is either returned by one
  // of the recv() calls or still queued at the end.
  Runtime rt(3);
  auto [tx, rx] = make_channel<int>();
  constexpr int kRounds = 300;
  std::vector<int> got;
  std::thread sender([tx = tx] {
    for (int i = 0; i < kRounds; ++i) tx.send(i);
  });
  for (int i = 0; i < kRounds; ++i) {
    CancelToken token;
    std::thread canceller([token] { token.cancel(); });
    if (auto v = rt.block_on(recv_or_cancel(rx, token))) got.push_back(*v);
    canceller.join();
  }
  sender.join();
  while (auto v = rx.try_recv()) got.push_back(*v);
  ASSERT_EQ(got.size(), std::size_t(kRounds));
  for (int i = 0; i < kRounds; ++i) EXPECT_EQ(got[i], i);
}

template <class T>
Task<std::vector<T>> watch_all(WatchReceiver<T> rx) {
  std::vector<T> seen;
  while (co_await rx.changed()) seen.push_back(rx.borrow());
  co_return seen;
}

TEST(Watch, ReceiverSeesTheLatestValueAndEndsAfterTheSenderIsGone) {
  Runtime rt(0);
  auto [tx, rx] = make_watch<int>(0);
  EXPECT_FALSE(rx.has_changed());  // the initial value counts as seen
  auto h = rt.spawn(watch_all(rx));
  rt.run_until_idle();
  tx.send(1);
  tx.send(2);  // replaces 1 before the receiver looked
  rt.run_until_idle();
  tx.send(3);
  { auto gone = std::move(tx); }  // the last value is still delivered, then the end
  rt.run_until_idle();
  ASSERT_TRUE(h.finished());
  EXPECT_EQ(h.blocking_join(), (std::vector<int>{2, 3}));
  EXPECT_EQ(rx.borrow(), 3);
  EXPECT_TRUE(rx.is_closed());
}

TEST(Watch, SendsFromAForeignThreadWakeTheReceiver) {
  Runtime rt(2);
  auto [tx, rx] = make_watch<std::string>("");
  auto h = rt.spawn(watch_all(rx));
  std::thread t([tx = std::move(tx)]() mutable {
    tx.send("syncing");
    tx.send("up_to_date");
  });
  t.join();
  auto seen = h.blocking_join();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "up_to_date");
}

TEST(Watch, EachReceiverCopyTracksWhatItHasSeen) {
  auto [tx, a] = make_watch<int>(0);
  tx.send(1);
  WatchReceiver<int> b = a;  // inherits "not seen yet"
  EXPECT_TRUE(a.has_changed());
  EXPECT_EQ(a.borrow_and_update(), 1);
  EXPECT_FALSE(a.has_changed());
  EXPECT_TRUE(b.has_changed());
  auto c = tx.subscribe_receiver();
  EXPECT_FALSE(c.has_changed());
  EXPECT_TRUE(tx.send(2));
  { auto x = std::move(a); auto y = std::move(b); auto z = std::move(c); }
  EXPECT_FALSE(tx.send(3));  // stored, but nobody is left to see it
  EXPECT_EQ(tx.borrow(), 3);
}

Task<std::optional<int>> oneshot_recv(OneshotReceiver<int>& rx) { co_return co_await rx.recv(); }

TEST(Oneshot, DeliversOneValueOrReportsTheSenderGone) {
  Runtime rt(2);
  {
    auto [tx, rx] = make_oneshot<int>();
    std::thread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send(8)); });
    t.join();
    EXPECT_EQ(rt.block_on(oneshot_recv(rx)), 8);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(rt.block_on(oneshot_recv(rx)), std::nullopt);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
}

TEST(Oneshot, BlockingReceiveOnAPlainThreadStopsAtTheDeadline) {
  // The shape of a power callback waiting for the engines' replies.
  ManualClock clock;
  auto [tx1, rx1] = make_oneshot<Unit>();
  auto [tx2, rx2] = make_oneshot<Unit>();
  MonoTime deadline = clock.now() + std::chrono::seconds(3);
  std::optional<Unit> r1, r2;
  std::thread waiter([&] {
    r1 = rx1.blocking_recv_until(clock, deadline);
    r2 = rx2.blocking_recv_until(clock, deadline);
  });
  tx1.send(Unit{});
  // The second reply never comes; the waiter gives up when the clock reaches 3 s.
  while (clock.pending() == 0) std::this_thread::yield();
  clock.advance(std::chrono::seconds(3));
  waiter.join();
  EXPECT_TRUE(r1.has_value());
  EXPECT_FALSE(r2.has_value());
  (void)tx2;
}

}  // namespace
}  // namespace ostrel
