/*
 * Turns the settings page's two calls into work on the stored preferences and the autostart entry.
 * Each registered lambda unpacks the invocation's arguments, returns the first failing one's error
 * before anything has changed, and hands the values to its body function. Both bodies build their
 * snapshot last, so a successful reply shows the state after the change.
 */
#include "src/remember/preference_commands.hpp"

#include "src/lib/view.hpp"

namespace ostrel::desktop {

std::string apply_app_prefs(const AppHandle& app, bool show_in_dock, bool notifications, bool auto_update,
                            const std::optional<std::string>& theme) {
  // 1. The theme: one of the three words exactly, else the stored one.
  std::string chosen;
  if (theme && (*theme == "dark" || *theme == "light" || *theme == "system")) {
    chosen = *theme;
  } else {
    // Has to be read before the save below overwrites it. An absent theme lands here, and so does
    // "Dark", since the comparison is exact.
    chosen = app->services.load_app_prefs().theme;
  }
  // 2. Save.
  app->services.save_app_prefs(AppPrefs{show_in_dock, notifications, auto_update, chosen});
  // 3. Theme applied, view emitted.
  refresh_view(app);
  // 4. The dock preference's only effect here.
  if (show_in_dock) show_main_window(app);
  // 5. Reply.
  return view_to_json(build_snapshot(app));
}

Result<std::string> toggle_autostart(const AppHandle& app, bool enabled) {
  shell::Autostart& autostart = app->app().autostart();
  Status s = enabled ? autostart.enable() : autostart.disable();
  // No snapshot is built after a failure; the caller gets the message text alone, wrapped in a new
  // Error.
  if (!s) return Error(s.error().message());
  return view_to_json(build_snapshot(app));
}

void register_preference_commands(CommandBodies& bodies) {
  register_sync_command(bodies, "set_app_prefs",
                        [](const AppHandle& app, const shell::Invocation& inv) -> Result<std::string> {
                          auto dock = inv.boolean("showInDock");
                          if (!dock) return std::move(dock).error();
                          auto notifications = inv.boolean("notifications");
                          if (!notifications) return std::move(notifications).error();
                          auto update = inv.boolean("autoUpdate");
                          if (!update) return std::move(update).error();
                          // Two layers: the outer result carries a failure, the inner optional may
                          // be empty, in which case apply_app_prefs keeps the stored theme.
                          auto theme = inv.optional_text("theme");
                          if (!theme) return std::move(theme).error();
                          return apply_app_prefs(app, *dock, *notifications, *update, *theme);
                        });
  register_sync_command(bodies, "set_autostart",
                        [](const AppHandle& app, const shell::Invocation& inv) -> Result<std::string> {
                          auto enabled = inv.boolean("enabled");
                          if (!enabled) return std::move(enabled).error();
                          return toggle_autostart(app, *enabled);
                        });
}

}  // namespace ostrel::desktop
