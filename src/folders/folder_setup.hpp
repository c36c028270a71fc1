// Adding and removing synced folders: `add_sync_folder` (the whole adding,
// behind the commands add_folder and setup_folder) and remove_folder.
//
// Adding refuses a NUL in either path, checks the chosen path against the guards (folder_guards.hpp),
// creates the local folder, checks it again once its links are resolved,
// refuses an overlap with a configured folder and, while a configured folder
// whose server folder contains the new one still holds files of that
// sub-folder not yet uploaded, refuses with their count. Then it creates the
// server folder when asked, marks a state file that an earlier pairing of the
// folder left as such (unsynced_state.hpp; one that cannot be marked fails
// the adding before anything stops), stops the engines, takes the sub-folder out of
// the containing folders (their `unsynced`), appends the new folder to
// client.json, moves those folders' old local copies to the recycle bin (only
// once the configuration is saved and those folders' states have forgotten
// them), restarts the engines and starts the
// folder decoration when asked. What was created before a failure (the local
// folder, the server folder) stays; a failed save leaves the engines stopped.
// The whole adding, and the whole removal, hold the host's change lane, so
// no other command changes the configuration, the engines or the files
// between a check and what is done on it. client.json is still changed under
// the configuration lock, from a fresh load, on which the overlap and the
// containing folders are checked again: a change saved by anything else
// fails the adding with nothing saved, and only copies of folders that the
// saved configuration holds are moved. A server that does not answer the
// creation of the server folder within kLaneServerLimit fails the adding as
// a refusal does.
#pragma once

#include <optional>
#include <string>

#include "src/lib/commands.hpp"
#include "src/lib/view.hpp"

namespace ostrel::desktop {

Task<Result<ViewSnapshot>> add_sync_folder(AppHandle app, std::string local, bool make_ostrel, std::string remote,
                                           bool create_remote);

// setup_folder: an "Ostrel" folder in `parent` (none: the home folder, else
// "."), synced with the whole server space.
Task<Result<ViewSnapshot>> setup_folder(AppHandle app, std::optional<std::string> parent);

// remove_folder: every configured folder with that id leaves client.json;
// nothing is deleted anywhere.
Task<Result<ViewSnapshot>> remove_folder(AppHandle app, std::string id);

// Registers add_folder, setup_folder and remove_folder.
void register_folder_setup_commands(CommandBodies& bodies);

}  // namespace ostrel::desktop
