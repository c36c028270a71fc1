#include "engine/spare_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <cerrno>
#include <mutex>

#include "engine/fs_calls.hpp"

namespace ostrel {

// Shared with the job making the next spare, which may end after the owner.
struct SpareFiles::State {
  explicit State(std::filesystem::path r) : root(std::move(r)) {}

  const std::filesystem::path root;
  std::mutex m;
  UniqueFd ready;      // the spare, unnamed
  bool making = false;  // a job is making one
  bool off = false;     // the file system makes or names none: no more are made
};

SpareFiles::SpareFiles(boost::asio::thread_pool& pool, std::filesystem::path root)
    : pool_(&pool), state_(std::make_shared<State>(std::move(root))) {}

void SpareFiles::make_ahead() {
  {
    std::lock_guard lock(state_->m);
    if (state_->off || state_->making || state_->ready.valid()) return;
    state_->making = true;
  }
  boost::asio::post(*pool_, [st = state_] {
    UniqueFd made;
    bool refused = false;
    if (auto root = open_root(st->root)) {
      const int fd = ::openat(root->get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
      if (fd >= 0)
        made = UniqueFd(fd);
      else
        refused = errno != EINTR && errno != EMFILE && errno != ENFILE && errno != ENOSPC;
    }
    std::lock_guard lock(st->m);
    st->making = false;
    st->off = st->off || refused;
    if (!st->off) st->ready = std::move(made);
  });
}

UniqueFd SpareFiles::take(int dir, const std::string& name) {
  UniqueFd spare;
  {
    std::lock_guard lock(state_->m);
    spare = std::move(state_->ready);
  }
  if (!spare.valid()) {
    make_ahead();
    return {};
  }
  // The descriptor's own name: the file has no other. A link at `name` is
  // never followed (the call makes a new entry, or fails with EEXIST).
  char own[48];
  std::snprintf(own, sizeof own, "/proc/self/fd/%d", spare.get());
  if (fs_calls().linkat(AT_FDCWD, own, dir, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    const int err = errno;
    std::lock_guard lock(state_->m);
    if (err == EEXIST && !state_->ready.valid())
      state_->ready = std::move(spare);
    else if (err != EEXIST)
      state_->off = true;  // another file system, no /proc, no links: the usual way from now on
    return {};
  }
  make_ahead();
  return spare;
}

}  // namespace ostrel
