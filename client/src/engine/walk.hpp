// A depth-first walk of a local folder that never follows links.
//
// The walk yields the starting folder (depth 0, entered even when it is itself
// a link), then every entry below it in pre-order, each folder's entries in the
// order the file system lists them. Links below the start are yielded as links
// and never entered. A filter, when given, decides for every entry whether it is
// yielded and, for a folder, descended into. Regular files carry the size and
// modification time read from their metadata (without following links).
//
// Failures are yielded too, as `error` entries naming the folder that could not
// be listed or the entry whose metadata could not be read, so that callers can
// tell "not there" from "could not look". An entry that vanishes between the
// listing and the metadata read is passed over silently.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

namespace ostrel {

struct WalkEntry {
  enum class Kind { dir, file, symlink, other, error };
  std::filesystem::path path;
  int depth = 0;
  Kind kind = Kind::other;
  std::uint64_t size = 0;     // regular files only
  std::int64_t mtime_ms = 0;  // regular files only
  std::error_code error;      // error entries only
};

class LocalWalk {
 public:
  // filter(path, depth): false drops the entry (and what lies below it).
  using Filter = std::function<bool(const std::filesystem::path&, int)>;

  // Entries shallower than min_depth are walked through but not yielded.
  explicit LocalWalk(std::filesystem::path root, int min_depth = 0, Filter filter = {});

  // The next entry, or none when the walk is exhausted.
  std::optional<WalkEntry> next();

 private:
  struct Frame {
    std::vector<WalkEntry> entries;
    std::size_t pos = 0;
  };

  // Lists a folder into a new frame; a listing failure becomes an error entry.
  std::optional<WalkEntry> descend(const WalkEntry& dir);

  std::filesystem::path root_;
  int min_depth_;
  Filter filter_;
  bool started_ = false;
  std::optional<WalkEntry> pending_;  // a folder yielded, to be listed next
  std::vector<Frame> stack_;
};

// Modification time in whole milliseconds since the Unix epoch, rounded down;
// 0 for any time before 1970.
std::int64_t unix_time_ms(std::int64_t seconds, std::int64_t nanoseconds);

// The next entry of the walk that is a folder and not a link; failing entries
// are passed over. None when the walk is exhausted.
std::optional<std::filesystem::path> find_first_entry(LocalWalk& walk);

}  // namespace ostrel
