/*
 * Passes sleep, resume and session-lock changes on to the running engines. Power events arrive
 * through a callback that ends in on_power_event, while the lock state is polled by a detached
 * thread. Both paths send through the engine senders in Host, and only the sleep path waits for
 * replies.
 */
#include "src/power/power_watch.hpp"

#include <optional>
#include <thread>
#include <utility>

#include "runtime/channel.hpp"
#include "src/lib/status_pipeline.hpp"
#include "support/log.hpp"

namespace ostrel::desktop {

namespace {

// Sends one message to every engine; the number of engines that took it.
template <class Make>
std::size_t send_to_every_engine(const AppHandle& app, Make make) {
  std::size_t delivered = 0;
  // The senders stay locked during all sends, and make builds a separate message for each engine.
  auto senders = app->host.engine_senders.lock();
  for (const auto& [folder, sender] : *senders) {
    if (sender.send(make())) ++delivered;
  }
  return delivered;
}

void announce_sleep(const AppHandle& app) {
  auto channel = make_channel<Unit>();
  Sender<Unit> reply_tx = std::move(channel.first);
  Receiver<Unit> reply_rx = std::move(channel.second);
  const std::size_t delivered = send_to_every_engine(app, [&] { return EngineMsg::Suspend{reply_tx}; });
  // Only the engines hold the reply channel now: once each has answered or
  // dropped its message, nothing more can come.
  reply_tx = {};
  const Clock& clock = *app->clock;
  // One deadline covers all replies together, so more engines do not lengthen the wait. It starts
  // after the sends, when the senders' lock is already released.
  const MonoTime deadline = clock.now() + kSuspendReplyLimit;
  for (std::size_t i = 0; i < delivered; ++i) {
    if (!reply_rx.blocking_recv_until(clock, deadline)) break;
  }
}

}  // namespace

void PowerWatchStop::stop() {
  {
    std::lock_guard lock(mu_);
    // Set under the mutex so that a waiter between its check and its sleep cannot miss the
    // notification.
    stopped_ = true;
  }
  cv_.notify_all();
}

// Returns true once stopped, also for later calls, and false when the period ran out.
bool PowerWatchStop::wait(std::chrono::steady_clock::duration period) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, period, [this] { return stopped_; });
}

PowerLayers system_power_layers() {
  PowerLayers layers;
  layers.events = shell::make_logind_power_events();
  layers.lock = shell::make_logind_session_lock();
  return layers;
}

// A failed registration is only logged, and the lock watch starts anyway. The thread owns the
// layers, which keeps the event source referenced while it runs; `layers.lock` must not be null.
void start_power_watch(const AppHandle& app, PowerLayers layers) {
  if (layers.events) {
    Status registered = layers.events->start([app](std::uint32_t type) { (void)on_power_event(app, type); });
    if (!registered) {
      const auto* code = registered.error().find<shell::PowerErrorCode>();
      log::warn(kPowerTarget, "notifications de veille indisponibles ({})", code ? code->code : 0);
    }
  }
  std::thread([app, layers = std::move(layers)] {
    lock_watch_thread(app, layers.lock, layers.lock_period, layers.stop);
  }).detach();
}

std::uint32_t on_power_event(const AppHandle& app, std::uint32_t event_type) {
  switch (event_type) {
    case shell::kPowerAboutToSleep:
      announce_sleep(app);
      break;
    case shell::kPowerResumedAutomatically:
      send_to_every_engine(app, [] { return EngineMsg::Resume{}; });
      retry_pending_wipe(app);
      break;
    default:
      break;
  }
  return 0;
}

void lock_watch_thread(AppHandle app, std::shared_ptr<shell::SessionLock> lock,
                       std::chrono::steady_clock::duration period, std::shared_ptr<PowerWatchStop> stop) {
  bool sent = false;
  bool failure_logged = false;
  for (;;) {
    bool locked = false;
    if (auto tested = lock->locked()) {
      locked = *tested;
    } else if (!failure_logged) {
      failure_logged = true;
      log::warn(kPowerTarget, "verrouillage de la session illisible ({}) : session comptée comme déverrouillée",
                tested.error().message());
    }
    // Only changes are sent, starting from unlocked: readings of unlocked, locked, locked,
    // unlocked give two messages. An unreadable state counts as unlocked, so it also ends an
    // announced lock.
    if (locked != sent) {
      send_to_every_engine(app, [&] { return EngineMsg::Locked{locked}; });
      sent = locked;
    }
    if (stop) {
      if (stop->wait(period)) return;
    } else {
      std::this_thread::sleep_for(period);
    }
  }
}

}  // namespace ostrel::desktop
