// What the host changes in a folder's state file while no engine runs for it.
//
// A sub-path that stops being synced there is forgotten before its local copy
// is moved away. The engine forgets an unsynced sub-path in its next pass;
// until then its state still holds the base versions of the files there. Were
// the sub-path synced again before such a pass ran, the copy moved away would
// look deleted here and its files would be deleted on the server. So the
// host, with the engines stopped and the sub-path saved as unsynced, has the
// state file forget it first.
//
// A folder paired again finds the state its earlier pairing left, which still
// knows what the user removed while the folder was not synced; that state is
// marked as such (State::earlier_pairing) before the folder is saved, so that
// no pass, before or after a restart, takes those absences for deletions.
//
// Before a change of names that may leave a conflict's original missing for
// a while, the conflict's pair is made to stand in the state.
// Blocking.
#pragma once

#include <string_view>

#include "config/client_config.hpp"

namespace ostrel::desktop {

// Whether `path` is `sub_path` or lies below it (whole `/` segments).
bool at_or_below(std::string_view path, std::string_view sub_path);

// The folder's state file without the files, folders and conflict pairs at or
// below sub_path; a missing state file (or root) has nothing to forget. The
// error: the state file could not be saved.
Status forget_in_state(const ClientConfig& config, const SyncFolder& folder, std::string_view sub_path);

// The folder's state file, when there is one that knows any file or folder,
// marked as left by an earlier pairing, on the disk when it returns. The
// error: it could not be saved.
Status mark_earlier_pairing(const ClientConfig& config, const SyncFolder& folder);

// The pair copy -> original standing in the folder's state file, on the disk
// when it returns, whenever the state knows the original (an engine never
// deletes on the server the missing original of a pair that stands). Nothing
// is written when it stands already or the state does not know the original.
// The error: it could not be saved.
Status keep_pair_in_state(const ClientConfig& config, const SyncFolder& folder, const std::string& copy,
                          const std::string& original);

}  // namespace ostrel::desktop
