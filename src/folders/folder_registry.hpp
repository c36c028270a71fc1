// Where the synced-folder commands join the program: their bodies registered
// with the dispatcher, and the desktop services they use (the recycle bin,
// the folder look) installed on the handle.
#pragma once

#include "src/lib/commands.hpp"
#include "src/lib/host.hpp"

namespace ostrel::desktop {

void register_folder_commands(CommandBodies& bodies);

// This desktop's recycle bin (the freedesktop trash) and folder look (GIO
// metadata icon, GTK bookmark).
void install_folder_services(Desktop& desktop);

}  // namespace ostrel::desktop
