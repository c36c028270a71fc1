// The mirror listing: one level of a server folder side by side with the
// matching local folder, each child told what synchronisation will do or has
// done, judged against the synced folder's state file. Read only: no file,
// configuration or state changes, and the running engines are not touched.
//
// Items come folders first, then by lower-cased name (names equal once
// lower-cased keep their byte order). A local folder reached through a link
// below the synced folder's root lists as empty.
//
// The server's listing is read as it arrives: each entry is kept only as the
// few fields its item shows (its name moved, not copied), and the reply is
// written once into a buffer of its exact size. A level of n children holds n
// small items, then those and the reply. Every text is taken as valid UTF-8,
// as the server's strict reader and the local listing (made lossless) give
// them, and written as it is.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/entry.hpp"
#include "config/client_config.hpp"
#include "engine/exclusions.hpp"
#include "engine/state.hpp"
#include "src/lib/commands.hpp"

namespace ostrel::desktop {

struct ItemMeta {
  std::int64_t size = 0;
  std::int64_t mtime_ms = 0;
  friend bool operator==(const ItemMeta&, const ItemMeta&) = default;
};

// One child of the local folder.
struct LocalChild {
  bool is_dir = false;  // a folder, not a link to one
  ItemMeta meta;
};

// What the reply says of the listed level itself.
struct MirrorHeader {
  std::string path;  // the listed folder, below the synced folder's server path
  std::string remote_root;
  std::string local_root;
  bool unsynced = false;
};

// The items of one level while they are gathered: the local children first,
// then the server's entries one by one as the listing arrives, then finish(),
// the other synced folders, and the reply.
class MirrorLevel {
 public:
  // `sub` is the listed folder's path, `excludes` the cleaned exclusion
  // patterns, `unsynced` the cleaned unsynced prefixes. `state` must outlive
  // the level.
  MirrorLevel(std::string sub, std::map<std::string, LocalChild> local, const State& state,
              std::vector<std::string> excludes, std::vector<std::string> unsynced);

  // The server's next entry: its name and sharer are moved out of it. A name
  // the server lists again replaces its earlier entry.
  void add_remote(Entry& entry);
  // The server's listing is whole: adds the local children it does not have.
  void finish();
  // Turns each `unsynced` item that is the server folder of another configured
  // folder into `other_folder`, naming that folder's local root.
  void mark_other_folders(const std::vector<SyncFolder>& folders, const SyncFolder& found);
  // The reply, items sorted: {"path", "remote_root", "local_root", "unsynced",
  // "items": [{"name", "path", "is_dir", "local", "remote", "status",
  // "shared_by", "rule", "rule_label"}...]}. Spends the level.
  std::string reply(const MirrorHeader& header) &&;

 private:
  enum class ItemStatus : std::uint8_t {
    unsynced, other_folder, excluded, dir, upload, delete_local, download, delete_remote, pending, synced, conflict
  };
  static const char* status_text(ItemStatus s);

  struct Item {
    std::string name;
    std::string folded;  // the lower-cased name, when it differs from the name
    ItemMeta local, remote;
    std::uint32_t seq = 0;     // the order of the server's listing (local children after it)
    std::int32_t detail = -1;  // index in details_: the rule and its label
    std::uint32_t sharer = 0;  // 1 + index in sharers_; 0 for none
    ItemStatus status = ItemStatus::pending;
    bool is_dir = false, has_local = false, has_remote = false;
  };
  // What an excluded or other_folder item names: the rule and its label.
  struct Detail {
    std::optional<std::string> rule;
    std::string label;
  };

  // A local child and whether the server lists it too.
  struct LocalSide {
    LocalChild child;
    bool listed = false;
  };

  void judge(Item& item, const Entry* remote);
  const std::string& path_of(const std::string& name);
  void drop_repeated_names();
  template <class Out>
  void write(Out& out, const MirrorHeader& header);

  std::string sub_;
  std::unordered_map<std::string, LocalSide> local_;
  const State& state_;
  std::unique_ptr<const ExclusionRules> rules_;  // the exclusion patterns alone; the matcher holds it
  ExclusionMatcher excluded_;
  std::vector<std::string> unsynced_;
  std::vector<Item> items_;
  std::vector<Detail> details_;
  std::vector<std::int32_t> pattern_details_;  // per pattern of rules_: its index in details_, or -1
  std::map<std::string, std::uint32_t> sharer_ids_;
  std::vector<const std::string*> sharers_;  // the keys of sharer_ids_, by id
  std::string path_;                          // path_of's buffer
};

// The reply of the mirror_list command: the listing of a server path; the
// error "outside" when no synced folder holds it.
Task<Result<std::string>> mirror_list_reply(AppHandle app, std::string path);

void register_mirror_commands(CommandBodies& bodies);

}  // namespace ostrel::desktop
