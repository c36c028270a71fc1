// Waiting inside tasks: the awaitable type, select() over several event sources,
// sleeps and fixed-grid intervals on an injectable Clock.
//
// An event source is anything with
//     bool ready_now() const;                        // would an event be taken now?
//     detail::Subscription subscribe(detail::WakerPtr) const;  // wake me when that may change
// Channel receivers, cancellation tokens, join handles, deadlines and intervals are
// sources. select() never consumes anything: it returns the index of the first
// ready source and the caller then takes the event (try_recv(), take(), ...)
// before its next suspension, so nothing is ever lost when a wait is abandoned.
//
// Every wait here supports Asio per-operation cancellation (a task's abort, the
// losing side of `a || b` from experimental::awaitable_operators) and completes on
// the waiting task's own executor. Wakes may come from any thread.
//
// Tasks run on strands (Runtime::spawn does that). The consuming operations of the
// other headers (recv(), changed(), join(), tick()) rely on it: they first yield to
// the task's strand and then check for cancellation immediately before taking a
// value, so a value is never taken by a wait whose result would be thrown away.
//
// GCC 12: never write a lambda with captures or a brace-initialised aggregate
// inside a co_await expression (it is destroyed twice); see runtime/runtime.hpp.
#pragma once

#include "runtime/clock.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace ostrel {

template <class T = void>
using Task = boost::asio::awaitable<T>;

namespace detail {

// A type-erased, one-shot completion handler: complete() posts the handler to its
// own associated executor (never runs it inline).
template <class... Args>
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void complete(Args... args) = 0;
};

template <class Handler, class... Args>
class CompletionImpl final : public Completion<Args...> {
 public:
  explicit CompletionImpl(Handler h) : h_(std::move(h)) {}
  void complete(Args... args) override {
    auto ex = boost::asio::get_associated_executor(h_);
    boost::asio::post(ex, [h = std::move(h_), tup = std::make_tuple(std::move(args)...)]() mutable {
      std::apply([&](auto&&... a) { std::move(h)(std::move(a)...); }, std::move(tup));
    });
  }

 private:
  Handler h_;
};

template <class... Args, class Handler>
std::unique_ptr<Completion<Args...>> make_completion(Handler&& h) {
  return std::make_unique<CompletionImpl<std::decay_t<Handler>, Args...>>(std::forward<Handler>(h));
}

// Something a source wakes when its readiness may have changed. Any thread, any
// number of times.
class Waker {
 public:
  virtual ~Waker() = default;
  virtual void wake() = 0;
};
using WakerPtr = std::shared_ptr<Waker>;

// Unsubscribes on destruction.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> undo) : undo_(std::move(undo)) {}
  Subscription(Subscription&& o) noexcept : undo_(std::exchange(o.undo_, nullptr)) {}
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      reset();
      undo_ = std::exchange(o.undo_, nullptr);
    }
    return *this;
  }
  ~Subscription() { reset(); }
  void reset() {
    if (auto u = std::exchange(undo_, nullptr)) u();
  }

 private:
  std::function<void()> undo_;
};

// The wakers subscribed to one source; the owner guards it with its own mutex,
// takes the list when its state changes and wakes them after unlocking.
class WakerList {
 public:
  std::uint64_t add(WakerPtr w) {
    items_.emplace_back(next_, std::move(w));
    return next_++;
  }
  void remove(std::uint64_t key) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->first == key) {
        items_.erase(it);
        return;
      }
    }
  }
  std::vector<WakerPtr> take() {
    std::vector<WakerPtr> out;
    out.reserve(items_.size());
    for (auto& [k, w] : items_) out.push_back(std::move(w));
    items_.clear();
    return out;
  }
  bool empty() const { return items_.empty(); }

 private:
  std::uint64_t next_ = 1;
  std::vector<std::pair<std::uint64_t, WakerPtr>> items_;
};

inline void wake_all(std::vector<WakerPtr> ws) {
  for (auto& w : ws) w->wake();
}

// The usual subscribe() of a source whose shared state `S` has members `m`
// (mutex) and `wakers` (WakerList).
template <class S>
Subscription subscribe_to(const std::shared_ptr<S>& st, WakerPtr w) {
  std::uint64_t key;
  {
    std::lock_guard lk(st->m);
    key = st->wakers.add(std::move(w));
  }
  std::weak_ptr<S> weak = st;
  return Subscription([weak, key] {
    if (auto s = weak.lock()) {
      std::lock_guard lk(s->m);
      s->wakers.remove(key);
    }
  });
}

// A single-use parking spot for one waiting task; wake() completes its wait.
class Parker final : public Waker, public std::enable_shared_from_this<Parker> {
 public:
  void wake() override;
  // Completes once woken (at once when already woken); throws
  // system_error(operation_aborted) when the wait is cancelled first.
  Task<void> wait();

 private:
  void cancel();
  std::mutex m_;
  bool woken_ = false;
  std::unique_ptr<Completion<boost::system::error_code>> pending_;
};

// Parks a plain (non-Asio) thread.
class BlockingParker final : public Waker {
 public:
  void wake() override;
  void wait();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// Throws system_error(operation_aborted) when the calling task was cancelled.
Task<void> throw_if_cancelled();
// Yields to the task's executor, then throws when the task was cancelled meanwhile.
// The consuming waits call this right before they take a value.
Task<void> yield_then_check();

// A source built from two callables; used by the channel types.
template <class Ready, class Sub>
struct FnSource {
  Ready ready;
  Sub sub;
  bool ready_now() const { return ready(); }
  Subscription subscribe(WakerPtr w) const { return sub(std::move(w)); }
};
template <class Ready, class Sub>
FnSource<Ready, Sub> fn_source(Ready r, Sub s) {
  return {std::move(r), std::move(s)};
}

// Blocks the calling plain thread until `src` is ready or, when a clock and a
// deadline are given, until that instant. True when ready.
template <class Src>
bool block_until_ready(const Src& src, const Clock* clock, std::optional<MonoTime> deadline);

}  // namespace detail

template <class S>
concept EventSource = requires(const S& s, detail::WakerPtr w) {
  { s.ready_now() } -> std::convertible_to<bool>;
  { s.subscribe(w) } -> std::same_as<detail::Subscription>;
};

// Waits until one of the sources is ready and returns its index. Sources are looked
// at in order starting at `start % n` and wrapping around, and the first ready one
// wins; pass a fixed start for a fixed priority order, or rotate it for fairness.
// Consumes nothing.
template <EventSource... S>
Task<std::size_t> select(std::size_t start, const S&... sources) {
  constexpr std::size_t n = sizeof...(S);
  static_assert(n > 0, "select() needs at least one source");
  const std::array<std::function<bool()>, n> ready{[&sources] { return bool(sources.ready_now()); }...};
  auto first_ready = [&]() -> std::optional<std::size_t> {
    for (std::size_t k = 0; k < n; ++k) {
      std::size_t i = (start + k) % n;
      if (ready[i]()) return i;
    }
    return std::nullopt;
  };
  for (;;) {
    if (auto i = first_ready()) co_return *i;
    auto parker = std::make_shared<detail::Parker>();
    std::array<detail::Subscription, n> subs{sources.subscribe(parker)...};
    // Subscribed first, looked again second: a change in between is not missed.
    if (auto i = first_ready()) co_return *i;
    co_await parker->wait();
  }
}

// Waits until `src` is ready (consumes nothing).
template <EventSource S>
Task<void> wait_ready(const S& src) {
  co_await select(0, src);
}

// A source that is ready once the clock reaches `at`; never ready when `at` is empty.
class Deadline {
 public:
  Deadline(const Clock& clock, std::optional<MonoTime> at) : clock_(&clock), at_(at) {}
  bool ready_now() const { return at_ && clock_->now() >= *at_; }
  detail::Subscription subscribe(detail::WakerPtr w) const;

 private:
  const Clock* clock_;
  std::optional<MonoTime> at_;
};

inline Deadline at(const Clock& clock, std::optional<MonoTime> t) { return Deadline(clock, t); }

Task<void> sleep_until(const Clock& clock, MonoTime t);
Task<void> sleep_for(const Clock& clock, Duration d);

// A periodic timer on a fixed grid: ticks at first, first + period, first + 2 ×
// period, ... Ticks are never dropped: after a delay, every missed tick is ready at
// once, one per take(), until the timer has caught up with its grid.
class Interval {
 public:
  Interval(const Clock& clock, MonoTime first, Duration period);
  // First tick one period from now.
  static Interval every(const Clock& clock, Duration period) {
    return Interval(clock, clock.now() + period, period);
  }

  // Source: ready when the next scheduled tick is due.
  bool ready_now() const { return clock_->now() >= next_; }
  detail::Subscription subscribe(detail::WakerPtr w) const;

  // Takes the due tick (call only when ready_now()); returns its scheduled instant.
  MonoTime take();
  // Waits for the next tick and takes it.
  Task<MonoTime> tick();

  MonoTime next() const { return next_; }
  Duration period() const { return period_; }
  // Restarts the grid at `first`.
  void reset(MonoTime first) { next_ = first; }

 private:
  const Clock* clock_;
  MonoTime next_;
  Duration period_;
};

// ---- implementation of the templates ------------------------------------------

template <class Src>
bool detail::block_until_ready(const Src& src, const Clock* clock, std::optional<MonoTime> deadline) {
  for (;;) {
    if (src.ready_now()) return true;
    if (deadline && clock && clock->now() >= *deadline) return false;
    auto parker = std::make_shared<BlockingParker>();
    Subscription sub = src.subscribe(parker);
    Subscription timer;
    if (deadline && clock) timer = Deadline(*clock, deadline).subscribe(parker);
    if (src.ready_now()) return true;
    if (deadline && clock && clock->now() >= *deadline) return false;
    parker->wait();
  }
}

}  // namespace ostrel
