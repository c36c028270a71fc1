#include "src/lib/services.hpp"

#include "config/client_config.hpp"
#include "config/config_paths.hpp"
#include "src/lib/engines.hpp"
#include "src/lib/host.hpp"
#include "src/lib/status_pipeline.hpp"
#include "src/remember/prefs.hpp"
#include "support/log.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables inlined here
// (operator new and delete of the frame are a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::desktop {

namespace {

Task<void> nothing(AppHandle) { co_return; }

// The menu-event actions the host itself needs: the settings window, a new
// start of the engines, and quitting after the engines stopped.
Task<void> quit_task(AppHandle app) {
  co_await stop_engines(app);
  app->app().exit(0);
}

}  // namespace

Services Services::defaults() {
  Services s;
  s.load_app_prefs = desktop::load_app_prefs;
  s.save_app_prefs = desktop::save_app_prefs;
  s.load_login_prefs = desktop::load_login_prefs;
  // The credential store is put in place with the account subsystem.
  s.load_saved_password = [](const std::string&, const std::string&) -> std::optional<std::string> {
    return std::nullopt;
  };
  s.has_saved_password = [](const std::string&, const std::string&) { return false; };
  s.auto_relogin = [](AppHandle, std::string, std::string, std::string, std::string) -> Task<void> { co_return; };
  // No wipe can be ordered without the account subsystem: the outcome is the
  // one of a check that found nothing to wipe.
  s.remote_wipe_check = [](AppHandle app, ClientConfig) -> Task<void> {
    try_auto_relogin(app);
    co_return;
  };
  s.report_pending_wipe = nothing;
  s.account_loop = nothing;
  s.notices_loop = nothing;
  s.build_app_menu = [](AppHandle) -> Result<std::shared_ptr<shell::Menu>> {
    auto menu = shell::Menu::make({
        shell::MenuEntry::sub("Ostrel", shell::Menu::make({
                                            shell::MenuEntry::of(shell::MenuItem::create("app:settings", "Réglages…", true)),
                                            shell::MenuEntry::separator(),
                                            shell::MenuEntry::of(shell::MenuItem::create("app:quit", "Quitter Ostrel",
                                                                                         true, "CmdOrCtrl+Q")),
                                        })),
    });
    return menu;
  };
  s.on_menu_event = [](AppHandle app, const std::string& id) {
    if (id == "settings") {
      show_main_window(app);
    } else if (id == "quit") {
      spawn_detached(app, quit_task(app));
    } else if (id == "sync") {
      spawn_detached(app, start_engines_in_lane(app));
    }
  };
  s.on_tray_menu_event = [](AppHandle app, const std::string& id) { app->services.on_menu_event(app, id); };
  s.on_tray_icon_event = [](AppHandle app, const shell::TrayIconEvent& e) {
    using K = shell::TrayIconEvent::Kind;
    if (e.button != shell::TrayIconEvent::Button::Left) return;
    if ((e.kind == K::Click && e.state == shell::TrayIconEvent::State::Up) || e.kind == K::DoubleClick)
      show_main_window(app);
  };
  s.tray_animation_task = nothing;
  s.share_path = [](AppHandle, const std::string& path) {
    log::info(kLogTarget, "partage demandé : {}", path);
  };
  s.mirror_launch_task = nothing;
  s.startup_mirror_task = nothing;
  s.register_explorer_verb = [] {};
  s.start_power_watch = [](AppHandle) {};
  s.spawn_update_watcher = [](AppHandle) {};
  return s;
}

}  // namespace ostrel::desktop
