// The menu actions: every command word of the tray menu and of the application
// menu ends in on_menu_event, which acts at once on the UI thread for `open`,
// `settings` and the window part of `update`, and starts a task that nothing
// awaits for the others. Unknown words are ignored.
#pragma once

#include <optional>
#include <string>

#include "src/lib/host.hpp"

namespace ostrel::desktop {

void on_menu_event(const AppHandle& app, const std::string& word);

Task<void> tray_web_task(AppHandle app);
Task<void> tray_browser_task(AppHandle app);
Task<void> tray_help_task(AppHandle app);
Task<void> tray_mirror_task(AppHandle app);
Task<void> tray_update_task(AppHandle app);
Task<void> tray_quit_task(AppHandle app);
// Pauses, or resumes a paused configuration; a failure is notified with its text.
Task<void> pause_toggle_task(AppHandle app);

}  // namespace ostrel::desktop
