// The folder commands that look a synced folder up: the listing, the mass
// delete answer and the ignored card answered at once on the UI thread; the
// ones that ask the opener (reveal_folder, open_folder, reveal_local) as tasks
// that reply once the opener has answered. And the folder lookup several
// commands share.
#pragma once

#include <optional>
#include <string>

#include "config/client_config.hpp"
#include "src/lib/commands.hpp"

namespace ostrel::desktop {

// The configured folder with that id (none: the empty id), or the only
// configured folder when no id matches; "ce poste n'est pas connecté"
// without a readable configuration, else "dossier synchronisé introuvable".
Result<SyncFolder> find_folder(const std::optional<std::string>& id);

// Opens a synced folder's local root in the file manager (none: the empty id,
// which takes the only folder when exactly one is configured); the command
// open_folder.
Task<Status> open_folder_root(AppHandle app, std::optional<std::string> folder);

// Registers sync_folders, reveal_folder, open_folder, mass_delete,
// show_ignored and reveal_local.
void register_folder_lookup_commands(CommandBodies& bodies);

}  // namespace ostrel::desktop
