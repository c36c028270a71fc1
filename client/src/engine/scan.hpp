// The local scan of a synced folder and the small local-file helpers.
//
// scan_local walks the synced root under the exclusion rules and returns every
// regular file that takes part in synchronisation, keyed by its relative path,
// with its size and modification time (no content hash). Links, FIFOs, sockets
// and devices are never recorded. What could not be read (a folder that could
// not be listed, a file whose metadata could not be read, a root that is missing
// or unreadable) is reported beside the files, so that the caller never takes an
// unreadable sub-tree for a deleted one; so are the folders on which another
// file system is mounted, held open, for the syncs of everything under the root.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/exclusions.hpp"
#include "engine/path_table.hpp"
#include "engine/safe_fs.hpp"

namespace ostrel {

// A regular file found by the scan; its path is the synced root joined with
// its key, built where a message or an open needs it.
struct LocalFile {
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;  // whole milliseconds since the Unix epoch; 0 before 1970
  friend bool operator==(const LocalFile&, const LocalFile&) = default;

  // The file whose values add packed at tail (for PackedPathTable).
  static LocalFile from_tail(const char* tail);
};

// The scan's files by relative key, in ascending order once finished. Each
// file's size and time are packed behind its path (a few bytes for most
// files, instead of sixteen); lookups give them by value.
class LocalFiles : public PackedPathTable<LocalFile> {
 public:
  LocalFiles() = default;
  // The rows in the order given, finished.
  LocalFiles(std::initializer_list<std::pair<std::string_view, LocalFile>> rows);

  void add(std::string_view path, const LocalFile& file);
};

// A folder below the synced root on another file system than the folder
// holding it (a disk mounted there), held open, so that its file system can be
// synced whatever happens to the names on the way to it.
struct MountedFolder {
  std::string key;  // its relative key
  dev_t dev = 0;    // its file system
  std::shared_ptr<const UniqueFd> folder;
};

// The mounted folder whose file system holds the entry at rel, which is the
// one of the deepest of them at or above rel's folder; none for the root's
// own file system.
const MountedFolder* mount_holding(const std::vector<MountedFolder>& mounts, std::string_view rel);

struct LocalScan {
  LocalFiles files;
  // Relative paths ("" for the scanned root itself) of the folders whose
  // content could not be listed and of the entries whose metadata could not be
  // read. Nothing at or below them may be taken as deleted.
  std::vector<std::string> unreadable;
  // Relative keys of files whose names may hold a local version displaced by
  // an interrupted install (see partial_names.hpp); the pass settles them.
  std::vector<std::string> displaced;
  // Relative keys of the reservations that an interrupted rename left (see
  // is_rename_reservation): the engine's own, never synced; the pass removes them.
  std::vector<std::string> reservations;
  // Relative keys of the files and folders whose name the server would list
  // as leaving the folder (a `\`, a text over 255 bytes): never synced, and
  // nothing is looked for below such a folder.
  std::vector<std::string> refused;
  // Relative keys of the real folders found below the root, as
  // scan_local_folders gives them.
  std::set<std::string> folders;
  // The folders found on another file system than their parent's, by key.
  std::vector<MountedFolder> mounts;
};

// Blocking: walks root (not following links below it) under the rules.
LocalScan scan_local(const std::filesystem::path& root, const ExclusionRules& rules);

// Blocking: the relative keys of the real folders below root, found as
// scan_local finds them (links never followed, the rules' exclusions applied);
// a folder that could not be listed is kept, what lies below it is not known.
std::set<std::string> scan_local_folders(const std::filesystem::path& root, const ExclusionRules& rules);

// The entry's path relative to root, segments joined with `/`; none when the
// entry does not lie under root. A `\` in a name is kept: on this platform it
// is an ordinary character.
std::optional<std::string> relative_path(const std::filesystem::path& root,
                                         const std::filesystem::path& entry);

// Every `\` replaced by `/` (for texts written with Windows separators).
std::string to_slash_path(std::string_view text);

// Removes the read-only state of a file (it gets its owner's write permission
// back), following links; every failure is ignored.
void clear_readonly(const std::filesystem::path& path);

}  // namespace ostrel
