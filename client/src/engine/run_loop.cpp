#include "engine/run_loop.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

#include "api/api_client.hpp"
#include "engine/engine.hpp"
#include "engine/path_text.hpp"
#include "engine/realtime.hpp"
#include "engine/stop_point.hpp"
#include "engine/watch_callback.hpp"
#include "engine/engine_log.hpp"
#include "support/log.hpp"
#include "support/memory.hpp"
#include "runtime/runtime.hpp"

namespace ostrel {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHostTarget = "ostrel_desktop_lib";

// Cancels the token when the loop's frame goes away, also when the task is
// aborted in the middle of a wait, so that the realtime task ends with it.
struct CancelOnExit {
  CancelToken token;
  ~CancelOnExit() { token.cancel(); }
};

Task<void> run_supervisor(RealtimeContext c, WebSocketOptions ws, std::shared_ptr<const Clock> keep) {
  co_await realtime_supervisor(std::move(c.api), std::move(c.device_id), std::move(c.trigger),
                               std::move(c.connected), std::move(c.shutdown), *keep, std::move(ws));
}

Result<std::shared_ptr<void>> start_fs_watcher(const std::filesystem::path& root, WatchCallback callback) {
  auto w = FsWatcher::start(root, std::move(callback));
  if (!w) return std::move(w).error();
  return std::shared_ptr<void>(std::move(*w));
}

// Publishes `stopped` when the loop's frame is torn down before its end was
// reported (the host aborts an engine that does not stop in time), so that the
// folder is never left shown as syncing.
struct StoppedOnAbort {
  Engine& engine;
  const StatusSender& status_tx;
  bool armed = true;
  ~StoppedOnAbort() {
    if (!armed) return;
    try {
      engine.status.state = SyncState::stopped;
      engine.status.realtime = false;
      publish_status(engine, status_tx);
    } catch (...) {
    }
  }
};

// What the waiting loop works with, besides the engine.
struct Loop {
  Engine& engine;
  const Duration period;
  const StatusSender& status_tx;
  const CancelToken& shutdown;
  EngineReceiver& messages;
  Receiver<Unit>& triggers;
  Receiver<bool>& connected;
  const Clock& clock;
  const EngineRunOptions& options;

  void waiting(bool on) const {
    if (options.on_wait) options.on_wait(on);
  }
};

// The wake check of one heartbeat tick: after a wake a full pass runs at once.
void check_wake(Engine& engine, const Clock& clock, WallTime& mark, std::optional<MonoTime>& deadline) {
  const Duration gap = wall_gap(mark, clock.wall_now());
  mark = clock.wall_now();
  if (!is_wake(gap)) return;
  log::info(kEngineTarget, "réveil détecté (pause de {} s) : synchro immédiate",
            std::chrono::duration_cast<std::chrono::seconds>(gap).count());
  deadline = clock.now();
  engine.full_pass_due = true;
}

// Hands back to the system what a pass freed: glibc keeps freed memory of the
// scan and the comparison in its arenas otherwise, and an idle engine would
// sit on the peak of its last pass.
void release_pass_memory() { release_free_memory(); }

// The first pass and the waits. Success is a stop request.
Task<Status> loop_body(Loop& l) {
  Engine& engine = l.engine;
  const Clock& clock = l.clock;

  auto first = co_await run_pass(engine, l.status_tx, l.options.sync_pass);
  release_pass_memory();
  if (!first) co_return std::move(first).error();
  if (l.shutdown.cancelled()) co_return Status{};  // the pass gave way to the stop

  const MonoTime set_at = clock.now();
  Interval heartbeat(clock, set_at + kHeartbeatPeriod, kHeartbeatPeriod);
  Interval full(clock, set_at + l.period, l.period);
  std::optional<MonoTime> deadline;
  if (*first) deadline = clock.now() + kAgainDelay;
  WallTime mark = clock.wall_now();

  // Sources in the order of the table of run_loop.hpp; the first one looked at
  // moves on by one at each wait.
  for (std::size_t turn = 0;; turn = (turn + 1) % 7) {
    l.waiting(true);
    const std::size_t event = co_await select(turn, l.shutdown, l.messages, l.triggers, l.connected,
                                              at(clock, deadline), full, heartbeat);
    l.waiting(false);
    switch (event) {
      case 0:
        co_return Status{};
      case 1: {
        auto msg = l.messages.try_recv();
        if (!msg) break;
        Status handled = co_await handle_message(engine, l.status_tx, clock, deadline, std::move(*msg));
        if (!handled) co_return handled;
        break;
      }
      case 2:
        l.triggers.try_recv();
        deadline = clock.now() + kTriggerDelay;
        break;
      case 3: {
        auto up = l.connected.try_recv();
        if (!up) break;
        engine.status.realtime = *up;
        publish_status(engine, l.status_tx);
        break;
      }
      case 4:
      case 5: {
        if (event == 5) {
          full.take();
          engine.full_pass_due = true;
        }
        deadline.reset();
        auto pass = co_await run_pass(engine, l.status_tx, l.options.sync_pass);
        release_pass_memory();
        if (!pass) co_return std::move(pass).error();
        if (l.shutdown.cancelled()) co_return Status{};
        if (*pass) deadline = clock.now() + kAgainDelay;
        break;
      }
      case 6: {
        heartbeat.take();
        check_wake(engine, clock, mark, deadline);
        auto heartbeat = publish_and_heartbeat(engine, l.status_tx);
        auto sent = co_await bounded_after_stop(l.shutdown, clock, kStopHeartbeatLimit, std::move(heartbeat));
        if (!sent) co_return Status{};
        if (!*sent) co_return std::move(*sent);
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace

Duration wall_gap(WallTime mark, WallTime reading) {
  return reading > mark ? std::chrono::duration_cast<Duration>(reading - mark) : Duration::zero();
}

bool is_wake(Duration gap) { return gap > kWakeGap; }

Task<Status> run_engine(Engine engine, Duration period, StatusSender status_tx, CancelToken shutdown,
                        EngineReceiver messages, EngineRunOptions options) {
  const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  // The clock is shared with the realtime task, which may outlive this frame
  // for a moment when the task is aborted.
  std::shared_ptr<const Clock> clock_ref =
      engine.clock ? std::shared_ptr<const Clock>(std::shared_ptr<void>(), engine.clock)
                   : std::make_shared<RealClock>(detail::io_context_of(ex));
  const Clock& clock = *clock_ref;
  if (!options.start_watcher) options.start_watcher = start_fs_watcher;

  // Set-up.
  auto [trigger_tx, trigger_rx] = make_channel<Unit>();
  auto watcher = options.start_watcher(engine.local_root,
                                       engine_watch_callback(engine.local_root, engine.rules, trigger_tx));
  if (!watcher) co_return std::move(watcher).error();
  engine.shutdown = shutdown;
  if (!engine.clock) engine.clock = &clock;  // the same time, for the bounded waits of the pass wrapper
  StoppedOnAbort stopped_on_abort{engine, status_tx};

  log::info(kEngineTarget, "synchro de {} ⇄ /{} (passage complet toutes les {} s)", path_text(engine.local_root),
            engine.remote_root, std::chrono::duration_cast<std::chrono::seconds>(period).count());

  auto [connected_tx, connected_rx] = make_channel<bool>();
  CancelOnExit cancel_on_exit{shutdown};
  JoinHandle<void> realtime;
  {
    RealtimeContext ctx;
    ctx.api = engine.api;
    ctx.device_id = engine.device_id;
    ctx.trigger = trigger_tx;
    ctx.connected = std::move(connected_tx);
    ctx.shutdown = shutdown;
    ctx.clock = &clock;
    Task<void> task = options.realtime ? options.realtime(std::move(ctx))
                                       : run_supervisor(std::move(ctx), options.websocket, clock_ref);
    realtime = spawn(ex, std::move(task));
  }

  // The loop.
  Loop loop{engine, period, status_tx, shutdown, messages, trigger_rx, connected_rx, clock, options};
  Status result = co_await loop_body(loop);

  // The end: the realtime task first, then what the stop is reported as.
  shutdown.cancel();
  co_await realtime.wait();  // whatever its outcome
  if (result) {
    // The last heartbeat is bounded like those of suspend and lock, so that a
    // server that stopped answering never holds up a stop.
    engine.status.state = SyncState::stopped;
    engine.status.realtime = false;
    stopped_on_abort.armed = false;
    co_await publish_and_heartbeat_within(engine, status_tx, clock, kMessageHeartbeatLimit);
    log::info(kEngineTarget, "arrêt propre signalé au serveur");
    co_return Status{};
  }
  stopped_on_abort.armed = false;
  if (is_refused_session(result.error())) {
    engine.status.needs_login = true;
    engine.status.last_error = result.error().message();
    engine.status.state = SyncState::stopped;
    publish_status(engine, status_tx);
  }
  co_return result;
}

Task<void> engine_task(Engine engine, Duration period, StatusSender status_tx, CancelToken shutdown,
                       EngineReceiver messages, EngineRunOptions options) {
  Status ended = co_await run_engine(std::move(engine), period, std::move(status_tx), std::move(shutdown),
                                     std::move(messages), std::move(options));
  if (ended) co_return;
  if (is_refused_session(ended.error())) {
    log::warn(kHostTarget, "session refusée par le serveur : reconnexion nécessaire");
  } else {
    log::error(kHostTarget, "moteur arrêté : {}", ended.error().full());
  }
}

}  // namespace ostrel
