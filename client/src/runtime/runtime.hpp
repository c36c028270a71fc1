// The asynchronous runtime: one io_context driven by a few worker threads, tasks
// (C++20 coroutines) with join handles that can be awaited and aborted, and the
// blocking pool for file walks, hashing and other work that would hold a worker.
//
// Promises:
// - spawn() runs each task on a strand of its own over the io_context, so a task
//   never runs on two threads at once, and its `||` sub-waits are serialised with it.
// - JoinHandle::abort() (any thread) stops the task at its next suspension point:
//   the wait it is in (or its next one) ends with operation_aborted, which unwinds
//   the coroutine. A task inside run_blocking() stops when the blocking function has
//   returned (the function is never interrupted, and what it references stays valid);
//   the function may learn of the abort with blocking_cancelled() and end early.
// - run_blocking(pool, fn) runs fn on the pool and resumes the caller on its own
//   executor with fn's result, or rethrows fn's exception there.
// - Runtime::stop() aborts every task still running on the runtime, and every task
//   spawned while it stops (from another task's unwinding, say) as soon as it is
//   spawned, waits for them to end and joins the workers. A runtime with 0 workers is driven by its caller
//   (run_until_idle(), block_on()): the deterministic set-up for tests.
//
// Compiler caution (GCC 12): a lambda with captures, or any brace-initialised
// aggregate with non-trivial members, written inside a co_await expression is
// destroyed twice (double free). Name it first:
//     auto scan = [root, rules] { return scan_local(root, rules); };
//     auto files = co_await run_blocking(pool, std::move(scan));
// or pass the function and its arguments: co_await run_blocking(pool, scan_local, root, rules).
// Lambdas capturing only by reference, and ordinary class temporaries, are fine.
#pragma once

#include "runtime/select.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

namespace ostrel {

// What join() throws for a task that was stopped by abort().
class TaskAborted : public std::runtime_error {
 public:
  TaskAborted() : std::runtime_error("task aborted") {}
};

// Inside a function that run_blocking() runs: true once the task waiting for it
// was aborted (its abort(), the runtime's stop(), the losing side of `a || b`),
// so long work can give up. False anywhere else.
bool blocking_cancelled();
// What such work throws when it gives up: the abort the task's waits end with
// (operation_aborted), so that the task unwinds as from any other wait.
[[noreturn]] void throw_blocking_cancelled();

namespace detail {

// The flag blocking_cancelled() reads for a job: set when `slot` (the waiting
// task's, if connected) is emitted.
std::shared_ptr<const std::atomic<bool>> cancel_flag_for(boost::asio::cancellation_slot slot);

// Makes `flag` the one blocking_cancelled() reads on this thread while it lives.
class BlockingScope {
 public:
  explicit BlockingScope(const std::atomic<bool>* flag);
  ~BlockingScope();
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;

 private:
  const std::atomic<bool>* previous_;
};

class RuntimeService;

struct TaskStateBase {
  TaskStateBase(boost::asio::any_io_executor ex, RuntimeService* svc) : ex(std::move(ex)), svc(svc) {}
  virtual ~TaskStateBase() = default;

  // Posts the cancellation to the task's strand; once only, and not after the end.
  static void request_abort(const std::shared_ptr<TaskStateBase>& self);
  // Records the end (on the strand) and wakes joiners.
  void finish(std::exception_ptr e);

  boost::asio::any_io_executor ex;  // reset at the end
  RuntimeService* svc;
  // Bound to the task by co_spawn and emitted on `ex` only. co_spawn keeps an
  // executor inside it, so it is released on the strand once the task ended: a
  // handle may outlive the io_context.
  std::shared_ptr<boost::asio::cancellation_signal> signal = std::make_shared<boost::asio::cancellation_signal>();

  std::mutex m;
  bool done = false;
  bool abort_requested = false;
  bool aborted = false;
  std::exception_ptr error;
  WakerList wakers;
};

template <class T>
struct TaskState : TaskStateBase {
  using TaskStateBase::TaskStateBase;
  std::optional<T> value;
};
template <>
struct TaskState<void> : TaskStateBase {
  using TaskStateBase::TaskStateBase;
};

// Per-io_context bookkeeping: the tasks spawned on it, and blocking jobs whose
// results have not been posted back yet.
class RuntimeService final : public boost::asio::execution_context::service {
 public:
  using key_type = RuntimeService;
  static inline boost::asio::execution_context::id id;

  explicit RuntimeService(boost::asio::execution_context& ctx) : service(ctx) {}

  // Records a task whose co_spawn was done; true when the runtime is stopping, and
  // the task is to be aborted at once.
  bool add(std::weak_ptr<TaskStateBase> t);
  // While set, add() asks for every new task to be aborted.
  void set_stopping(bool stopping);
  void task_finished();
  // Tasks not yet ended.
  std::vector<std::shared_ptr<TaskStateBase>> live();
  // Waits (plain thread) until every task ended; false when `timeout` passed first.
  bool wait_all_done(std::chrono::steady_clock::duration timeout);

  void blocking_started();
  void blocking_finished();
  std::size_t blocking_in_flight();
  // Waits until a blocking job finishes, or briefly when none runs.
  void wait_blocking_change();

  // Results handed to this context from a thread of another part (the HTTP
  // transfer thread): counted from before their post until that thread holds
  // nothing of the context any more (the post itself copies its executor), so
  // that the runtime that owns the context waits for them before it goes.
  void foreign_post_started() { foreign_posts_.fetch_add(1, std::memory_order_relaxed); }
  // The last use of the service by the posting thread.
  void foreign_post_finished() { foreign_posts_.fetch_sub(1, std::memory_order_release); }
  void wait_foreign_posts() const {
    while (foreign_posts_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  }

 private:
  void shutdown() override {}

  std::atomic<std::size_t> foreign_posts_{0};

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::weak_ptr<TaskStateBase>> tasks_;
  std::size_t blocking_ = 0;
  bool stopping_ = false;
};

RuntimeService& service_of(const boost::asio::any_io_executor& ex);
boost::asio::io_context& io_context_of(const boost::asio::any_io_executor& ex);

template <class T>
Task<void> run_into(Task<T> task, std::shared_ptr<TaskState<T>> st) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
  } else {
    T v = co_await std::move(task);
    std::lock_guard lk(st->m);
    st->value.emplace(std::move(v));
  }
}

}  // namespace detail

// The handle of a spawned task. Dropping it neither cancels nor stops the task.
template <class T = void>
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;

  // Stops the task at its next suspension point. Any thread; no effect once ended.
  void abort() const {
    if (st_) detail::TaskStateBase::request_abort(st_);
  }
  bool finished() const {
    std::lock_guard lk(st_->m);
    return st_->done;
  }
  // Ended because of abort().
  bool aborted() const {
    std::lock_guard lk(st_->m);
    return st_->aborted;
  }

  // Waits for the end and gives the task's result: rethrows its exception, throws
  // TaskAborted when it was aborted. Once only.
  Task<T> join() {
    auto st = st_;
    co_await wait_ready(*this);
    co_await detail::yield_then_check();
    if constexpr (std::is_void_v<T>) {
      take(*st);
    } else {
      co_return take(*st);
    }
  }

  // Waits for the end, whatever its outcome; consumes nothing (safe to race).
  Task<void> wait() const { co_await wait_ready(*this); }

  // For plain threads (never a worker; with a 0-worker runtime, only once the
  // task has finished): waits for the end.
  void blocking_wait() const { detail::block_until_ready(*this, nullptr, std::nullopt); }
  // For plain threads: waits for the end and gives the result as join() does.
  T blocking_join() {
    blocking_wait();
    return take(*st_);
  }

  // Event source: ready once the task ended.
  bool ready_now() const { return finished(); }
  detail::Subscription subscribe(detail::WakerPtr w) const { return detail::subscribe_to(st_, std::move(w)); }

  explicit operator bool() const { return st_ != nullptr; }

 private:
  template <class U>
  friend JoinHandle<U> spawn(boost::asio::io_context& io, Task<U> task);
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}

  static T take(detail::TaskState<T>& st) {
    std::lock_guard lk(st.m);
    if (st.aborted) throw TaskAborted();
    if (st.error) std::rethrow_exception(st.error);
    if constexpr (!std::is_void_v<T>) {
      if (!st.value) throw std::logic_error("join: result already taken");
      T v = std::move(*st.value);
      st.value.reset();
      return v;
    }
  }

  std::shared_ptr<detail::TaskState<T>> st_;
};

// Starts `task` on a new strand of `io`.
template <class T>
JoinHandle<T> spawn(boost::asio::io_context& io, Task<T> task) {
  boost::asio::any_io_executor ex = boost::asio::make_strand(io);
  auto& svc = boost::asio::use_service<detail::RuntimeService>(io);
  auto st = std::make_shared<detail::TaskState<T>>(ex, &svc);
  // The completion has no executor of its own: co_spawn runs it on the task's strand.
  boost::asio::co_spawn(ex, detail::run_into<T>(std::move(task), st),
                        boost::asio::bind_cancellation_slot(st->signal->slot(),
                                                            [st](std::exception_ptr e) { st->finish(e); }));
  // Registered once co_spawn has connected the task to its signal, so that an abort
  // (from stop() or from here) is never emitted before anything listens to it.
  if (svc.add(st)) detail::TaskStateBase::request_abort(st);
  return JoinHandle<T>(st);
}

// Starts `task` on the runtime of an executor of the runtime (inside a task:
// `spawn(co_await boost::asio::this_coro::executor, child())`).
template <class T>
JoinHandle<T> spawn(const boost::asio::any_io_executor& ex, Task<T> task) {
  return spawn(detail::io_context_of(ex), std::move(task));
}

// Runs fn() on the blocking pool; resumes the caller on its executor with the result
// (or fn's exception). fn runs to its end even when the caller is aborted meanwhile.
template <class F>
auto run_blocking(boost::asio::thread_pool& pool, F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Done = std::conditional_t<std::is_void_v<R>, void(std::exception_ptr),
                                  void(std::exception_ptr, std::optional<std::conditional_t<std::is_void_v<R>, int, R>>)>;
  auto init = [&pool, &fn](auto handler) {
    auto* svc = &detail::service_of(boost::asio::get_associated_executor(handler));
    svc->blocking_started();
    auto cancelled = detail::cancel_flag_for(boost::asio::get_associated_cancellation_slot(handler));
    if constexpr (std::is_void_v<R>) {
      auto c = detail::make_completion<std::exception_ptr>(std::move(handler));
      boost::asio::post(pool, [c = std::move(c), f = std::move(fn), svc, cancelled]() mutable {
        std::exception_ptr e;
        try {
          detail::BlockingScope scope(cancelled.get());
          f();
        } catch (...) {
          e = std::current_exception();
        }
        c->complete(e);
        svc->blocking_finished();
      });
    } else {
      auto c = detail::make_completion<std::exception_ptr, std::optional<R>>(std::move(handler));
      boost::asio::post(pool, [c = std::move(c), f = std::move(fn), svc, cancelled]() mutable {
        std::exception_ptr e;
        std::optional<R> r;
        try {
          detail::BlockingScope scope(cancelled.get());
          r.emplace(f());
        } catch (...) {
          e = std::current_exception();
        }
        c->complete(e, std::move(r));
        svc->blocking_finished();
      });
    }
  };
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Done>(init, boost::asio::use_awaitable);
  } else {
    std::optional<R> r =
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Done>(init, boost::asio::use_awaitable);
    co_return std::move(*r);
  }
}

// run_blocking(pool, f, args...): f(args...) on the pool, with copies of the
// arguments (the safe way to hand values to a blocking function, see above).
template <class F, class A, class... As>
auto run_blocking(boost::asio::thread_pool& pool, F f, A a, As... as)
    -> Task<std::invoke_result_t<F&, A&, As&...>> {
  auto call = [f = std::move(f), args = std::make_tuple(std::move(a), std::move(as)...)]() mutable {
    return std::apply(f, args);
  };
  co_return co_await run_blocking(pool, std::move(call));
}

class Runtime {
 public:
  // `workers` threads run the io_context (0: the caller drives it); the blocking
  // pool has `blocking_threads` threads. Workers start at once.
  explicit Runtime(std::size_t workers = 3, std::size_t blocking_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the workers (again after stop()); no effect while they run.
  void start();
  // Aborts every task still running, and every task spawned until it returns,
  // waits for them (at most 30 s), stops the workers. Call from a plain thread,
  // never from a task.
  void stop();

  boost::asio::io_context& io() { return io_; }
  boost::asio::thread_pool& blocking() { return pool_; }
  // A new strand of the runtime.
  boost::asio::any_io_executor make_executor() { return boost::asio::make_strand(io_); }

  template <class T>
  JoinHandle<T> spawn(Task<T> task) {
    return ostrel::spawn(io_, std::move(task));
  }

  template <class F>
  auto run_blocking(F fn) {
    return ostrel::run_blocking(pool_, std::move(fn));
  }

  // Runs `task` to its end from a plain thread (not a worker) and gives its result.
  template <class T>
  T block_on(Task<T> task) {
    auto h = spawn(std::move(task));
    if (workers_.empty()) drive_until([&] { return h.finished(); });
    return h.blocking_join();
  }

  // With 0 workers: runs ready handlers, waiting for blocking jobs in flight, until
  // nothing is left to run. Returns the number of handlers run.
  std::size_t run_until_idle();

  std::size_t worker_count() const { return workers_.size(); }

 private:
  void drive_until(const std::function<bool()>& done);

  boost::asio::io_context io_;
  boost::asio::thread_pool pool_;
  std::size_t nworkers_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> workers_;
};

}  // namespace ostrel
