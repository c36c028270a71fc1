#include "src/lib/subsystems.hpp"

// Synced folders, exclusions, conflicts and the mirror listing.
#include "src/folders/folder_registry.hpp"

// Account, session, devices, notices and the remembered password.
#include "src/account/account_subsystem.hpp"

// Tray, menus, windows and desktop integration.
#include "src/desktop/desktop_registry.hpp"
#include "src/power/power_watch.hpp"

// Updates.
#include "src/updates/updates.hpp"

namespace ostrel::desktop {

void install_subsystems(Desktop& desktop, CommandBodies& bodies) {
  // Synced folders, exclusions, conflicts and the mirror listing.
  register_folder_commands(bodies);
  install_folder_services(desktop);

  // Account, session, devices, notices and the remembered password.
  install_account(desktop, bodies);

  // Tray, menus, windows and desktop integration.
  register_desktop_commands(bodies);
  install_desktop_services(desktop);
  desktop.services.start_power_watch = [](AppHandle app) { start_power_watch(app, system_power_layers()); };

  // Updates.
  register_update_commands(bodies);
  desktop.services.spawn_update_watcher = spawn_update_watcher;
}

}  // namespace ostrel::desktop
