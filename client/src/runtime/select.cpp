/*
 * Parks tasks and plain threads until a source wakes them, and builds sleeps and periodic ticks on
 * that. A waiting task leaves its completion in the parker under the mutex; wake() and cancel()
 * each move it out, so only the first to get there completes it. Clock timers reach the same path
 * through Deadline, whose timer callback calls wake().
 */
#include "runtime/select.hpp"

namespace ostrel {
namespace detail {

void Parker::wake() {
  std::unique_ptr<Completion<boost::system::error_code>> c;
  {
    std::lock_guard lk(m_);
    // Set even with nothing pending, so a wake landing between select()'s subscribe and its wait()
    // is kept.
    woken_ = true;
    c = std::move(pending_);
  }
  if (c) c->complete({});
}

void Parker::cancel() {
  std::unique_ptr<Completion<boost::system::error_code>> c;
  {
    std::lock_guard lk(m_);
    c = std::move(pending_);
  }
  if (c) c->complete(boost::asio::error::operation_aborted);
}

Task<void> Parker::wait() {
  auto self = shared_from_this();
  // A named initiation: see the note in mutex.cpp.
  auto init = [self](auto handler) {
        // Must be read before the handler is moved away on the next line.
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto c = make_completion<boost::system::error_code>(std::move(handler));
        {
          std::unique_lock lk(self->m_);
          if (!self->woken_) {
            self->pending_ = std::move(c);
            if (slot.is_connected()) {
              // Weak, so the slot does not keep the parker alive; a late cancellation then does
              // nothing.
              std::weak_ptr<Parker> weak = self;
              slot.assign([weak](boost::asio::cancellation_type) {
                if (auto s = weak.lock()) s->cancel();
              });
            }
            return;
          }
        }
        c->complete({});
      };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      std::move(init), boost::asio::use_awaitable);
}

void BlockingParker::wake() {
  {
    std::lock_guard lk(m_);
    woken_ = true;
  }
  cv_.notify_all();
}

void BlockingParker::wait() {
  std::unique_lock lk(m_);
  // The predicate covers spurious wakeups and a wake() that came first.
  cv_.wait(lk, [&] { return woken_; });
}

Task<void> throw_if_cancelled() {
  auto cs = co_await boost::asio::this_coro::cancellation_state;
  if (cs.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

Task<void> yield_then_check() {
  auto ex = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(ex, boost::asio::use_awaitable);
  co_await throw_if_cancelled();
}

}  // namespace detail

detail::Subscription Deadline::subscribe(detail::WakerPtr w) const {
  if (!at_) return {};
  const Clock* clock = clock_;
  Clock::TimerId id = clock->schedule(*at_, [w = std::move(w)] { w->wake(); });
  if (id == 0) return {};
  // The clock must outlive this subscription, which holds a bare pointer.
  return detail::Subscription([clock, id] { clock->cancel(id); });
}

Task<void> sleep_until(const Clock& clock, MonoTime t) { co_await wait_ready(Deadline(clock, t)); }

Task<void> sleep_for(const Clock& clock, Duration d) { co_await sleep_until(clock, clock.now() + d); }

Interval::Interval(const Clock& clock, MonoTime first, Duration period)
    : clock_(&clock), next_(first), period_(period > Duration::zero() ? period : Duration(1)) {}

detail::Subscription Interval::subscribe(detail::WakerPtr w) const {
  return Deadline(*clock_, next_).subscribe(std::move(w));
}

MonoTime Interval::take() {
  MonoTime t = next_;
  // Steps from the scheduled instant, not from now: with next_ 100 and period 10, calls at 125
  // return 100, 110, 120, leaving 130.
  next_ += period_;
  return t;
}

Task<MonoTime> Interval::tick() {
  co_await wait_ready(*this);
  // A cancellation thrown here leaves next_ unchanged, so the tick stays due.
  co_await detail::yield_then_check();
  co_return take();
}

}  // namespace ostrel
