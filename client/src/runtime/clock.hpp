// Time as the program sees it: a monotonic clock for deadlines and intervals, and
// the wall clock for time stamps and for noticing that the computer slept.
//
// Every time-dependent piece takes a `Clock&` so that tests can swap the real
// clock for a ManualClock whose time only moves when the test moves it. A clock
// also schedules callbacks at monotonic instants; the awaitable sleeps, intervals
// and select() of runtime/select.hpp are built on that one hook.
//
// A clock must outlive every wait, interval and deadline that uses it.
//
// Promises: schedule() and cancel() may be called from any thread; a callback runs
// at most once, never under a lock of the clock, and never after cancel() returned
// (ManualClock) or, for RealClock, possibly once more if it was already running.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace boost::asio {
class io_context;
}

namespace ostrel {

using Duration = std::chrono::steady_clock::duration;
using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// Whole seconds / milliseconds since the Unix epoch, 0 for a time before 1970.
std::int64_t unix_secs(WallTime t);
std::int64_t unix_ms(WallTime t);
// The real wall clock's unix_secs, for status records and recent events
// that are not driven by an injected clock.
std::int64_t unix_now_secs();

class Clock {
 public:
  using TimerId = std::uint64_t;

  virtual ~Clock() = default;

  virtual MonoTime now() const = 0;
  virtual WallTime wall_now() const = 0;

  std::int64_t wall_secs() const { return unix_secs(wall_now()); }
  std::int64_t wall_ms() const { return unix_ms(wall_now()); }

  // Calls `fire` once when the monotonic time reaches `at` (at once, on the
  // calling thread, when `at` is already due). Returns an id for cancel(); 0 when
  // the callback already ran.
  virtual TimerId schedule(MonoTime at, std::function<void()> fire) const = 0;
  // Drops a scheduled callback; unknown or fired ids are ignored.
  virtual void cancel(TimerId id) const = 0;
};

// The system clocks. Timers are steady_timers on the given io_context, which must
// be running (the runtime's workers) for callbacks to fire, and must outlive this
// clock (declare the clock after the Runtime).
class RealClock final : public Clock {
 public:
  explicit RealClock(boost::asio::io_context& io);
  ~RealClock() override;
  RealClock(const RealClock&) = delete;
  RealClock& operator=(const RealClock&) = delete;

  MonoTime now() const override;
  WallTime wall_now() const override;
  TimerId schedule(MonoTime at, std::function<void()> fire) const override;
  void cancel(TimerId id) const override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A clock for tests. Time stands still until advance() moves it; the wall clock
// moves with it, and can also be moved on its own (a faked suspension, a clock set
// back). Due callbacks fire in time order (ties in scheduling order) with now()
// equal to their instant; after each one the settle hook runs, typically
// "run the io_context until idle", so that the woken tasks act at that instant
// and may schedule further timers that fire within the same advance().
class ManualClock final : public Clock {
 public:
  // Monotonic time starts at an arbitrary fixed point; the wall clock at `wall`.
  explicit ManualClock(WallTime wall = WallTime(std::chrono::seconds(1'780'000'000)));

  MonoTime now() const override;
  WallTime wall_now() const override;
  TimerId schedule(MonoTime at, std::function<void()> fire) const override;
  void cancel(TimerId id) const override;

  // Moves both clocks forward by d, firing every callback that falls due on the way.
  void advance(Duration d);
  // The same up to the monotonic instant t (no-op when t is not later than now()).
  void advance_to(MonoTime t);
  // Moves the wall clock alone (d may be negative); fires nothing.
  void advance_wall(Duration d);
  void set_wall(WallTime t);

  // Runs after each fired callback and once at the end of advance().
  void set_settle(std::function<void()> settle);

  std::size_t pending() const;
  std::optional<MonoTime> next_due() const;

 private:
  mutable std::mutex m_;
  MonoTime mono_;
  WallTime wall_;
  mutable TimerId next_id_ = 1;
  // (instant, id) -> callback; ids grow, so equal instants keep scheduling order.
  mutable std::map<std::pair<MonoTime, TimerId>, std::function<void()>> timers_;
  mutable std::map<TimerId, MonoTime> due_;
  std::function<void()> settle_;
};

}  // namespace ostrel
