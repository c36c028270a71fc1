#include "engine/pass_wrapper.hpp"

#include <sys/stat.h>

#include "api/endpoints.hpp"
#include "engine/engine.hpp"
#include "engine/path_text.hpp"
#include "engine/stop_point.hpp"
#include "engine/engine_log.hpp"
#include "support/log.hpp"

namespace ostrel {

namespace {

// The local root is there and is a folder (links followed, as when it was opened).
bool root_present(const Engine& engine) {
  struct stat st;
  return ::stat(engine.local_root.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

boost::asio::awaitable<Result<bool>> run_pass(Engine& engine, const StatusSender& status_tx,
                                              const SyncPassFn& sync_pass) {
  engine.status.state = SyncState::syncing;
  publish_status(engine, status_tx);

  // A root that vanished while the engine runs (deleted, moved, a disk
  // unplugged) must never look like "every file was deleted here".
  std::optional<Result<PassStats>> outcome;
  if (root_present(engine)) {
    outcome.emplace(co_await sync_pass(engine));
  } else {
    // No pass runs, but the item errors of the last one go as at every pass.
    engine.pass_errors.clear();
    outcome.emplace(Error(missing_folder_message(path_text(engine.local_root))));
  }
  Result<PassStats>& result = *outcome;
  build_issues(engine);
  // Cut short by a stop request: the engine's end reports the stop.
  if (result && result->stopped) co_return false;

  bool again = false;
  if (!result) {
    if (is_refused_session(result.error())) co_return std::move(result).error();
    log::error(kEngineTarget, "passage interrompu : {}", result.error().full());
    engine.status.state = SyncState::blocked;
    engine.status.last_error = result.error().message();
  } else {
    const PassStats& s = *result;
    if (s.up + s.down + s.del_remote + s.del_local + s.conflicts + s.failures != 0) {
      log::info(kEngineTarget, "passage : ↑{} ↓{} ✗serveur {} ✗local {} conflits {} échecs {}", s.up, s.down,
                s.del_remote, s.del_local, s.conflicts, s.failures);
    }
    engine.status.pending = static_cast<std::int64_t>(s.failures);
    if (s.failures != 0) {
      engine.status.state = SyncState::blocked;
      engine.status.last_error = s.last_error;
    } else {
      engine.status.state = SyncState::up_to_date;
      engine.status.last_sync_ok_at = engine.now_secs();
      engine.status.last_error.reset();
    }
    again = s.again;
  }

  // A stop request gives this heartbeat a few seconds more, not the server's leisure.
  auto heartbeat = publish_and_heartbeat(engine, status_tx);
  std::optional<Status> sent;
  if (engine.clock) {
    sent = co_await bounded_after_stop(engine.shutdown, *engine.clock, kStopHeartbeatLimit, std::move(heartbeat));
  } else {
    sent = co_await std::move(heartbeat);
  }
  if (sent && !*sent) co_return std::move(*sent).error();
  co_return again;
}

boost::asio::awaitable<Status> publish_and_heartbeat(Engine& engine, const StatusSender& status_tx) {
  publish_status(engine, status_tx);
  const Heartbeat hb = summarize_status(engine);
  Status sent = co_await send_heartbeat(*engine.api, hb);
  if (sent) co_return Status{};
  if (is_refused_session(sent.error())) co_return sent;
  log::warn(kEngineTarget, "heartbeat non envoyé : {}", sent.error().full());
  co_return Status{};
}

}  // namespace ostrel
