#include "src/desktop/menu_actions.hpp"

#include "config/client_config.hpp"
#include "src/desktop/mirror_view.hpp"
#include "src/desktop/openers.hpp"
#include "src/desktop/web_window.hpp"
#include "src/folders/folder_lookup.hpp"
#include "src/folders/sync_control.hpp"
#include "src/lib/engines.hpp"
#include "src/lib/status_pipeline.hpp"
#include "src/lib/view.hpp"
#include "src/updates/update_state.hpp"
#include "src/updates/updates.hpp"
#include "text/unicode.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables (a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::desktop {

namespace {

constexpr const char* kTitle = "Ostrel";

}  // namespace

void on_menu_event(const AppHandle& app, const std::string& word) {
  if (word == "web") {
    spawn_detached(app, tray_web_task(app));
  } else if (word == "browser") {
    spawn_detached(app, tray_browser_task(app));
  } else if (word == "help") {
    spawn_detached(app, tray_help_task(app));
  } else if (word == "mirror") {
    spawn_detached(app, tray_mirror_task(app));
  } else if (word == "open") {
    // The opener answers later: the menu's thread never waits for it.
    if (auto found = find_folder(std::nullopt)) app->app().opener().open_path_then(utf8_lossy(found->local.native()), {});
  } else if (word == "sync") {
    spawn_detached(app, start_engines_in_lane(app));
  } else if (word == "pause") {
    spawn_detached(app, pause_toggle_task(app));
  } else if (word == "settings") {
    show_main_window(app);
  } else if (word == "update") {
    show_main_window(app);
    spawn_detached(app, tray_update_task(app));
  } else if (word == "quit") {
    spawn_detached(app, tray_quit_task(app));
  }
}

Task<void> tray_web_task(AppHandle app) {
  Status opened = co_await open_web_window(app, "/files/");
  if (!opened) notify_user(app, kTitle, "Impossible d'ouvrir Ostrel : " + opened.error().message());
}

Task<void> tray_browser_task(AppHandle app) {
  Status opened = co_await open_in_browser(app);
  if (!opened) notify_user(app, kTitle, "Impossible d'ouvrir le navigateur : " + opened.error().message());
}

Task<void> tray_help_task(AppHandle app) { (void)co_await open_in_browser(app); }

Task<void> tray_mirror_task(AppHandle app) { (void)co_await open_mirror_window(app); }

// After the settings window was shown: a check only at the first use, while
// the phase is still "idle"; later the window's update bar offers the next step.
Task<void> tray_update_task(AppHandle app) {
  if (update_state_snapshot().phase == "idle") co_await check_for_update(app);
}

Task<void> tray_quit_task(AppHandle app) {
  co_await stop_engines(app);
  app->app().exit(0);
}

// The same pause and resume operations as the commands.
Task<void> pause_toggle_task(AppHandle app) {
  Result<ViewSnapshot> done = co_await toggle_pause(app);
  if (!done) notify_user(app, kTitle, done.error().message());
}

}  // namespace ostrel::desktop
