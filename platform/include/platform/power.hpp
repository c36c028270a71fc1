// The system's sleep and wake notifications and the test of the session lock.
//
// PowerEvents delivers the system's power events to one callback, as numbered
// event types: kPowerAboutToSleep when the computer is about to sleep (the
// sleep waits while the callback runs, within the system's own limit) and
// kPowerResumedAutomatically once it has woken up. The callback runs on a
// thread of the layer, one call at a time; it may block that thread.
//
// SessionLock tells whether the user's session is locked now; it fails when
// the system cannot say (no session, no session manager).
//
// The Linux layers talk to systemd-logind (org.freedesktop.login1) on the
// system bus, or on the bus at a given address (tests): the sleep waits on a
// "delay" inhibitor that the layer holds while awake and closes once the
// callback has returned on the way to sleep; the lock is the LockedHint of
// the session of this process. A registration failure carries the GError's
// code as a PowerErrorCode payload.
//
// The in-memory layers let tests fire events and set the lock state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "support/error.hpp"

namespace ostrel::shell {

inline constexpr std::uint32_t kPowerAboutToSleep = 4;
inline constexpr std::uint32_t kPowerResumedByUser = 7;
inline constexpr std::uint32_t kPowerResumedAutomatically = 18;

using PowerCallback = std::function<void(std::uint32_t event_type)>;

// The system's number for a failed registration.
struct PowerErrorCode {
  int code = 0;
};

class PowerEvents {
 public:
  virtual ~PowerEvents() = default;
  // Registers the callback for the layer's life (once per layer). Blocks
  // until the system has accepted or refused it.
  virtual Status start(PowerCallback callback) = 0;
};

class SessionLock {
 public:
  virtual ~SessionLock() = default;
  // Whether the session is locked; blocks the calling thread (any thread).
  virtual Result<bool> locked() = 0;
};

// ---- Linux: systemd-logind ----

// Without an address: the system bus.
std::shared_ptr<PowerEvents> make_logind_power_events(std::optional<std::string> bus_address = std::nullopt);
std::shared_ptr<SessionLock> make_logind_session_lock(std::optional<std::string> bus_address = std::nullopt);

// ---- In memory, for tests ----

class MemoryPowerEvents : public PowerEvents {
 public:
  // Fails when told to (fail_with), otherwise keeps the callback.
  Status start(PowerCallback callback) override;
  // Runs the callback on the calling thread and returns when it has; false
  // when no callback is registered.
  bool fire(std::uint32_t event_type);
  // The next start() fails with this code.
  void fail_with(int code);

 private:
  std::mutex mu_;
  PowerCallback callback_;
  std::optional<int> fail_;
};

class MemorySessionLock : public SessionLock {
 public:
  Result<bool> locked() override;
  void set_locked(bool locked);
  // Every test fails from now on (until set_locked).
  void set_unreadable();
  int tests() const;

 private:
  mutable std::mutex mu_;
  std::optional<bool> locked_ = false;
  int tests_ = 0;
};

}  // namespace ostrel::shell
