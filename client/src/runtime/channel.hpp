// Channels between tasks and threads.
//
// - make_channel<T>(): unbounded multi-producer, single-consumer FIFO. Sender is
//   copyable (each copy counts as a sender); send() never blocks and fails only
//   when the receiver is gone or closed. recv() yields values in order and then
//   nullopt once every sender is gone and the queue is empty.
// - make_watch<T>(initial): latest value. The sender replaces the value and wakes
//   receivers; a receiver sees the newest value (intermediate ones may be skipped)
//   and changed() reports false once the sender is gone and nothing new is left.
// - make_oneshot<T>(): a single value, e.g. the reply to a request.
//
// Every send may come from any thread, including threads that are not part of the
// runtime (a file watcher, the UI thread, an operating-system callback). Receivers
// are used by one task at a time. Receivers are event sources for select(): a
// channel receiver is ready while a value is queued, a watch receiver while it holds
// an unseen value, a one-shot receiver once its value arrived; a closed channel is
// never ready for select() (use recv()/changed() to see the end).
#pragma once

#include "runtime/select.hpp"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace ostrel {

// The payload of channels that only signal.
struct Unit {
  friend bool operator==(Unit, Unit) = default;
};

namespace detail {
// Runs `update` under the state's lock; when it returns true, the tasks and threads
// waiting on the state are taken and woken once the lock is released.
template <class S, class F>
void update_and_wake(S& st, F&& update) {
  std::vector<WakerPtr> ws;
  {
    std::lock_guard lk(st.m);
    if (update()) ws = st.wakers.take();
  }
  wake_all(std::move(ws));
}

// An event source over a shared state: ready while `ready(state)` holds under the
// state's lock.
template <class S, class Ready>
auto state_source(const std::shared_ptr<S>& st, Ready ready) {
  return fn_source(
      [st, ready] {
        std::lock_guard lk(st->m);
        return ready(std::as_const(*st));
      },
      [st](WakerPtr w) { return subscribe_to(st, std::move(w)); });
}
}  // namespace detail

// ---- unbounded multi-producer single-consumer channel -------------------------

namespace detail {
template <class T>
struct ChanState {
  std::mutex m;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_open = true;
  WakerList wakers;
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard lk(st_->m);
      ++st_->senders;
    }
  }
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues v; false (v dropped) when the receiver is gone or closed.
  bool send(T v) const {
    if (!st_) return false;
    bool sent = false;
    detail::update_and_wake(*st_, [&] {
      if (!st_->receiver_open) return false;
      st_->queue.push_back(std::move(v));
      return sent = true;
    });
    return sent;
  }

  // The receiver is gone or closed.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lk(st_->m);
    return !st_->receiver_open;
  }

  explicit operator bool() const { return st_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Sender(std::shared_ptr<detail::ChanState<T>> st) : st_(std::move(st)) {}

  void release() {
    if (!st_) return;
    detail::update_and_wake(*st_, [&] { return --st_->senders == 0; });
    st_.reset();
  }

  std::shared_ptr<detail::ChanState<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  // Closes the channel; values still queued are discarded.
  ~Receiver() { release(); }

  // The next value, or nullopt once every sender is gone and the queue is empty.
  Task<std::optional<T>> recv() {
    auto st = st_;
    if (!st) co_return std::nullopt;
    auto src = any_source(st);
    for (;;) {
      co_await wait_ready(src);
      co_await detail::yield_then_check();
      std::lock_guard lk(st->m);
      if (!st->queue.empty()) co_return pop_locked(*st);
      if (st->senders == 0) co_return std::nullopt;
    }
  }

  // A queued value, if any; never waits.
  std::optional<T> try_recv() {
    if (!st_) return std::nullopt;
    std::lock_guard lk(st_->m);
    if (st_->queue.empty()) return std::nullopt;
    return pop_locked(*st_);
  }

  // For plain threads: waits for a value, or until every sender is gone, or (with a
  // clock) until `deadline`. nullopt in the last two cases.
  std::optional<T> blocking_recv() { return blocking_recv_impl(nullptr, std::nullopt); }
  std::optional<T> blocking_recv_until(const Clock& clock, MonoTime deadline) {
    return blocking_recv_impl(&clock, deadline);
  }

  // Refuses further sends; queued values can still be received.
  void close() {
    if (!st_) return;
    std::lock_guard lk(st_->m);
    st_->receiver_open = false;
  }

  // Every sender is gone (values may still be queued).
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lk(st_->m);
    return st_->senders == 0;
  }
  std::size_t size() const {
    if (!st_) return 0;
    std::lock_guard lk(st_->m);
    return st_->queue.size();
  }

  // Event source: ready while a value is queued.
  bool ready_now() const { return size() > 0; }
  detail::Subscription subscribe(detail::WakerPtr w) const { return detail::subscribe_to(st_, std::move(w)); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Receiver(std::shared_ptr<detail::ChanState<T>> st) : st_(std::move(st)) {}

  // Ready when a value is queued or the channel has ended.
  static auto any_source(const std::shared_ptr<detail::ChanState<T>>& st) {
    return detail::state_source(st, [](const detail::ChanState<T>& s) { return !s.queue.empty() || s.senders == 0; });
  }

  // Takes the front value; the caller holds the lock and saw the queue non-empty.
  static std::optional<T> pop_locked(detail::ChanState<T>& st) {
    std::optional<T> v(std::move(st.queue.front()));
    st.queue.pop_front();
    return v;
  }

  std::optional<T> blocking_recv_impl(const Clock* clock, std::optional<MonoTime> deadline) {
    if (!st_) return std::nullopt;
    detail::block_until_ready(any_source(st_), clock, deadline);
    return try_recv();
  }

  void release() {
    if (!st_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lk(st_->m);
      st_->receiver_open = false;
      dropped.swap(st_->queue);
    }
    st_.reset();
  }

  std::shared_ptr<detail::ChanState<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto st = std::make_shared<detail::ChanState<T>>();
  return {Sender<T>(st), Receiver<T>(st)};
}

// ---- latest-value watch channel -----------------------------------------------

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex m;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
  WakerList wakers;
};
}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  // Receivers then see the channel closed (after the last value).
  ~WatchSender() { release(); }

  // Replaces the value and wakes receivers. The value is stored even when no
  // receiver is left; returns whether one is.
  bool send(T v) const {
    bool any = false;
    detail::update_and_wake(*st_, [&] {
      st_->value = std::move(v);
      ++st_->version;
      any = st_->receivers > 0;
      return true;
    });
    return any;
  }

  T borrow() const {
    std::lock_guard lk(st_->m);
    return st_->value;
  }

  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe_receiver() const { return WatchReceiver<T>(st_); }

  // No receiver is left.
  bool is_closed() const {
    std::lock_guard lk(st_->m);
    return st_->receivers == 0;
  }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {}

  void release() {
    if (!st_) return;
    detail::update_and_wake(*st_, [&] {
      st_->sender_alive = false;
      return true;
    });
    st_.reset();
  }

  std::shared_ptr<detail::WatchState<T>> st_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  WatchReceiver(const WatchReceiver& o) : st_(o.st_), seen_(o.seen_) { attach(); }
  WatchReceiver(WatchReceiver&& o) noexcept : st_(std::move(o.st_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(st_, o.st_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (st_) {
      std::lock_guard lk(st_->m);
      --st_->receivers;
    }
  }

  // A copy of the current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lk(st_->m);
    return st_->value;
  }
  // A copy of the current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lk(st_->m);
    seen_ = st_->version;
    return st_->value;
  }
  bool has_changed() const {
    std::lock_guard lk(st_->m);
    return st_->version != seen_;
  }

  // Waits for a value not yet seen and marks it seen: true. False once the sender
  // is gone and every value was seen.
  Task<bool> changed() {
    auto st = st_;
    auto src = detail::state_source(
        st, [this](const detail::WatchState<T>& s) { return s.version != seen_ || !s.sender_alive; });
    for (;;) {
      co_await wait_ready(src);
      co_await detail::yield_then_check();
      std::lock_guard lk(st->m);
      if (st->version != seen_) {
        seen_ = st->version;
        co_return true;
      }
      if (!st->sender_alive) co_return false;
    }
  }

  // The sender is gone.
  bool is_closed() const {
    std::lock_guard lk(st_->m);
    return !st_->sender_alive;
  }

  // Event source: ready while an unseen value is held.
  bool ready_now() const { return has_changed(); }
  detail::Subscription subscribe(detail::WakerPtr w) const { return detail::subscribe_to(st_, std::move(w)); }

 private:
  friend class WatchSender<T>;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {
    std::lock_guard lk(st_->m);
    seen_ = st_->version;
    ++st_->receivers;
  }
  void attach() {
    if (st_) {
      std::lock_guard lk(st_->m);
      ++st_->receivers;
    }
  }

  std::shared_ptr<detail::WatchState<T>> st_;
  std::uint64_t seen_ = 0;
};

// The receiver starts having seen `initial`.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchReceiver<T> rx(st);
  return {WatchSender<T>(st), std::move(rx)};
}

// ---- one-shot channel ---------------------------------------------------------

namespace detail {
template <class T>
struct OneshotState {
  std::mutex m;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  WakerList wakers;
};
}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  // Without a send, the receiver sees the channel closed.
  ~OneshotSender() { release(); }

  // Delivers v; false when the receiver is gone or this sender was already used.
  bool send(T v) {
    if (!st_) return false;
    bool ok = false;
    detail::update_and_wake(*st_, [&] {
      ok = st_->receiver_alive;
      if (ok) st_->value.emplace(std::move(v));
      st_->sender_alive = false;
      return true;
    });
    st_.reset();
    return ok;
  }

  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lk(st_->m);
    return !st_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  void release() {
    if (!st_) return;
    detail::update_and_wake(*st_, [&] {
      st_->sender_alive = false;
      return true;
    });
    st_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { release(); }

  // The value, or nullopt when the sender went away without sending.
  Task<std::optional<T>> recv() {
    auto st = st_;
    if (!st) co_return std::nullopt;
    auto src = any_source(st);
    co_await wait_ready(src);
    co_await detail::yield_then_check();
    std::lock_guard lk(st->m);
    co_return std::exchange(st->value, std::nullopt);
  }

  std::optional<T> try_recv() {
    if (!st_) return std::nullopt;
    std::lock_guard lk(st_->m);
    return std::exchange(st_->value, std::nullopt);
  }

  // For plain threads: the value, or nullopt when the sender went away or (with a
  // clock) `deadline` passed first.
  std::optional<T> blocking_recv() { return blocking_recv_impl(nullptr, std::nullopt); }
  std::optional<T> blocking_recv_until(const Clock& clock, MonoTime deadline) {
    return blocking_recv_impl(&clock, deadline);
  }

  // Event source: ready once the value arrived.
  bool ready_now() const {
    if (!st_) return false;
    std::lock_guard lk(st_->m);
    return st_->value.has_value();
  }
  detail::Subscription subscribe(detail::WakerPtr w) const { return detail::subscribe_to(st_, std::move(w)); }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}

  static auto any_source(const std::shared_ptr<detail::OneshotState<T>>& st) {
    return detail::state_source(st, [](const detail::OneshotState<T>& s) { return s.value.has_value() || !s.sender_alive; });
  }

  std::optional<T> blocking_recv_impl(const Clock* clock, std::optional<MonoTime> deadline) {
    if (!st_) return std::nullopt;
    detail::block_until_ready(any_source(st_), clock, deadline);
    return try_recv();
  }

  void release() {
    if (!st_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lk(st_->m);
      st_->receiver_alive = false;
      dropped.swap(st_->value);
    }
    st_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace ostrel
