// The program's start: logging, the shell with its services and handlers, the
// shared Host, the application context, the application and its event loop.
//
// run returns the process's exit status: 0 after `quit` (or SIGTERM / SIGINT,
// which do what `quit` does: stop the engines, then end the loop), 101 after
// a fatal error of the start. Without a display the in-memory shell runs and
// the tray's status line is written to the log as it changes.
#pragma once

#include "src/lib/commands.hpp"
#include "src/lib/host.hpp"

namespace ostrel::desktop {

int run(int argc, char** argv);

// The window-event handler of every window: a close request hides the window.
void hide_on_close(shell::App& app, shell::WindowEvent& event);
// The application menu's handler: ids "app:{id}" go to the menu actions as {id}.
void on_app_menu_event(const AppHandle& app, const std::string& id);

// The handlers run gives the shell, for a handle and its command bodies.
shell::AppHandlers host_handlers(const AppHandle& app, std::shared_ptr<const CommandBodies> bodies);

}  // namespace ostrel::desktop
