// Server sub-folders left out of one synced folder (its `unsynced` list), and
// the lookup of the synced folder that holds a server path.
//
// set_synced(path, false) refuses while files of the sub-folder are waiting
// for upload, then stops the engines, lists the sub-path in `unsynced`, moves
// the local copy to the recycle bin (only once saved, and once the folder's
// state has forgotten it) and restarts them.
// set_synced(path, true) takes the sub-path and everything below it out of
// the list, except entries that are the server folder of another configured
// folder (resuming them here would sync that sub-tree twice), and restarts
// the engines once saved. Both hold the host's change lane for their whole
// body. Either way a folder removed from client.json since
// the command began fails it with "dossier synchronisé introuvable": nothing
// is saved, nothing moved.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/client_config.hpp"
#include "src/lib/commands.hpp"

namespace ostrel::desktop {

// The configured folder whose server folder holds `path` most closely (the
// longest server root; on a tie the later folder), with the path below it
// ("" for the root itself). None when no folder holds it, when the rest has
// an empty, "." or ".." segment or a segment with "\" or ":", or when the
// path holds a NUL.
std::optional<std::pair<SyncFolder, std::string>> find_folder_for_remote(const std::vector<SyncFolder>& folders,
                                                                         std::string_view path);

// The `unsynced` list once `rest` is resumed in `folder`: entries equal to
// it or below it go, unless they are another folder's server root.
std::vector<std::string> unsynced_after_resume(const std::vector<SyncFolder>& folders, const SyncFolder& folder,
                                               std::string_view rest);

// The refusal for files not yet uploaded (count, first five named).
std::string pending_refusal(const std::vector<std::string>& pending);

// The reply text of set_synced, or its error.
Task<Result<std::string>> set_synced(AppHandle app, std::string path, bool synced);

void register_selective_sync_commands(CommandBodies& bodies);

}  // namespace ostrel::desktop
