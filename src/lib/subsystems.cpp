#include "src/lib/subsystems.hpp"

// Synced folders, exclusions, conflicts and the mirror listing.
#include "src/folders/folder_registry.hpp"

// Account, session, devices, notices and the remembered password.

// Tray, menus, windows and desktop integration.

// Updates.

namespace ostrel::desktop {

void install_subsystems([[maybe_unused]] Desktop& desktop, [[maybe_unused]] CommandBodies& bodies) {
  // Synced folders, exclusions, conflicts and the mirror listing.
  register_folder_commands(bodies);
  install_folder_services(desktop);

  // Account, session, devices, notices and the remembered password.

  // Tray, menus, windows and desktop integration.

  // Updates.
}

}  // namespace ostrel::desktop
