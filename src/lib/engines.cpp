#include "src/lib/engines.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <filesystem>
#include <system_error>
#include <utility>

#include "api/api_client.hpp"
#include "api/device_records.hpp"
#include "api/endpoints.hpp"
#include "config/config_paths.hpp"
#include "engine/messages.hpp"
#include "src/lib/status_pipeline.hpp"
#include "support/log.hpp"
#include "text/unicode.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables inlined here
// (operator new and delete of the frame are a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::desktop {

namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& p) { return utf8_lossy(p.native()); }

// stop_engines without the lifecycle lock (held by the caller).
Task<void> stop_engines_locked(AppHandle app) {
  Host& host = app->host;
  std::vector<EngineHandle> handles;
  {
    auto guard = co_await host.engines_lock.lock();
    handles.swap(host.engines);
  }
  {
    std::map<std::string, EngineMsgSender> senders;
    {
      auto lk = host.engine_senders.lock();
      senders.swap(*lk);
    }
  }
  for (auto& h : handles) h.cancel.cancel();
  for (auto& h : handles) {
    if (!h.task) continue;
    Deadline deadline(*app->clock, app->clock->now() + app->engine_stop_timeout);
    std::size_t first = co_await select(0, h.task, deadline);
    if (first == 1 && !h.task.finished()) h.task.abort();
  }
}

}  // namespace

std::chrono::seconds full_pass_interval(const ClientConfig& config) {
  return std::chrono::seconds(static_cast<std::int64_t>(full_pass_period_secs(config)));
}

FolderStatus blocked_folder_status(const SyncFolder& folder, const Error& error) {
  FolderStatus st;
  st.state = SyncState::blocked;
  st.folder = folder.id;
  st.local = path_text(folder.local);
  st.last_error = st.local + " : " + error.full();
  st.pending = 0;
  st.updated_at = 0;
  return st;
}

FolderStatus paused_status() {
  FolderStatus st;
  st.state = SyncState::paused;
  return st;
}

Task<void> stop_engines(AppHandle app) {
  // A start in progress drops its network call (the paused heartbeat).
  CancelToken starts;
  {
    auto lk = app->host.starts.lock();
    starts = std::exchange(*lk, CancelToken());
  }
  starts.cancel();
  auto lifecycle = co_await app->host.lifecycle.lock();
  co_await stop_engines_locked(app);
}

namespace {

// The locked part of start_engines. With a paused configuration it gives the
// client for the paused heartbeat, which the caller sends once the lock is
// released.
Task<std::optional<ApiClient>> start_engines_locked(AppHandle app) {
  Host& host = app->host;
  co_await stop_engines_locked(app);

  std::uint64_t run = 0;
  {
    auto lk = host.folder_status.lock();
    lk->by_folder.clear();
    run = ++lk->run;
  }

  // An erase ordered by the server is unfinished: no engine runs before it
  // completes, and this start tries it again instead.
  if (host.wipe_pending.load()) {
    retry_pending_wipe(app);
    co_return std::nullopt;
  }

  auto loaded = load_config();
  if (!loaded) {
    on_status_change(app, std::nullopt);
    co_return std::nullopt;
  }
  ClientConfig config = std::move(loaded).value();
  if (config.folders.empty() || !config.device_id) {
    on_status_change(app, std::nullopt);
    co_return std::nullopt;
  }

  if (config.paused_since) {
    on_status_change(app, paused_status());
    std::optional<std::string> token;
    if (!config.token.empty()) token = config.token;
    auto client = http_client(config.server, token);
    if (!client) co_return std::nullopt;
    co_return std::move(client).value();
  }

  const auto interval = full_pass_interval(config);
  const bool shared = config.folders.size() >= 2;
  auto statuses = std::make_shared<SharedStatuses>();
  std::vector<EngineHandle> handles;

  for (const SyncFolder& folder : config.folders) {
    auto opened = app->engines.open(config, folder);
    if (!opened) {
      update_folder_status(app, blocked_folder_status(folder, opened.error()));
      continue;
    }
    Engine engine = std::move(opened).value();
    if (shared) app->engines.share_statuses(engine, statuses);

    auto [status_tx, status_rx] = make_watch<FolderStatus>(FolderStatus{});
    (void)ostrel::spawn(app->runtime->io(), engine_status_task(app, std::move(status_rx), run));

    CancelToken token;
    auto [msg_tx, msg_rx] = make_channel<EngineMsg>();
    {
      auto lk = host.engine_senders.lock();
      (*lk)[folder.id] = std::move(msg_tx);
    }
    Task<void> task = app->engines.run(std::move(engine), std::move(status_tx), token, interval, std::move(msg_rx));
    EngineHandle handle;
    handle.folder = folder.id;
    handle.cancel = token;
    handle.task = ostrel::spawn(app->runtime->io(), std::move(task));
    handles.push_back(std::move(handle));
  }

  prune_badge_files(config.folders);

  {
    auto guard = co_await host.engines_lock.lock();
    host.engines.swap(handles);
  }
  // Whatever the list held before (normally nothing) is dropped here; those
  // engines, if any, go on detached.
  co_return std::nullopt;
}

// The heartbeat of a paused configuration, given at most the time of the
// engines' bounded heartbeats; a stop abandons it. Its outcome is dropped.
Task<void> send_paused_heartbeat(AppHandle app, ApiClient client, CancelToken stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  Heartbeat hb;
  hb.state = SyncState::paused;
  hb.pending_count = 0;
  hb.last_sync_ok_at = std::nullopt;
  hb.last_error = std::nullopt;
  hb.client_version = std::string(kClientVersion);
  hb.locked = false;
  auto request = send_heartbeat(client, hb);
  auto limit = sleep_for(*app->clock, kMessageHeartbeatLimit);
  auto stopped = stop.wait();
  auto outcome = co_await (std::move(request) || std::move(limit) || std::move(stopped));
  if (outcome.index() == 0 && !std::get<0>(outcome) && is_refused_session(std::get<0>(outcome).error()))
    on_refused_session(app);
}

}  // namespace

Task<void> start_engines(AppHandle app) {
  Host& host = app->host;
  // Cancelled by any stop_engines that begins from now on.
  const CancelToken stop = host.starts.lock()->child();
  std::optional<ApiClient> paused;
  {
    auto lifecycle = co_await host.lifecycle.lock();
    paused = co_await start_engines_locked(app);
  }
  // Outside the lock: a stop or a quit never waits for this network call.
  if (paused && !stop.cancelled()) co_await send_paused_heartbeat(app, std::move(*paused), stop);
}

Task<void> start_engines_in_lane(AppHandle app) {
  auto lane = co_await app->host.change_lane.lock();
  co_await start_engines(app);
}

bool send_to_engine(const AppHandle& app, const std::string& folder, EngineMsg message) {
  auto lk = app->host.engine_senders.lock();
  auto it = lk->find(folder);
  if (it == lk->end()) {
    if (!folder.empty() || lk->size() != 1) return false;
    it = lk->begin();
  }
  return it->second.send(std::move(message));
}

void prune_badge_files(const std::vector<SyncFolder>& folders) {
  auto dir = config_dir();
  if (!dir) return;
  std::vector<std::string> wanted;
  if (folders.size() < 2) {
    wanted.push_back("badges.json");
  } else {
    for (const auto& f : folders) wanted.push_back("badges-" + f.id + ".json");
  }
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = utf8_lossy(it->path().filename().native());
    const std::string_view prefix = "badges", suffix = ".json";
    if (name.size() < prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    bool keep = false;
    for (const auto& w : wanted) keep = keep || w == name;
    if (keep) continue;
    std::error_code rm;
    if (!it->is_directory(rm)) fs::remove(it->path(), rm);
  }
}

}  // namespace ostrel::desktop
