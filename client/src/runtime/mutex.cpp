/*
 * Queues coroutines that want the lock and passes it from one to the next. The mutex, its guards
 * and its reservations share one State, whose plain mutex m covers the flag, the owner and the
 * queue. lock() queues an entry with a completion, reserve() one without, which wait() fills in
 * later. Dropping a guard or an unused granted reservation leads to release(). Both release() and
 * cancel_waiter() take the entry out under m, so whichever comes first settles how that wait ends.
 */
#include "runtime/mutex.hpp"

#include <boost/asio/this_coro.hpp>

namespace ostrel {

// Shared by a reservation and its queue entry, so a grant still reaches the reservation after the
// entry has left the queue.
struct AsyncMutex::Reservation::Place {
  bool granted = false;  // the lock is this place's, awaited or not
  bool used = false;     // wait() handed its guard out
};

struct AsyncMutex::State {
  using Done = std::unique_ptr<detail::Completion<boost::system::error_code>>;
  struct Waiter {
    std::uint64_t id = 0;
    Done done;  // empty for a reservation not awaited yet
    std::shared_ptr<Reservation::Place> place;
    std::optional<boost::asio::any_io_executor> ex;
  };

  std::mutex m;
  // Stays true while the lock passes from one holder to the next, so no newcomer can slip in
  // between.
  bool locked = false;
  // The executor (the strand) of the task holding the lock, once known.
  std::optional<boost::asio::any_io_executor> owner;
  std::uint64_t next_id = 1;
  std::deque<Waiter> waiters;

  // Passes the lock to the first waiter, or frees it.
  void release() {
    Done next;
    {
      std::lock_guard lk(m);
      owner.reset();
      if (waiters.empty()) {
        locked = false;
        return;
      }
      Waiter w = std::move(waiters.front());
      waiters.pop_front();
      if (w.place) w.place->granted = true;
      // With R reserved and then L waiting in lock(), the queue is [R, L]: R is granted here
      // without waking anything, and L stays queued until R's guard or R itself goes.
      if (!w.done) return;  // a reservation: its wait() finds it granted
      owner = std::move(w.ex);
      next = std::move(w.done);
    }
    // Called with m free, since a resumed task may come back to this State and m is not recursive.
    next->complete({});
  }

  void cancel_waiter(std::uint64_t id) {
    Done c;
    {
      std::lock_guard lk(m);
      // A waiter that was already granted the lock is no longer queued, so a late cancellation
      // finds nothing and leaves the grant in place.
      for (auto it = waiters.begin(); it != waiters.end(); ++it) {
        if (it->id == id) {
          c = std::move(it->done);
          waiters.erase(it);
          break;
        }
      }
    }
    if (c) c->complete(boost::asio::error::operation_aborted);
  }

  // Connects a waiter to its task's cancellation (abort, `||`).
  template <typename Slot>
  void on_cancel(Slot& slot, std::uint64_t id, const std::shared_ptr<State>& self) {
    if (!slot.is_connected()) return;
    std::weak_ptr<State> weak = self;
    slot.assign([weak, id](boost::asio::cancellation_type) {
      if (auto s = weak.lock()) s->cancel_waiter(id);
    });
  }
};

void AsyncMutex::Guard::unlock() {
  // Emptying st_ first is what makes a second unlock() do nothing.
  if (auto st = std::move(st_)) st->release();
}

AsyncMutex::AsyncMutex() : st_(std::make_shared<State>()) {}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  auto st = st_;
  auto ex = co_await boost::asio::this_coro::executor;
  bool again = false;  // this task holds it already
  // The initiation is a named object: GCC 12 mishandles lambda temporaries with
  // captures inside a co_await expression (their destructor runs twice).
  auto init = [st, ex, &again](auto handler) {
    // Read before the handler is moved into the completion.
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto c = detail::make_completion<boost::system::error_code>(std::move(handler));
    {
      std::lock_guard lk(st->m);
      // Queueing here would make the task wait for itself. An unset owner never matches.
      if (st->locked && st->owner && *st->owner == ex) {
        again = true;
      } else if (st->locked) {
        std::uint64_t id = st->next_id++;
        st->waiters.push_back({id, std::move(c), nullptr, ex});
        st->on_cancel(slot, id, st);
        return;
      } else {
        st->locked = true;
        st->owner = ex;
      }
    }
    c->complete({});
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      std::move(init), boost::asio::use_awaitable);
  // The empty guard releases nothing, so the outer guard keeps the lock.
  if (again) co_return Guard();
  co_return Guard(st);
}

AsyncMutex::Reservation AsyncMutex::reserve() {
  Reservation r;
  r.st_ = st_;
  r.place_ = std::make_shared<Reservation::Place>();
  std::lock_guard lk(st_->m);
  if (!st_->locked) {
    st_->locked = true;
    r.place_->granted = true;
  } else {
    st_->waiters.push_back({st_->next_id++, nullptr, r.place_, std::nullopt});
  }
  return r;
}

AsyncMutex::Reservation& AsyncMutex::Reservation::operator=(Reservation&& o) noexcept {
  if (this != &o) {
    // Takes over the old place, whose destructor gives it up at the end of this block.
    Reservation old(std::move(*this));
    st_ = std::move(o.st_);
    place_ = std::move(o.place_);
  }
  return *this;
}

AsyncMutex::Reservation::~Reservation() {
  if (!place_ || place_->used) return;
  bool release = false;
  {
    std::lock_guard lk(st_->m);
    if (place_->granted) {
      release = true;
    } else {
      for (auto it = st_->waiters.begin(); it != st_->waiters.end(); ++it) {
        if (it->place == place_) {
          st_->waiters.erase(it);
          break;
        }
      }
    }
  }
  // Outside the block above because release() locks m itself.
  if (release) st_->release();
}

Task<AsyncMutex::Guard> AsyncMutex::Reservation::wait() {
  auto st = st_;
  auto place = place_;
  auto ex = co_await boost::asio::this_coro::executor;
  auto init = [st, place, ex](auto handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto c = detail::make_completion<boost::system::error_code>(std::move(handler));
    {
      std::lock_guard lk(st->m);
      if (!place->granted) {
        for (auto& w : st->waiters) {
          if (w.place == place) {
            w.done = std::move(c);
            w.ex = ex;
            st->on_cancel(slot, w.id, st);
            return;
          }
        }
      }
      // The place was granted before anyone awaited it, so the owner becomes known only now.
      st->owner = ex;
    }
    c->complete({});
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      std::move(init), boost::asio::use_awaitable);
  // Set only after the wait succeeded; if it throws, the destructor still gives the place up.
  place->used = true;
  co_return Guard(st);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lk(st_->m);
  if (st_->locked) return std::nullopt;
  // No executor is known here, so owner stays unset and a later lock() queues even from the same
  // task.
  st_->locked = true;
  return Guard(st_);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lk(st_->m);
  return st_->locked;
}

}  // namespace ostrel
