// The file systems holding the local content that the state came to record
// since its last save: files uploaded, files found the same on both sides,
// folders (on whichever file system under the root holds them). Such a record
// stands for bytes or names another program wrote and may not have flushed; a
// power cut before they reach the disk would leave the state recording content
// the disk lost, and the next pass would send the emptied file over the good
// copy on the server, or delete there the folder the disk lost. A state with
// such records is written only once that content is on the disk: flush() syncs
// each file system once (syncfs), however many files were read from it, and
// never flushes a file of its own. What is still pending when it goes is
// flushed then (a pass that ended before its save), so that no later save
// records content the disk may lose. One pass's; used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <vector>

#include "engine/safe_fs.hpp"
#include "support/error.hpp"

namespace ostrel {

class RecordedReads {
 public:
  explicit RecordedReads(std::filesystem::path root) : root_(std::move(root)) {}
  RecordedReads(const RecordedReads&) = delete;
  RecordedReads& operator=(const RecordedReads&) = delete;
  ~RecordedReads();

  // The file open as fd, on the file system dev, was read for a record to
  // come. Only a file system other than those held already is held (one
  // descriptor each); the synced folder's own is synced at every flush.
  void read_from(dev_t dev, int fd);
  // The state now records content read from the local folder.
  void recorded() { pending_ = true; }
  // The state now records a folder whose entry lies on the file system dev,
  // another than the root's, on which the folder open as fd is.
  void recorded_on(dev_t dev, int fd) {
    read_from(dev, fd);
    recorded();
  }
  // Whether the state records content that no flush has seen yet.
  bool pending() const { return pending_; }
  // Blocking. When pending: the synced folder's file system and every other
  // one held synced, each once; then nothing is pending. On a failure, the
  // error (still pending).
  Status flush();

 private:
  struct Held {
    dev_t dev;
    UniqueFd fd;
  };
  std::filesystem::path root_;
  std::vector<Held> held_;
  int failed_ = 0;  // the errno of a file system that could not be held
  bool pending_ = false;
};

}  // namespace ostrel
