// The two synchronous commands of the settings page that change preferences:
// `set_app_prefs` (body apply_app_prefs) and `set_autostart` (body
// toggle_autostart), both answering with the view snapshot.
#pragma once

#include <optional>
#include <string>

#include "src/lib/commands.hpp"
#include "src/lib/host.hpp"

namespace ostrel::desktop {

// Saves app.json (a theme other than "dark", "light" or "system", compared
// byte for byte, keeps the stored one), refreshes the view, shows the main
// window when `show_in_dock` is true, and returns the snapshot's JSON.
std::string apply_app_prefs(const AppHandle& app, bool show_in_dock, bool notifications, bool auto_update,
                            const std::optional<std::string>& theme);

// Switches the autostart entry on or off; the facility's own error text on
// failure, else the snapshot's JSON. No `view` is emitted.
Result<std::string> toggle_autostart(const AppHandle& app, bool enabled);

void register_preference_commands(CommandBodies& bodies);

}  // namespace ostrel::desktop
