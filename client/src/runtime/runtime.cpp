#include "runtime/runtime.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace ostrel {
namespace detail {

namespace {
// The cancellation flag of the blocking job this thread runs, if any.
thread_local const std::atomic<bool>* current_blocking_cancel = nullptr;
}  // namespace

std::shared_ptr<const std::atomic<bool>> cancel_flag_for(boost::asio::cancellation_slot slot) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // Emitted on the task's strand, where the job was started and where its
  // completion clears the slot; the flag outlives both in the job.
  if (slot.is_connected())
    slot.assign([flag](boost::asio::cancellation_type) { flag->store(true, std::memory_order_relaxed); });
  return flag;
}

BlockingScope::BlockingScope(const std::atomic<bool>* flag) : previous_(current_blocking_cancel) {
  current_blocking_cancel = flag;
}

BlockingScope::~BlockingScope() { current_blocking_cancel = previous_; }

void TaskStateBase::request_abort(const std::shared_ptr<TaskStateBase>& self) {
  boost::asio::any_io_executor ex;
  {
    std::lock_guard lk(self->m);
    if (self->done || self->abort_requested) return;
    self->abort_requested = true;
    ex = self->ex;
  }
  boost::asio::post(ex, [self] {
    std::shared_ptr<boost::asio::cancellation_signal> sig;
    {
      std::lock_guard lk(self->m);
      if (!self->done) sig = self->signal;
    }
    if (sig) sig->emit(boost::asio::cancellation_type::terminal);
  });
}

static bool is_operation_aborted(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

void TaskStateBase::finish(std::exception_ptr e) {
  std::vector<WakerPtr> ws;
  std::shared_ptr<boost::asio::cancellation_signal> sig;
  boost::asio::any_io_executor strand;
  {
    std::lock_guard lk(m);
    if (e) {
      if (abort_requested && is_operation_aborted(e)) {
        aborted = true;
      } else {
        error = e;
      }
    }
    done = true;
    ws = wakers.take();
    // A handle may outlive the io_context: keep nothing of it past the end.
    sig = std::move(signal);
    strand = std::move(ex);
    ex = boost::asio::any_io_executor();
  }
  // co_spawn is still unwinding around this call; drop its signal a turn later.
  boost::asio::post(strand, [sig = std::move(sig)] {});
  wake_all(std::move(ws));
  svc->task_finished();
}

bool RuntimeService::add(std::weak_ptr<TaskStateBase> t) {
  std::lock_guard lk(m_);
  std::erase_if(tasks_, [](const std::weak_ptr<TaskStateBase>& w) { return w.expired(); });
  tasks_.push_back(std::move(t));
  return stopping_;
}

void RuntimeService::set_stopping(bool stopping) {
  std::lock_guard lk(m_);
  stopping_ = stopping;
}

void RuntimeService::task_finished() {
  { std::lock_guard lk(m_); }
  cv_.notify_all();
}

std::vector<std::shared_ptr<TaskStateBase>> RuntimeService::live() {
  std::vector<std::shared_ptr<TaskStateBase>> out;
  std::lock_guard lk(m_);
  for (auto& w : tasks_) {
    if (auto t = w.lock()) {
      std::lock_guard tl(t->m);
      if (!t->done) out.push_back(std::move(t));
    }
  }
  return out;
}

bool RuntimeService::wait_all_done(std::chrono::steady_clock::duration timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lk(m_);
  auto all_done = [&] {
    for (auto& w : tasks_) {
      if (auto t = w.lock()) {
        std::lock_guard tl(t->m);
        if (!t->done) return false;
      }
    }
    return true;
  };
  return cv_.wait_until(lk, until, all_done);
}

void RuntimeService::blocking_started() {
  std::lock_guard lk(m_);
  ++blocking_;
}

void RuntimeService::blocking_finished() {
  {
    std::lock_guard lk(m_);
    --blocking_;
  }
  cv_.notify_all();
}

std::size_t RuntimeService::blocking_in_flight() {
  std::lock_guard lk(m_);
  return blocking_;
}

void RuntimeService::wait_blocking_change() {
  std::unique_lock lk(m_);
  std::size_t before = blocking_;
  if (before == 0) return;
  cv_.wait(lk, [&] { return blocking_ != before; });
}

RuntimeService& service_of(const boost::asio::any_io_executor& ex) {
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  return boost::asio::use_service<RuntimeService>(ctx);
}

boost::asio::io_context& io_context_of(const boost::asio::any_io_executor& ex) {
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  if (auto* s = ex.target<Strand>()) return s->get_inner_executor().context();
  if (auto* e = ex.target<boost::asio::io_context::executor_type>()) return e->context();
  throw std::logic_error("spawn: the executor does not belong to an io_context");
}

}  // namespace detail

bool blocking_cancelled() {
  const std::atomic<bool>* flag = detail::current_blocking_cancel;
  return flag && flag->load(std::memory_order_relaxed);
}

void throw_blocking_cancelled() {
  throw boost::system::system_error(boost::asio::error::operation_aborted, "blocking job");
}

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : pool_(blocking_threads == 0 ? 1 : blocking_threads), nworkers_(workers) {
  start();
}

Runtime::~Runtime() {
  stop();
  pool_.join();
  // A result posted from another thread may have run its handler already
  // while that thread still holds copies of this context's executor.
  boost::asio::use_service<detail::RuntimeService>(io_).wait_foreign_posts();
}

void Runtime::start() {
  if (nworkers_ == 0 || !workers_.empty()) return;
  io_.restart();
  guard_.emplace(io_.get_executor());
  for (std::size_t i = 0; i < nworkers_; ++i) {
    workers_.emplace_back([this] { io_.run(); });
  }
}

void Runtime::stop() {
  auto& svc = boost::asio::use_service<detail::RuntimeService>(io_);
  // A task spawned from now on is aborted by spawn(); one spawned before is in live().
  svc.set_stopping(true);
  for (auto& t : svc.live()) detail::TaskStateBase::request_abort(t);
  if (!workers_.empty()) {
    svc.wait_all_done(std::chrono::seconds(30));
    guard_.reset();
    io_.stop();
    for (auto& w : workers_) w.join();
    workers_.clear();
  } else {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    drive_until([&] { return svc.live().empty() || std::chrono::steady_clock::now() >= until; });
  }
  // Tasks spawned after stop() wait for start() (or the caller's driving) as before.
  svc.set_stopping(false);
}

std::size_t Runtime::run_until_idle() {
  auto& svc = boost::asio::use_service<detail::RuntimeService>(io_);
  std::size_t n = 0;
  for (;;) {
    io_.restart();
    std::size_t k = io_.poll();
    n += k;
    if (k > 0) continue;
    if (svc.blocking_in_flight() == 0) {
      io_.restart();
      if (io_.poll() == 0) return n;
      continue;
    }
    svc.wait_blocking_change();
  }
}

void Runtime::drive_until(const std::function<bool()>& done) {
  auto& svc = boost::asio::use_service<detail::RuntimeService>(io_);
  while (!done()) {
    io_.restart();
    if (io_.poll() > 0) continue;
    if (done()) break;
    if (svc.blocking_in_flight() > 0) {
      svc.wait_blocking_change();
      continue;
    }
    // Nothing runnable: wait for a handler posted from another thread (a send from
    // a foreign thread, a real timer). run_one_for keeps this loop from spinning.
    io_.restart();
    auto g = boost::asio::make_work_guard(io_);
    io_.run_one_for(std::chrono::milliseconds(50));
  }
}

}  // namespace ostrel
