// The life of one running engine: engine_task, the task the desktop host spawns
// for each synced folder it could open, and run_engine, its loop.
//
// run_engine owns the Engine. It starts the watcher of the local folder (its
// failure ends the engine before anything is published), logs
// "synchro de {} ⇄ /{} (passage complet toutes les {} s)", starts the realtime
// channel, runs a first pass and then waits for one of seven events:
//   0 the shutdown token is cancelled        -> leave the loop
//   1 a message of the host                  -> handle_message
//   2 a trigger (watcher, realtime channel)  -> next pass 2 s from now
//   3 the realtime connection changed        -> status `realtime`, published
//   4 the pass deadline                      -> run_pass
//   5 the full-pass tick (every `period`)    -> run_pass
//   6 the heartbeat tick (every 30 s)        -> wake check, publish_and_heartbeat
// A pass asking for another gets one 1 s after it ends. The wake check sees a
// wake when the wall clock moved more than 90 s between two heartbeat ticks and
// then asks for a pass at once ("réveil détecté (pause de {} s) : synchro
// immédiate"). Both ticks keep a fixed grid and deliver missed ticks one by one.
// Where several events are ready, the loop takes them in a fixed round-robin
// order (the starting source moves one step at each wait), so that none starves
// and runs are reproducible. One event is handled at a time, and everything
// else waits in its channel; only a stop request cuts in: a running pass ends
// at its next safe point (between two files, the state saved), a heartbeat in
// flight is abandoned, and the loop ends at once.
//
// At the end the realtime task is stopped and awaited; then, after a stop
// request, the status becomes `stopped` (realtime off), is published with a
// last heartbeat (given at most 3 s) and "arrêt propre signalé au serveur" is
// logged; when the task is aborted instead, `stopped` is still published; after a
// refused session, `stopped` with needs_login and the error's text is published
// without heartbeat; after any other error nothing is published. The status
// sender is dropped when the task ends.
//
// Time comes from the engine's clock (the system clock when it has none).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/messages.hpp"
#include "engine/pass_wrapper.hpp"
#include "engine/publish.hpp"
#include "runtime/cancel.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "support/error.hpp"
#include "watcher/fs_watcher.hpp"
#include "runtime/select.hpp"
#include "websocket/websocket.hpp"

namespace ostrel {

struct ApiClient;
struct Engine;

// What the realtime task of an engine is given.
struct RealtimeContext {
  std::shared_ptr<const ApiClient> api;
  std::optional<std::string> device_id;
  Sender<Unit> trigger;
  Sender<bool> connected;
  CancelToken shutdown;
  const Clock* clock = nullptr;
};

// The parts of the loop that tests and the host may replace.
struct EngineRunOptions {
  // The sync pass run by run_pass. Required.
  SyncPassFn sync_pass;
  // Starts watching the root with the callback; what it returns keeps the
  // watcher alive. Default: FsWatcher::start.
  std::function<Result<std::shared_ptr<void>>(const std::filesystem::path&, WatchCallback)> start_watcher;
  // The realtime task. Default: realtime_supervisor with `websocket`.
  std::function<Task<void>(RealtimeContext)> realtime;
  WebSocketOptions websocket;
  // Told true right before the loop waits for an event and false once it has
  // one (tests use it to know the loop is idle).
  std::function<void(bool)> on_wait;
};

inline constexpr std::chrono::seconds kHeartbeatPeriod{30};
inline constexpr std::chrono::seconds kTriggerDelay{2};
inline constexpr std::chrono::seconds kAgainDelay{1};
inline constexpr std::chrono::seconds kWakeGap{90};

// The wall-clock gap between two heartbeat ticks: reading − mark, zero when the
// clock went back.
Duration wall_gap(WallTime mark, WallTime reading);
// A gap that means the computer slept: strictly more than 90 s.
bool is_wake(Duration gap);

// The loop; its error is what ended it (a refused session, a watcher that could
// not start, a state file that could not be saved).
Task<Status> run_engine(Engine engine, Duration period, StatusSender status_tx, CancelToken shutdown,
                        EngineReceiver messages, EngineRunOptions options);

// The engine task: run_engine, then, under the target ostrel_desktop_lib, WARN
// "session refusée par le serveur : reconnexion nécessaire" for a refused
// session or ERROR "moteur arrêté : {:#}" for any other error.
Task<void> engine_task(Engine engine, Duration period, StatusSender status_tx, CancelToken shutdown,
                       EngineReceiver messages, EngineRunOptions options);

}  // namespace ostrel
