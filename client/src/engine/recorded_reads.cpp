/*
 * Keeps one duplicated descriptor per file system read from and syncs them with the root in one
 * call; a failed duplication's errno waits for the next pending flush.
 */
#include "engine/recorded_reads.hpp"

#include <fcntl.h>

#include <cerrno>
#include <utility>

#include "engine/file_system_sync.hpp"
#include "support/os_error.hpp"

namespace ostrel {

RecordedReads::~RecordedReads() { (void)flush(); }

void RecordedReads::read_from(dev_t dev, int fd) {
  for (const auto& h : held_) {
    if (h.dev == dev) return;
  }
  // The duplicate outlives the caller's fd, which may be closed before the flush.
  const int held = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (held < 0) {
    failed_ = errno;
    return;
  }
  held_.push_back(Held{dev, UniqueFd(held)});
}

Status RecordedReads::flush() {
  if (!pending_) return {};
  if (failed_ != 0) return os_error_from_errno(std::exchange(failed_, 0));
  std::vector<OpenFileSystem> others;
  for (const auto& h : held_) others.push_back(OpenFileSystem{h.dev, h.fd.get()});
  if (Status s = sync_file_systems(root_, others); !s) return s;
  // Cleared only after a successful sync, so a failed one is retried by the next flush or the
  // destructor.
  pending_ = false;
  return {};
}

}  // namespace ostrel
