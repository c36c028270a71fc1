/*
 * Connects the desktop part to the host: one function adds command bodies, the other fills service
 * slots with this part's functions, which then run when a slot is called.
 */
#include "src/desktop/desktop_registry.hpp"

#include "src/desktop/app_menu.hpp"
#include "src/desktop/file_manager_actions.hpp"
#include "src/desktop/menu_actions.hpp"
#include "src/desktop/mirror_view.hpp"
#include "src/desktop/openers.hpp"
#include "src/desktop/share.hpp"
#include "src/desktop/tray.hpp"
#include "src/desktop/web_window.hpp"

namespace ostrel::desktop {

void register_desktop_commands(CommandBodies& bodies) {
  register_opener_commands(bodies);
  register_mirror_view_commands(bodies);
  guard_web_window_commands(bodies);
}

void install_desktop_services(Desktop& desktop) {
  // A reference, so the assignments below reach the host's own table; a copy would be lost on
  // return.
  Services& s = desktop.services;
  s.build_app_menu = [](AppHandle app) { return build_app_menu(app); };
  // Inside the lambda the name means the free function, not the slot being filled, so the call
  // does not come back to itself.
  s.on_menu_event = [](AppHandle app, const std::string& word) { on_menu_event(app, word); };
  s.on_tray_menu_event = [](AppHandle app, const std::string& id) { on_tray_menu_event(app, id); };
  s.on_tray_icon_event = [](AppHandle app, const shell::TrayIconEvent& e) { on_tray_icon_event(app, e); };
  s.tray_animation_task = tray_animation_task;
  s.mirror_launch_task = mirror_launch_task;
  s.startup_mirror_task = startup_mirror_task;
  s.share_path = [](AppHandle app, const std::string& path) { share_path(app, path); };
  s.register_explorer_verb = register_file_manager_actions;
}

}  // namespace ostrel::desktop
