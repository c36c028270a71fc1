// The mirror view ("/files/?view=mirror" in the window `web`) and its
// diagnostic probe: with OSTREL_DIAG in the environment, every opening also
// checks, 8 seconds later, that the page reaches mirror_list and drew its
// tables, and writes the outcome into the page's title.
#pragma once

#include <string>

#include "src/lib/commands.hpp"
#include "src/lib/host.hpp"

namespace ostrel::desktop {

inline constexpr const char* kMirrorPage = "/files/?view=mirror";

// The script the probe runs in the page: sets the title
// "diag {outcome} {path} {mirror tables}".
std::string diag_probe_script();

Task<Status> open_mirror_window(AppHandle app);
// 3 seconds after start (OSTREL_OPEN_MIRROR).
Task<void> startup_mirror_task(AppHandle app);
// A later launch with --mirror.
Task<void> mirror_launch_task(AppHandle app);
Task<void> diag_probe_task(AppHandle app);

// open_mirror.
void register_mirror_view_commands(CommandBodies& bodies);

}  // namespace ostrel::desktop
