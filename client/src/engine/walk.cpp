/*
 * Walks the tree with an explicit stack instead of recursion. next() hands out the entries of the
 * top frame one by one; a folder it meets is parked in pending_ and listed by descend() before any
 * sibling is taken, which gives the pre-order. descend() reads the whole folder and closes it
 * before returning, so no directory stays open between calls.
 */
#include "engine/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ostrel {

namespace {

WalkEntry::Kind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return WalkEntry::Kind::file;
  if (S_ISDIR(mode)) return WalkEntry::Kind::dir;
  if (S_ISLNK(mode)) return WalkEntry::Kind::symlink;
  return WalkEntry::Kind::other;
}

void fill_meta(WalkEntry& e, const struct stat& st) {
  e.kind = kind_of_mode(st.st_mode);
  if (e.kind == WalkEntry::Kind::file) {
    e.size = static_cast<std::uint64_t>(st.st_size);
    e.mtime_ms = unix_time_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  }
}

WalkEntry error_entry(std::filesystem::path path, int depth, int err) {
  WalkEntry e;
  e.path = std::move(path);
  e.depth = depth;
  e.kind = WalkEntry::Kind::error;
  e.error = std::error_code(err, std::system_category());
  return e;
}

}  // namespace

std::int64_t unix_time_ms(std::int64_t seconds, std::int64_t nanoseconds) {
  // Division truncates toward zero, so only times from 1970 on reach it: 12 s and 345678901 ns
  // give 12345.
  if (seconds < 0) return 0;
  return seconds * 1000 + nanoseconds / 1000000;
}

LocalWalk::LocalWalk(std::filesystem::path root, int min_depth, Filter filter)
    : root_(std::move(root)), min_depth_(min_depth), filter_(std::move(filter)) {}

std::optional<WalkEntry> LocalWalk::descend(const WalkEntry& dir) {
  // The starting folder is entered even when it is a link; below it, O_NOFOLLOW
  // makes sure a folder swapped for a link meanwhile is not entered.
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (dir.depth > 0) flags |= O_NOFOLLOW;
  const int fd = ::open(dir.path.c_str(), flags);
  if (fd < 0) return error_entry(dir.path, dir.depth, errno);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return error_entry(dir.path, dir.depth, err);
  }
  Frame frame;
  std::optional<WalkEntry> failure;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* de = ::readdir(d);
    if (!de) {
      if (errno != 0) failure = error_entry(dir.path, dir.depth, errno);
      break;
    }
    const char* name = de->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    WalkEntry e;
    e.path = dir.path / name;
    e.depth = dir.depth + 1;
    switch (de->d_type) {
      case DT_DIR: e.kind = WalkEntry::Kind::dir; break;
      case DT_LNK: e.kind = WalkEntry::Kind::symlink; break;
      case DT_REG:
      // Some file systems report no type, so the metadata decides the kind; a listed regular file
      // needs it anyway for size and time.
      case DT_UNKNOWN: {
        struct stat st;
        if (::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          const int err = errno;
          if (err == ENOENT) continue;  // vanished meanwhile
          frame.entries.push_back(error_entry(std::move(e.path), e.depth, err));
          continue;
        }
        fill_meta(e, st);
        break;
      }
      default: e.kind = WalkEntry::Kind::other; break;
    }
    frame.entries.push_back(std::move(e));
  }
  ::closedir(d);
  // Pushed even after a failed read: the entries gathered so far still follow the error entry.
  stack_.push_back(std::move(frame));
  return failure;
}

std::optional<WalkEntry> LocalWalk::next() {
  if (!started_) {
    started_ = true;
    struct stat st;
    // stat, not lstat, so that a linked starting folder counts as a folder. After a failure here,
    // later calls find nothing pending and return none.
    if (::stat(root_.c_str(), &st) != 0) {
      return error_entry(root_, 0, errno);
    }
    WalkEntry e;
    e.path = root_;
    e.depth = 0;
    fill_meta(e, st);
    // Refusing the start ends the walk, as nothing is pending or stacked.
    if (filter_ && !filter_(e.path, 0)) return std::nullopt;
    if (e.kind == WalkEntry::Kind::dir) pending_ = e;
    if (min_depth_ <= 0) return e;
  }
  for (;;) {
    if (pending_) {
      WalkEntry dir = std::move(*pending_);
      pending_.reset();
      // Returned whatever min_depth_ is. If the open failed, no frame was added and the next call
      // goes on with the folder's siblings.
      if (auto failure = descend(dir)) return failure;
    }
    while (!stack_.empty() && stack_.back().pos >= stack_.back().entries.size()) stack_.pop_back();
    if (stack_.empty()) return std::nullopt;
    Frame& top = stack_.back();
    WalkEntry e = std::move(top.entries[top.pos++]);
    if (filter_ && !filter_(e.path, e.depth)) continue;
    // Set before the depth test: with min_depth_ 2, a folder at depth 1 is not yielded but is
    // still listed.
    if (e.kind == WalkEntry::Kind::dir) pending_ = e;
    if (e.depth >= min_depth_) return e;
  }
}

std::optional<std::filesystem::path> find_first_entry(LocalWalk& walk) {
  while (auto e = walk.next()) {
    if (e->kind == WalkEntry::Kind::dir) return std::move(e->path);
  }
  return std::nullopt;
}

}  // namespace ostrel
