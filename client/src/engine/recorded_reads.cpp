#include "engine/recorded_reads.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "engine/fs_calls.hpp"
#include "support/os_error.hpp"

namespace ostrel {

RecordedReads::~RecordedReads() { (void)flush(); }

void RecordedReads::read_from(dev_t dev, int fd) {
  for (const auto& h : held_) {
    if (h.dev == dev) return;
  }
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
  auto root = open_root(root_);
  if (!root) return std::move(root).error();
  struct stat st;
  if (::fstat(root->get(), &st) != 0) return os_error_from_errno();
  FsCalls& calls = fs_calls();
  if (calls.syncfs(root->get()) != 0) return os_error_from_errno();
  for (const auto& h : held_) {
    if (h.dev != st.st_dev && calls.syncfs(h.fd.get()) != 0) return os_error_from_errno();
  }
  pending_ = false;
  return {};
}

}  // namespace ostrel
