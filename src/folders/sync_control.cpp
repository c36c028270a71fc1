#include "src/folders/sync_control.hpp"

#include "config/client_config.hpp"
#include "src/folders/folder_replies.hpp"
#include "src/lib/engines.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables inlined here
// (operator new and delete of the frame are a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::desktop {

namespace {

// The bodies of pause and resume, run in the change lane.
Task<Result<ViewSnapshot>> pause_in_lane(AppHandle app) {
  co_await stop_engines(app);
  auto paused = set_paused(true, app->clock->wall_secs());
  if (!paused) co_return Error(paused.error().message());
  co_await start_engines(app);
  co_return build_snapshot(app);
}

Task<Result<ViewSnapshot>> resume_in_lane(AppHandle app) {
  auto resumed = set_paused(false);
  if (!resumed) co_return Error(resumed.error().message());
  co_await start_engines(app);
  co_return build_snapshot(app);
}

}  // namespace

Task<Result<ViewSnapshot>> pause_sync(AppHandle app) {
  auto lane = co_await app->host.change_lane.lock();
  co_return co_await pause_in_lane(app);
}

Task<Result<ViewSnapshot>> resume_sync(AppHandle app) {
  auto lane = co_await app->host.change_lane.lock();
  co_return co_await resume_in_lane(app);
}

Task<Result<ViewSnapshot>> toggle_pause(AppHandle app) {
  auto lane = co_await app->host.change_lane.lock();
  auto current = load_config();
  if (current && current->paused_since) co_return co_await resume_in_lane(app);
  co_return co_await pause_in_lane(app);
}

Task<void> sync_now(AppHandle app) {
  std::size_t accepted = 0;
  {
    auto senders = app->host.engine_senders.lock();
    for (const auto& [id, sender] : *senders) {
      if (sender.send(EngineMsg::SyncNow{})) ++accepted;
    }
  }
  // None running: stopped by a change in progress, or not started.
  if (accepted == 0) co_await start_engines_in_lane(app);
}

namespace {

Task<Result<std::string>> pause_command(AppHandle app, shell::Invocation) {
  co_return view_reply(co_await pause_sync(app));
}

Task<Result<std::string>> resume_command(AppHandle app, shell::Invocation) {
  co_return view_reply(co_await resume_sync(app));
}

Task<Result<std::string>> sync_now_command(AppHandle app, shell::Invocation) {
  co_await sync_now(app);
  co_return std::string("null");
}

}  // namespace

void register_sync_control_commands(CommandBodies& bodies) {
  register_async_command(bodies, "pause", pause_command);
  register_async_command(bodies, "resume", resume_command);
  register_async_command(bodies, "sync_now", sync_now_command);
}

}  // namespace ostrel::desktop
