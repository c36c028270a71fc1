// The mirror listing: one level of a server folder side by side with the
// matching local folder, each child told what synchronisation will do or has
// done, judged against the synced folder's state file. Read only: no file,
// configuration or state changes, and the running engines are not touched.
//
// Items come folders first, then by lower-cased name (names equal once
// lower-cased keep their byte order). A local folder reached through a link
// below the synced folder's root lists as empty.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/entry.hpp"
#include "config/client_config.hpp"
#include "engine/state.hpp"
#include "src/lib/commands.hpp"

namespace ostrel::desktop {

struct ItemMeta {
  std::int64_t size = 0;
  std::int64_t mtime_ms = 0;
  friend bool operator==(const ItemMeta&, const ItemMeta&) = default;
};

struct MirrorItem {
  std::string name;
  std::string path;
  bool is_dir = false;
  std::optional<ItemMeta> local;
  std::optional<ItemMeta> remote;
  std::string status;  // unsynced, other_folder, excluded, dir, upload, delete_local, download,
                       // delete_remote, pending, synced, conflict
  std::optional<std::string> shared_by;
  std::optional<std::string> rule;
  std::optional<std::string> rule_label;
};

struct MirrorListing {
  std::string path;
  std::string remote_root;
  std::string local_root;
  bool unsynced = false;
  std::vector<MirrorItem> items;
};

std::string mirror_listing_to_json(const MirrorListing& listing);

// One child of the local folder.
struct LocalChild {
  bool is_dir = false;  // a folder, not a link to one
  ItemMeta meta;
};

// The items of one level, sorted, from both sides and the state: `sub` is the
// listed folder's path, `excludes` the cleaned exclusion patterns, `unsynced`
// the cleaned unsynced prefixes. Statuses other_folder are not given here.
std::vector<MirrorItem> mirror_items(const std::string& sub, const std::map<std::string, LocalChild>& local,
                                     const std::map<std::string, Entry>& remote, const State& state,
                                     const std::vector<std::string>& excludes,
                                     const std::vector<std::string>& unsynced);

// Turns each `unsynced` item that is the server folder of another configured
// folder into `other_folder`, naming that folder's local root.
void mark_other_folders(std::vector<MirrorItem>& items, const std::vector<SyncFolder>& folders,
                        const SyncFolder& found);

// The listing of a server path; the error "outside" when no synced folder holds it.
Task<Result<MirrorListing>> mirror_list(AppHandle app, std::string path);

void register_mirror_commands(CommandBodies& bodies);

}  // namespace ostrel::desktop
