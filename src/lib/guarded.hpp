// A value behind an ordinary mutex that remembers a holder's failure.
//
// lock() gives a guard through which the value is read and changed. When a
// guard is destroyed while an exception unwinds through its holder, the lock is
// marked failed; every later lock() then throws PoisonedLock: a failed holder
// may have left the value half changed, and nothing recovers it.
#pragma once

#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace ostrel::desktop {

class PoisonedLock : public std::logic_error {
 public:
  PoisonedLock() : std::logic_error("PoisonError: a holder of this lock failed while holding it") {}
};

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class [[nodiscard]] Lock {
   public:
    Lock(Lock&& o) noexcept : g_(std::exchange(o.g_, nullptr)), uncaught_(o.uncaught_) {}
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() {
      if (!g_) return;
      if (std::uncaught_exceptions() > uncaught_) g_->poisoned_ = true;
      g_->mu_.unlock();
    }
    T& operator*() const { return g_->value_; }
    T* operator->() const { return &g_->value_; }

   private:
    friend class Guarded;
    explicit Lock(Guarded* g) : g_(g), uncaught_(std::uncaught_exceptions()) {}
    Guarded* g_;
    int uncaught_;
  };

  Lock lock() {
    mu_.lock();
    if (poisoned_) {
      mu_.unlock();
      throw PoisonedLock();
    }
    return Lock(this);
  }

  // A copy of the value, the lock held only for the copy.
  T copy() { return *lock(); }
  void set(T value) { *lock() = std::move(value); }
  bool poisoned() {
    std::lock_guard lk(mu_);
    return poisoned_;
  }

 private:
  std::mutex mu_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace ostrel::desktop
