#include "runtime/mutex.hpp"

namespace ostrel {

struct AsyncMutex::State {
  std::mutex m;
  bool locked = false;
  std::uint64_t next_id = 1;
  std::deque<std::pair<std::uint64_t, std::unique_ptr<detail::Completion<boost::system::error_code>>>> waiters;

  // Passes the lock to the first waiter, or frees it.
  void release() {
    std::unique_ptr<detail::Completion<boost::system::error_code>> next;
    {
      std::lock_guard lk(m);
      if (waiters.empty()) {
        locked = false;
        return;
      }
      next = std::move(waiters.front().second);
      waiters.pop_front();
    }
    next->complete({});
  }

  void cancel_waiter(std::uint64_t id) {
    std::unique_ptr<detail::Completion<boost::system::error_code>> c;
    {
      std::lock_guard lk(m);
      for (auto it = waiters.begin(); it != waiters.end(); ++it) {
        if (it->first == id) {
          c = std::move(it->second);
          waiters.erase(it);
          break;
        }
      }
    }
    if (c) c->complete(boost::asio::error::operation_aborted);
  }
};

void AsyncMutex::Guard::unlock() {
  if (auto st = std::move(st_)) st->release();
}

AsyncMutex::AsyncMutex() : st_(std::make_shared<State>()) {}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  auto st = st_;
  // The initiation is a named object: GCC 12 mishandles lambda temporaries with
  // captures inside a co_await expression (their destructor runs twice).
  auto init = [st](auto handler) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto c = detail::make_completion<boost::system::error_code>(std::move(handler));
        {
          std::lock_guard lk(st->m);
          if (st->locked) {
            std::uint64_t id = st->next_id++;
            st->waiters.emplace_back(id, std::move(c));
            if (slot.is_connected()) {
              std::weak_ptr<State> weak = st;
              slot.assign([weak, id](boost::asio::cancellation_type) {
                if (auto s = weak.lock()) s->cancel_waiter(id);
              });
            }
            return;
          }
          st->locked = true;
        }
        c->complete({});
      };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      std::move(init), boost::asio::use_awaitable);
  co_return Guard(st);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lk(st_->m);
  if (st_->locked) return std::nullopt;
  st_->locked = true;
  return Guard(st_);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lk(st_->m);
  return st_->locked;
}

}  // namespace ostrel
