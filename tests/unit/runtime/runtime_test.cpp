#include "runtime/runtime.hpp"

#include "runtime/channel.hpp"
#include "runtime/cancel.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace ostrel {
namespace {

Task<int> add_later(Receiver<int>& rx, int base) {
  auto v = co_await rx.recv();
  co_return base + v.value_or(-1000);
}

TEST(Runtime, JoinGivesTheResultOfATask) {
  Runtime rt(2);
  auto [tx, rx] = make_channel<int>();
  auto h = rt.spawn(add_later(rx, 40));
  std::thread t([tx = tx] { tx.send(2); });
  t.join();
  EXPECT_EQ(h.blocking_join(), 42);
  EXPECT_TRUE(h.finished());
  EXPECT_FALSE(h.aborted());
}

Task<void> fail_with(std::string msg) {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  throw std::runtime_error(msg);
}

Task<std::string> join_and_catch(JoinHandle<void> h) {
  try {
    co_await h.join();
  } catch (const std::runtime_error& e) {
    co_return std::string("caught: ") + e.what();
  }
  co_return "no exception";
}

TEST(Runtime, JoinRethrowsTheTaskException) {
  Runtime rt(0);
  auto h = rt.spawn(fail_with("boom"));
  EXPECT_EQ(rt.block_on(join_and_catch(std::move(h))), "caught: boom");
}

Task<void> wait_forever(Receiver<int>& rx, std::atomic<bool>& unwound) {
  struct Flag {
    std::atomic<bool>& f;
    ~Flag() { f = true; }
  } flag{unwound};
  co_await rx.recv();
}

TEST(Runtime, AbortStopsATaskAtItsWaitAndUnwindsIt) {
  Runtime rt(0);
  auto [tx, rx] = make_channel<int>();
  std::atomic<bool> unwound = false;
  auto h = rt.spawn(wait_forever(rx, unwound));
  rt.run_until_idle();
  EXPECT_FALSE(h.finished());
  h.abort();
  rt.run_until_idle();
  ASSERT_TRUE(h.finished());
  EXPECT_TRUE(h.aborted());
  EXPECT_TRUE(unwound);
  EXPECT_THROW(h.blocking_join(), TaskAborted);
  // Nothing was taken from the channel by the aborted wait.
  EXPECT_TRUE(tx.send(5));
  EXPECT_EQ(rx.try_recv(), 5);
}

TEST(Runtime, AbortFromAForeignThreadWithWorkers) {
  Runtime rt(3);
  auto [tx, rx] = make_channel<int>();
  std::atomic<bool> unwound = false;
  auto h = rt.spawn(wait_forever(rx, unwound));
  std::thread t([&] { h.abort(); });
  t.join();
  h.blocking_wait();
  EXPECT_TRUE(h.aborted());
  EXPECT_TRUE(unwound);
}

Task<int> blocking_then_wait(boost::asio::thread_pool& pool, OneshotReceiver<Unit>& go, std::atomic<int>& steps) {
  int v = co_await run_blocking(pool, [&] {
    go.blocking_recv();  // holds the blocking worker until the test lets it go
    steps = 1;
    return 7;
  });
  steps = 2;
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  steps = 3;
  co_return v;
}

TEST(Runtime, AbortDuringRunBlockingWaitsForTheFunctionThenStopsAtTheNextWait) {
  Runtime rt(2);
  auto [go_tx, go_rx] = make_oneshot<Unit>();
  std::atomic<int> steps = 0;
  auto h = rt.spawn(blocking_then_wait(rt.blocking(), go_rx, steps));
  h.abort();
  EXPECT_FALSE(h.finished());  // the blocking function still runs
  go_tx.send(Unit{});
  h.blocking_wait();
  EXPECT_TRUE(h.aborted());
  EXPECT_EQ(steps, 2);  // the function ran to its end; the next wait threw
}

// A job that runs until it learns that its task was aborted: true when it
// did, false when it gave up waiting (a hang guard, never reached when the
// abort reaches the job).
Task<void> job_until_cancelled(boost::asio::thread_pool& pool, std::promise<void>& began, std::atomic<int>& seen) {
  co_await run_blocking(pool, [&] {
    began.set_value();
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!blocking_cancelled() && std::chrono::steady_clock::now() < guard) std::this_thread::yield();
    seen = blocking_cancelled() ? 1 : 0;
    if (blocking_cancelled()) throw_blocking_cancelled();
  });
}

// A blocking function learns that the task waiting for it was aborted, by
// its handle or by the stop of the runtime, and its giving up unwinds the
// task as an abort.
TEST(Runtime, ABlockingFunctionLearnsThatItsTaskWasAborted) {
  for (const bool by_stop : {false, true}) {
    Runtime rt(1, 1);
    std::promise<void> began;
    std::atomic<int> seen = -1;
    auto h = rt.spawn(job_until_cancelled(rt.blocking(), began, seen));
    began.get_future().wait();
    if (by_stop) {
      rt.stop();
    } else {
      h.abort();
      h.blocking_wait();
    }
    EXPECT_TRUE(h.finished()) << (by_stop ? "stop" : "abort");
    EXPECT_TRUE(h.aborted()) << (by_stop ? "stop" : "abort");
    EXPECT_EQ(seen.load(), 1) << (by_stop ? "stop" : "abort");
  }
}

// Nothing is cancelled outside a blocking function, nor inside one whose task
// goes on.
TEST(Runtime, ABlockingFunctionOfATaskThatGoesOnIsNotCancelled) {
  EXPECT_FALSE(blocking_cancelled());
  Runtime rt(1, 1);
  auto job = [] { return blocking_cancelled(); };
  EXPECT_FALSE(rt.block_on(rt.run_blocking(job)));
}

Task<std::string> blocking_result(boost::asio::thread_pool& pool) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::thread::id pool_thread;
  std::string s = co_await run_blocking(pool, [&] {
    pool_thread = std::this_thread::get_id();
    return std::string("haché");
  });
  // Back on the task's own strand, not on the pool thread.
  auto* strand = ex.target<boost::asio::strand<boost::asio::io_context::executor_type>>();
  if (!strand || !strand->running_in_this_thread()) co_return "wrong executor";
  if (pool_thread == std::this_thread::get_id()) co_return "still on the pool";
  co_return s;
}

Task<std::string> blocking_error(boost::asio::thread_pool& pool) {
  try {
    co_await run_blocking(pool, []() -> int { throw std::runtime_error("lecture : refusée"); });
  } catch (const std::runtime_error& e) {
    co_return e.what();
  }
  co_return "no exception";
}

Task<int> blocking_void(boost::asio::thread_pool& pool) {
  int x = 0;
  co_await run_blocking(pool, [&] { x = 9; });
  co_return x;
}

std::string join_path(std::string root, const std::string& name) { return root + "/" + name; }

Task<std::string> blocking_with_values(boost::asio::thread_pool& pool) {
  std::string root = "C:/Users/a";
  // Captures by value: named first (never a capturing lambda inside co_await).
  auto work = [root, tail = std::string("Docs")] { return root + "/" + tail; };
  std::string a = co_await run_blocking(pool, std::move(work));
  std::string b = co_await run_blocking(pool, join_path, root, std::string("Images"));
  co_return a + " " + b;
}

TEST(Runtime, RunBlockingTakesValuesByNamedLambdaOrArguments) {
  Runtime rt(2);
  EXPECT_EQ(rt.block_on(blocking_with_values(rt.blocking())), "C:/Users/a/Docs C:/Users/a/Images");
}

TEST(Runtime, RunBlockingGivesResultAndExceptionOnTheCallersExecutor) {
  Runtime rt(2);
  EXPECT_EQ(rt.block_on(blocking_result(rt.blocking())), "haché");
  EXPECT_EQ(rt.block_on(blocking_error(rt.blocking())), "lecture : refusée");
  EXPECT_EQ(rt.block_on(blocking_void(rt.blocking())), 9);
}

TEST(Runtime, RunUntilIdleWaitsForBlockingJobs) {
  Runtime rt(0);
  auto h = rt.spawn(blocking_void(rt.blocking()));
  rt.run_until_idle();
  ASSERT_TRUE(h.finished());
  EXPECT_EQ(h.blocking_join(), 9);
}

Task<int> spawn_child(Receiver<int>& rx) {
  auto child = spawn(co_await boost::asio::this_coro::executor, add_later(rx, 1));
  co_return co_await child.join();
}

TEST(Runtime, TasksSpawnChildrenOnTheSameRuntime) {
  Runtime rt(0);
  auto [tx, rx] = make_channel<int>();
  tx.send(41);
  EXPECT_EQ(rt.block_on(spawn_child(rx)), 42);
}

TEST(Runtime, StopAbortsTasksStillRunning) {
  std::atomic<bool> unwound = false;
  auto [tx, rx] = make_channel<int>();
  JoinHandle<void> h;
  {
    Runtime rt(2);
    h = rt.spawn(wait_forever(rx, unwound));
    rt.stop();
    EXPECT_TRUE(h.finished());
  }
  EXPECT_TRUE(h.aborted());
  EXPECT_TRUE(unwound);
}

// Waits on `rx`; its unwinding starts one more task, waiting on `rx2`, as a
// cleanup step that hands work to a task of its own would.
Task<void> wait_then_spawn_on_unwind(Receiver<int>& rx, Receiver<int>& rx2, std::atomic<bool>& late_unwound,
                                     JoinHandle<void>& late) {
  struct Cleanup {
    boost::asio::any_io_executor ex;
    Receiver<int>& rx;
    std::atomic<bool>& unwound;
    JoinHandle<void>& late;
    ~Cleanup() { late = spawn(ex, wait_forever(rx, unwound)); }
  };
  boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  Cleanup cleanup{ex, rx2, late_unwound, late};
  co_await rx.recv();
}

class StopWithWorkers : public ::testing::TestWithParam<std::size_t> {};

// A task spawned while stop() is aborting the others is aborted too: stop()
// returns once it ended instead of waiting out its limit.
TEST_P(StopWithWorkers, AbortsTasksSpawnedWhileStopping) {
  auto [tx, rx] = make_channel<int>();
  auto [tx2, rx2] = make_channel<int>();
  std::atomic<bool> late_unwound = false;
  JoinHandle<void> late;
  Runtime rt(GetParam());
  auto first = rt.spawn(wait_then_spawn_on_unwind(rx, rx2, late_unwound, late));
  if (GetParam() == 0) rt.run_until_idle();
  rt.stop();
  EXPECT_TRUE(first.finished());
  EXPECT_TRUE(first.aborted());
  ASSERT_TRUE(late);
  EXPECT_TRUE(late.finished());
  EXPECT_TRUE(late.aborted());
  EXPECT_TRUE(late_unwound);
}

// After stop() the runtime starts again and runs new tasks to their end.
TEST_P(StopWithWorkers, RunsTasksNormallyAfterStopAndStart) {
  Runtime rt(GetParam());
  rt.stop();
  rt.start();
  auto [tx, rx] = make_channel<int>();
  tx.send(2);
  EXPECT_EQ(rt.block_on(add_later(rx, 40)), 42);
}

INSTANTIATE_TEST_SUITE_P(Workers, StopWithWorkers, ::testing::Values(std::size_t{0}, std::size_t{2}));

Task<bool> race_join_against_token(JoinHandle<int>& h, CancelToken token) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (h.wait() || token.wait());
  co_return r.index() == 0;
}

TEST(Runtime, JoinHandleWaitCanBeRaced) {
  Runtime rt(0);
  auto [tx, rx] = make_channel<int>();
  auto worker = rt.spawn(add_later(rx, 0));
  CancelToken token;
  auto racer = rt.spawn(race_join_against_token(worker, token));
  rt.run_until_idle();
  token.cancel();
  rt.run_until_idle();
  ASSERT_TRUE(racer.finished());
  EXPECT_FALSE(racer.blocking_join());
  EXPECT_FALSE(worker.finished());  // wait() consumed nothing and stopped nothing
  tx.send(3);
  rt.run_until_idle();
  EXPECT_EQ(worker.blocking_join(), 3);
}

}  // namespace
}  // namespace ostrel
