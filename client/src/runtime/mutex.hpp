// An asynchronous mutex for tasks: lock() suspends the task instead of blocking
// its thread, so it may be held across waits.
//
// Fair: waiters get the lock strictly in the order they asked for it, and an
// unlock hands it directly to the first waiter (no barging). The guard releases it
// on destruction. A lock() wait may be cancelled (abort, `||`); a waiter that was
// already granted the lock gets its guard, and dropping that guard releases it, so
// the lock is never lost. The mutex must outlive its guards.
//
// A place in line can also be taken at once, from any thread, with reserve():
// the order of the reservations is the order of the grants, whichever thread
// the tasks then run on. The task that awaits a reservation holds the mutex;
// a lock() from that same task (on its strand) while it holds it is a no-op
// guard, so that a body run under a reservation may keep its own lock().
#pragma once

#include "runtime/select.hpp"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace ostrel {

class AsyncMutex {
  struct State;

 public:
  class [[nodiscard]] Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : st_(std::move(o.st_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        st_ = std::move(o.st_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    // Releases early; further calls do nothing.
    void unlock();
    bool owns_lock() const { return st_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
  };

  // A place in line taken by reserve(); wait() gives its guard once the places
  // before it are done. Dropped without wait(), the place is given up.
  class [[nodiscard]] Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&&) noexcept = default;
    Reservation& operator=(Reservation&&) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation();

    // Once: the guard, owned by the awaiting task.
    Task<Guard> wait();

   private:
    friend class AsyncMutex;
    friend struct State;
    struct Place;
    std::shared_ptr<State> st_;
    std::shared_ptr<Place> place_;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<Guard> lock();
  Reservation reserve();
  // The lock when it is free and nobody waits for it.
  std::optional<Guard> try_lock();
  bool is_locked() const;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace ostrel
