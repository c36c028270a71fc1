// The in-memory power events and session lock: events fired by the test,
// a lock state the test sets.
#include "platform/power.hpp"

#include <string>
#include <utility>

namespace ostrel::shell {

Status MemoryPowerEvents::start(PowerCallback callback) {
  std::lock_guard lock(mu_);
  if (fail_) {
    // The exchange clears the failure as it reads it, so it hits one start() only: after
    // fail_with(5) the first start() fails with "(5)" and the next one succeeds.
    const int code = *std::exchange(fail_, std::nullopt);
    return Error::with("enregistrement refusé (" + std::to_string(code) + ")", PowerErrorCode{code});
  }
  callback_ = std::move(callback);
  return {};
}

bool MemoryPowerEvents::fire(std::uint32_t event_type) {
  PowerCallback callback;
  {
    std::lock_guard lock(mu_);
    // Copied so that the callback runs without mu_ and can itself call start() or fire().
    callback = callback_;
  }
  // False means that no callback has been registered, for instance because start() failed.
  if (!callback) return false;
  callback(event_type);
  return true;
}

void MemoryPowerEvents::fail_with(int code) {
  std::lock_guard lock(mu_);
  fail_ = code;
}

Result<bool> MemorySessionLock::locked() {
  std::lock_guard lock(mu_);
  // Counted before the state is looked at, so unreadable answers are included in tests().
  ++tests_;
  if (!locked_) return Error("aucune session");
  return *locked_;
}

void MemorySessionLock::set_locked(bool locked) {
  std::lock_guard lock(mu_);
  locked_ = locked;
}

void MemorySessionLock::set_unreadable() {
  std::lock_guard lock(mu_);
  locked_.reset();
}

int MemorySessionLock::tests() const {
  std::lock_guard lock(mu_);
  return tests_;
}

}  // namespace ostrel::shell
