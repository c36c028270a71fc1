// Sleep, wake and the session lock, turned into engine messages.
//
// start_power_watch registers on_power_event with the system's sleep and wake
// notifications and starts the lock watch on a plain thread of its own. Both
// send to every engine kept in the Host field `engine_senders`, in folder-id
// order, holding that lock only for the sends and no other lock with it:
//  - about to sleep: Suspend with a reply channel to every engine; the call
//    then waits, with the lock released, for one reply per delivered message,
//    3 seconds at most on the host's clock (the sleep waits as long);
//  - resumed automatically: Resume to every engine;
//  - every other event type: nothing;
//  - the lock watch tests the session lock at once and then every period, and
//    sends Locked with the new state whenever it differs from the last state
//    sent (which starts as unlocked, and is remembered even when no engine
//    was there to receive it). A session whose lock cannot be read counts as
//    unlocked; the first such failure is logged once.
// A refused registration logs the warning "notifications de veille
// indisponibles ({code})"; the lock watch runs in every case.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/power.hpp"
#include "src/lib/host.hpp"

namespace ostrel::desktop {

inline constexpr std::string_view kPowerTarget = "ostrel_desktop_lib::power";
// How long a suspend waits for the engines' replies.
inline constexpr std::chrono::seconds kSuspendReplyLimit{3};
// How often the lock watch tests the session lock.
inline constexpr std::chrono::seconds kLockTestPeriod{5};

// Ends a lock watch between two tests. The program's watch has none and runs
// until the process ends.
class PowerWatchStop {
 public:
  void stop();
  // Waits `period` or until stopped; true once stopped.
  bool wait(std::chrono::steady_clock::duration period);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

struct PowerLayers {
  std::shared_ptr<shell::PowerEvents> events;
  std::shared_ptr<shell::SessionLock> lock;
  std::chrono::steady_clock::duration lock_period = kLockTestPeriod;
  std::shared_ptr<PowerWatchStop> stop;
};

// This desktop's layers: systemd-logind on the system bus.
PowerLayers system_power_layers();

// The lock watch thread keeps the handle and the layers (the registration
// with them) for as long as it runs.
void start_power_watch(const AppHandle& app, PowerLayers layers);

// The sleep and wake callback: acts on the event type; always 0.
std::uint32_t on_power_event(const AppHandle& app, std::uint32_t event_type);

// The lock watch's body: returns only once `stop` (when given) is stopped.
void lock_watch_thread(AppHandle app, std::shared_ptr<shell::SessionLock> lock,
                       std::chrono::steady_clock::duration period, std::shared_ptr<PowerWatchStop> stop = nullptr);

}  // namespace ostrel::desktop
