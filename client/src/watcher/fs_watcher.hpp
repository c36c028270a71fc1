// Recursive file-system change watcher over Linux inotify.
//
// A FsWatcher watches one folder and everything below it, one inotify watch per
// directory, and calls back on a thread of its own with batches of events, each
// a kind and absolute paths. What it promises:
//  - only changes are reported: opening, reading and closing a file without
//    writing raise nothing, so hashing a file never wakes anyone;
//  - a directory that appears (created or moved in) is watched at once and its
//    entries are reported as created, so files made before the watch took hold
//    are not missed; a directory moved within the tree keeps its watches under
//    its new name; a directory removed or moved out is dropped;
//  - symbolic links are never followed, neither for watches nor for scans;
//  - a lost inotify queue (overflow) becomes one `rescan` event for the root:
//    individual changes were lost, and the whole tree should be looked at again;
//  - the kernel's limit on watches met below the root is reported once, as a
//    `watch_limit` event, and the watcher goes on with what it could watch
//    (later changes in the unwatched parts are seen only by a full rescan);
//  - the root itself that cannot be watched is an error of start().
// The callback runs on the watcher's thread; it must not block for long and must
// not call stop() of its own watcher. stop() (and the destructor) wake the thread
// and join it promptly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace ostrel {

enum class WatchKind : std::uint8_t {
  created,     // a file, folder or link appeared (also: moved into the tree)
  modified,    // a file's content was written (also: closed after opening for writing)
  attributes,  // permissions, times, owner or extended attributes changed
  removed,     // an entry was deleted or moved out of the tree; the root itself included
  renamed,     // an entry moved within the tree: paths are {old, new}
  rescan,      // events were lost; paths is {root}
  watch_limit, // the kernel's watch limit was met; paths is the first folder left unwatched
  error,       // reading the inotify queue failed; `detail` says why; the watcher stops
};

// The kind's name in lower case ("created", "rescan"...), for logs and tests.
const char* to_string(WatchKind kind);

struct WatchEvent {
  WatchKind kind;
  std::vector<std::filesystem::path> paths;  // absolute, below (or equal to) the root
  std::string detail;                        // readable text for watch_limit and error
};

using WatchCallback = std::function<void(const std::vector<WatchEvent>&)>;

struct FsWatcherOptions {
  // The call that adds one inotify watch; ::inotify_add_watch unless replaced.
  // Tests replace it to meet the kernel's limits without changing them.
  std::function<int(int fd, const char* path, std::uint32_t mask)> add_watch;
};

class FsWatcher {
 public:
  // Watches `root` (an existing directory, not a symbolic link) recursively and
  // starts the thread that calls `callback`. The error names the root and the
  // system's reason.
  static Result<std::unique_ptr<FsWatcher>> start(const std::filesystem::path& root,
                                                  WatchCallback callback,
                                                  FsWatcherOptions options = {});

  ~FsWatcher();  // stop()
  FsWatcher(const FsWatcher&) = delete;
  FsWatcher& operator=(const FsWatcher&) = delete;

  // Wakes the thread and waits for it to end; no callback runs afterwards.
  // Idempotent; not to be called from the callback.
  void stop();

  const std::filesystem::path& root() const;

  // Number of directories currently watched.
  std::size_t watch_count() const;

  // Makes the thread handle a queue overflow exactly as if the kernel had
  // reported one (a real one needs a queue limit that only root can change).
  void inject_overflow();

  struct Impl;

 private:
  explicit FsWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel
