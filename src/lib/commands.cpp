#include "src/lib/commands.hpp"

#include <stdexcept>

#include "config/folders.hpp"
#include "src/lib/view.hpp"
#include "support/log.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables inlined here
// (operator new and delete of the frame are a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::desktop {

namespace {
constexpr CommandMode S = CommandMode::Sync;
constexpr CommandMode A = CommandMode::Async;
}  // namespace

const std::vector<CommandInfo>& command_table() {
  static const std::vector<CommandInfo> table = {
      {"get_view", S},        {"set_theme", S},       {"default_device", S},  {"set_autostart", S},
      {"set_app_prefs", S},   {"update_state", S},    {"home_dir", S},        {"sync_folders", S},
      {"reveal_folder", A},   {"open_folder", A},     {"compare_conflict", A}, {"mass_delete", S},
      {"show_ignored", S},    {"reveal_local", A},    {"add_folder", A},      {"setup_folder", A},
      {"remove_folder", A},   {"pause", A},           {"resume", A},          {"sync_now", A},
      {"set_excludes", A},    {"add_exclude", A},     {"remove_exclude", A},  {"set_synced", A},
      {"mirror_list", A},     {"resolve_conflict", A}, {"pick_folder", A},    {"server_dirs", A},
      {"local_stats", A},     {"server_stats", A},    {"login", A},           {"logout", A},
      {"answer_device", A},   {"get_server_info", A}, {"get_permissions", A}, {"open_permission", A},
      {"open_web", A},        {"open_admin", A},      {"open_browser", A},    {"open_mirror", A},
      {"open_remote", A},     {"update_check", A},    {"update_download", A}, {"update_install", A},
      {"check_update", A},    {"install_update", A},
  };
  return table;
}

std::optional<CommandMode> command_mode(std::string_view name) {
  if (name.size() < 5 || name.size() > 16) return std::nullopt;
  for (const auto& c : command_table()) {
    if (c.name == name) return c.mode;
  }
  return std::nullopt;
}

void register_sync_command(CommandBodies& bodies, std::string_view name, SyncCommand body) {
  if (command_mode(name) != S) throw std::logic_error("not a synchronous command: " + std::string(name));
  bodies.sync[std::string(name)] = std::move(body);
}

void register_async_command(CommandBodies& bodies, std::string_view name, AsyncCommand body) {
  if (command_mode(name) != A) throw std::logic_error("not an asynchronous command: " + std::string(name));
  bodies.async[std::string(name)] = std::move(body);
}

namespace {

void reply(const shell::Invocation& inv, Result<std::string> result) {
  if (result) {
    inv.resolve(std::move(result).value());
  } else {
    inv.reject(result.error().message());
  }
}

// The commands whose bodies hold the host's change lane: each takes its place
// in that lane as it arrives, on the UI thread, so that two clicks are applied
// in the order they were made (an uncheck at once undone stays undone), not in
// the order their tasks happen to reach the lane. The update installation is
// not among them: it waits for a running sync before it takes the lane.
bool takes_change_lane(std::string_view name) {
  static constexpr std::string_view names[] = {"add_folder",    "setup_folder",   "remove_folder", "set_synced",
                                               "set_excludes",  "add_exclude",    "remove_exclude", "resolve_conflict",
                                               "pause",         "resume",         "login",          "logout"};
  for (auto n : names) {
    if (n == name) return true;
  }
  return false;
}

Task<void> run_async_command(AppHandle app, AsyncCommand body, shell::Invocation inv,
                             std::optional<AsyncMutex::Reservation> place) {
  Result<std::string> result = Error("");
  // The body's own lock of the lane is then a no-op: this task holds it.
  AsyncMutex::Guard lane;
  try {
    if (place) lane = co_await place->wait();
    auto task = body(app, inv);
    result = co_await std::move(task);
  } catch (const std::exception& e) {
    // The body failed as a programming error would: the page still gets an answer.
    log::error(kLogTarget, "commande {} : {}", inv.command(), e.what());
    result = Error(e.what());
  }
  reply(inv, std::move(result));
}

}  // namespace

bool invoke_handler(const AppHandle& app, const CommandBodies& bodies, shell::Invocation invocation) {
  auto mode = command_mode(invocation.command());
  if (!mode) return false;
  if (*mode == S) {
    auto it = bodies.sync.find(invocation.command());
    if (it == bodies.sync.end()) return false;
    reply(invocation, it->second(app, invocation));
    return true;
  }
  auto it = bodies.async.find(invocation.command());
  if (it == bodies.async.end()) return false;
  std::optional<AsyncMutex::Reservation> place;
  if (takes_change_lane(invocation.command())) place = app->host.change_lane.reserve();
  spawn_detached(app, run_async_command(app, it->second, std::move(invocation), std::move(place)));
  return true;
}

void register_host_commands(CommandBodies& bodies) {
  register_sync_command(bodies, "get_view", [](const AppHandle& app, const shell::Invocation&) -> Result<std::string> {
    return view_to_json(build_snapshot(app));
  });
  register_sync_command(bodies, "set_theme",
                        [](const AppHandle& app, const shell::Invocation& inv) -> Result<std::string> {
                          auto theme = inv.text("theme");
                          if (!theme) return std::move(theme).error();
                          apply_theme(app, *theme);
                          return std::string("null");
                        });
  register_sync_command(bodies, "default_device", [](const AppHandle&, const shell::Invocation&) -> Result<std::string> {
    return shell::json_string(read_device_name());
  });
}

}  // namespace ostrel::desktop
