// Where the tray, menus, windows and openers join the program: their command
// bodies, the guard of the web window's commands, and their services over the
// host's defaults.
#pragma once

#include "src/lib/commands.hpp"
#include "src/lib/host.hpp"

namespace ostrel::desktop {

// open_remote, open_admin, open_web, open_browser, open_mirror; then the
// current-server guard over the eight commands of the window `web` (call it
// after every subsystem before it has registered its bodies).
void register_desktop_commands(CommandBodies& bodies);

// The application menu, the menu actions, the tray handlers and animation, the mirror tasks,
// sharing and the file managers' share entry.
void install_desktop_services(Desktop& desktop);

}  // namespace ostrel::desktop
