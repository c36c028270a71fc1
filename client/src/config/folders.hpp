// Questions asked of the configuration's folder list: a folder by id, whether a
// new folder would overlap a synced one (here or on the server), which folders
// contain a server path; and the computer's name offered as the device name.
//
// Server paths are compared after every '/' at both ends is trimmed, by bytes
// (letter case counts). Nothing here changes the configuration.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/client_config.hpp"
#include "support/error.hpp"

namespace ostrel {

// The first folder whose id equals `id` exactly, or null.
const SyncFolder* folder_by_id(const std::vector<SyncFolder>& folders, std::string_view id);
SyncFolder* folder_by_id(std::vector<SyncFolder>& folders, std::string_view id);

// Success, or a refusal with the French sentence naming the first folder (in
// configuration order) that overlaps the candidate, locally
// ("ce dossier chevauche « {local} », déjà synchronisé") or on the server
// ("sur le serveur, ce dossier chevauche {« remote » | tout votre espace}, déjà
// synchronisé sur cet ordinateur"). Local paths are canonicalised when they
// exist and compared by whole components.
Status check_folder_overlap(const std::vector<SyncFolder>& folders, const std::filesystem::path& local,
                            std::string_view remote);

// (folder id, sub-path) of one containment answer.
using RemoteContainment = std::pair<std::string, std::string>;

// The folders whose server folder strictly contains `remote`, in order, with
// the rest of the path below their server folder.
std::vector<RemoteContainment> folders_containing_remote(const std::vector<SyncFolder>& folders,
                                                         std::string_view remote);

// The one-folder step of folders_containing_remote; `trimmed` is already
// trimmed of its '/'.
std::optional<RemoteContainment> remote_relative_to(std::string_view trimmed, const SyncFolder& folder);

// A local path's components, for comparing folders: a leading "/" as its own
// component, then the names; empty and "." components do not count. The
// views point into `path`.
std::vector<std::string_view> path_components(const std::string& path);

// Whether `prefix` is the first components of `path` (or all of them).
bool components_start(const std::vector<std::string_view>& prefix, const std::vector<std::string_view>& path);

// The computer's host name, without its domain (cut at the first '.'), invalid
// sequences as U+FFFD; "poste" when the system gives none.
std::string read_device_name();

}  // namespace ostrel
