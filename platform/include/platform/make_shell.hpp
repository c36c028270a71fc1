// Choosing the shell backend at start-up.
//
// make_shell builds the GTK shell when it was built into the program and a
// display is present (DISPLAY or WAYLAND_DISPLAY set), and the in-memory shell
// otherwise. Plugins left empty in the options get the desktop's real ones:
// XDG autostart (with `autostart_args`), the URL-scheme entry and xdg-open;
// the GTK shell adds libnotify and the GTK folder chooser, the in-memory
// shell keeps in-memory notifications and dialogs.
#pragma once

#include <memory>

#include "platform/shell.hpp"

namespace ostrel::shell {

enum class Backend { Gtk, Memory };

// Whether the GTK shell is part of this program.
bool gtk_shell_available();
// The backend make_shell would choose now.
Backend preferred_backend();

Result<std::unique_ptr<App>> make_shell(manifest::Context context, AppOptions options,
                                        std::vector<std::string> autostart_args = {"--background"});
// The same with a chosen backend (Gtk fails when it is not built in).
Result<std::unique_ptr<App>> make_shell(Backend backend, manifest::Context context, AppOptions options,
                                        std::vector<std::string> autostart_args = {"--background"});

}  // namespace ostrel::shell
