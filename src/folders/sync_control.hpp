// Synchronisation as a whole: pause (engines stopped, the pause time kept in
// client.json, which survives a restart), resume, and sync now (a pass at
// once in every running engine, or a new start of the engines when none
// accepted the message).
//
// Each holds the host's change lane for its whole body; sync now takes it
// only to start the engines.
//
// A pause keeps the first pause time when repeated. A failed save leaves
// the engines as the command left them: stopped after pause, running as
// before after resume.
#pragma once

#include "src/lib/commands.hpp"
#include "src/lib/view.hpp"

namespace ostrel::desktop {

Task<Result<ViewSnapshot>> pause_sync(AppHandle app);
Task<Result<ViewSnapshot>> resume_sync(AppHandle app);
// Resumes a paused configuration, pauses any other: the menu's pause item.
Task<Result<ViewSnapshot>> toggle_pause(AppHandle app);
Task<void> sync_now(AppHandle app);

// Registers pause, resume and sync_now.
void register_sync_control_commands(CommandBodies& bodies);

}  // namespace ostrel::desktop
