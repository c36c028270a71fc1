// The system calls by which the engine writes, names, renames and flushes
// files, in one place a test can stand in for.
//
// Downloads and their installs, the conflict copies, the moves into the trash
// and the state file reach write, renameat2, linkat, fsync and fdatasync
// through fs_calls(), and the syncs of the file systems under the synced folder
// before a state save and before the first deletion of a pass go through its
// syncfs; fs_calls() is the system's own unless a test installed others
// (ScopedFsCalls): a full disk, a file system that refuses an exchange or lacks
// RENAME_NOREPLACE or hard links, a flush that takes its time, a disk that
// loses what was not flushed. The calls keep the
// system's contract (write as write(2); the others 0, or -1 with errno set);
// fsync, fdatasync and syncfs retry on EINTR.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace ostrel {

class FsCalls {
 public:
  virtual ~FsCalls() = default;
  virtual ssize_t write(int fd, const void* data, std::size_t size);
  virtual int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
  virtual int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags);
  virtual int fsync(int fd);
  virtual int fdatasync(int fd);
  // The whole file system holding fd written to the disk: every file's data
  // and every folder's entries, as syncfs(2). The system's is made by a child
  // process, so that a thread waiting for a slow disk never holds the
  // process's exit (fs_calls.cpp).
  virtual int syncfs(int fd);
};

// The calls in use: the system's, or those a test installed. Any thread.
FsCalls& fs_calls();

// For tests: `calls` in use from now until the guard goes (the ones before it
// then again). Install before the work that should see them starts.
class ScopedFsCalls {
 public:
  explicit ScopedFsCalls(FsCalls& calls);
  ~ScopedFsCalls();
  ScopedFsCalls(const ScopedFsCalls&) = delete;
  ScopedFsCalls& operator=(const ScopedFsCalls&) = delete;

 private:
  FsCalls* before_;
};

}  // namespace ostrel
