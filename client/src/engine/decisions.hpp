// The pure rules of the sync pass: the decision for one file from its three
// versions, the name of a conflict copy, the mass-delete guard, the positions at
// which the state is saved, the paths a server listing may hold, and the memory
// of transfers that keep failing the same way.
//
// Nothing here touches the file system or the network; the sync pass applies
// these rules and carries out what they decide.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

// What the file phase does for one path whose local and server versions differ
// (the rows of the decision table, first match wins).
enum class FileAction {
  download,       // 1: local unchanged, server changed and present
  delete_local,   // 2: local unchanged, server gone: the local file goes to the trash
  restore,        // 3, 4: local gone; the server's file is taken again (no scan record)
  held,           // 5: local gone, server unchanged, the mass-delete guard holds
  delete_remote,  // 6: local gone, server unchanged
  refuse,         // 7: local changed under a read-only share
  upload,         // 8: local changed, server unchanged or gone
  conflict,       // 9: both changed
  nothing,        // 4 without a server entry
  server_only,    // 3', before 3-6: local gone, and its absence is no deletion made here (see
                  // FileVersions::absence_kept): the base goes, the server's file comes as a new one
};

const char* to_string(FileAction a);

struct FileVersions {
  std::optional<std::string> local;   // L
  std::optional<std::string> remote;  // R (a server file without hash counts as absent)
  std::optional<std::string> base;    // B
  bool remote_entry = false;          // the listing holds an entry at this path (with or without hash)
  bool read_only = false;             // at or under a read-only share
  bool read_only_restore = false;     // read_only and not itself a share's name
  bool hold = false;                  // the mass-delete guard holds in this pass
  // The local file's absence is kept from the server: the state was left by
  // an earlier pairing of the folder (the file went while it was not synced),
  // or the path is the original of a conflict pair not answered yet (a
  // "mine" that could not finish may have left its name empty).
  bool absence_kept = false;
};

// The action for versions with L != R.
FileAction decide(const FileVersions& v);

// The device name as it may stand in a file name: no `/`, `\`, NUL or other
// control character (each becomes `-`), no "..", never empty ("poste").
std::string sanitize_device_name(std::string_view device_name);

// The conflict copy of rel: "{stem} (conflit – {device} – {date}){ext}" in rel's
// folder, with en dashes; the extension is the last `.` of the name and what
// follows, unless that `.` is its first character. `date` is "%Y-%m-%d %Hh%M".
// attempt > 1 puts " (n)" after the closing parenthesis, for a name already
// taken. The stem is shortened (on a character boundary) so that the name fits
// in 255 bytes.
std::string conflict_copy_path(std::string_view rel, std::string_view device_name, std::string_view date,
                               int attempt = 1);

// The mass-delete guard: at least 20 vanished files making at least half of the
// files known in the state, unless the user confirmed.
inline constexpr std::size_t kMassDeleteMinimum = 20;
bool guard_holds(std::size_t vanished, std::size_t known, bool confirmed);

// The state is saved when the operations of the pass reach 19, 39, 59, ...:
// each position once, as soon as the count reaches or passes it (a conflict
// counts two and may jump over one). A position reached less than
// kCheckpointInterval after the previous checkpoint of the pass is passed over,
// so that a pass of many quick transfers rewrites the state file at most about
// once a second (the file is rewritten whole, so saving at every position
// would make a first sync of n files write O(n^2) bytes). A crash then loses at
// most that second of recorded progress; the next pass finds those files equal
// on both sides and records them without sending them again.
inline constexpr std::chrono::milliseconds kCheckpointInterval{1000};

class CheckpointCounter {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // True when `operations` reached a position not passed yet (and marks it)
  // and the previous checkpoint of the pass was at least kCheckpointInterval
  // before `now`; the first checkpoint of a pass always saves.
  bool due(std::uint64_t operations, Time now);

 private:
  std::uint64_t saved_ = 0;  // positions already reached
  std::optional<Time> last_;
};

// The path of a listed entry relative to the synced server folder (prefix ""
// or the folder followed by `/`). `outside`: not under the folder (or the
// folder itself), dropped silently. `hostile`: a path that normalisation would
// change (`..`, `.`, an empty segment, a leading or trailing `/`, a `\`, a NUL,
// a segment over 255 bytes): it must never reach the local folder.
struct ListedPath {
  enum class Kind { ok, outside, hostile } kind = Kind::ok;
  std::string rel;
};
ListedPath listed_relative(std::string_view path, std::string_view prefix);

// How many times a transfer may fail the same way before the path is left
// alone until its listing (or local file) changes.
inline constexpr int kTransferAttempts = 3;

class RetryMemory {
 public:
  // Whether path has failed kTransferAttempts times with this key.
  bool exhausted(const std::string& path, const std::string& key) const;
  // One more failure with this key (a new key starts again at one).
  void failed(const std::string& path, const std::string& key);
  void succeeded(const std::string& path);

 private:
  std::map<std::string, std::pair<std::string, int>> counts_;
};

}  // namespace ostrel
