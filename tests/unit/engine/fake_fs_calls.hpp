// A stand-in for the engine's file-system calls (engine/fs_calls.hpp) that
// behaves like the odd file systems and failing disks the engine must survive:
// no RENAME_EXCHANGE, no RENAME_NOREPLACE, no hard links, a full disk, flushes
// held or watched, renames that fail, and a disk that loses, at a power cut,
// every rename whose folder was not flushed after it and the data of every file
// written and not flushed since (back to its last size on the disk). A sync of
// a file system (syncfs) counts as a flush of every file and folder on it.
// Everything else goes to the system.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/fs_calls.hpp"

namespace ostrel::test {

// The path a descriptor was opened at, as /proc shows it.
inline std::string fd_path(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

class FakeFsCalls : public FsCalls {
 public:
  bool no_exchange = false;   // RENAME_EXCHANGE refused with EINVAL
  bool no_noreplace = false;  // RENAME_NOREPLACE refused with EINVAL
  bool no_links = false;      // linkat refused with EPERM
  bool lose_unflushed = false;  // renames in folders kept for power_cut()
  bool lose_unflushed_data = false;  // data written through write() kept for power_cut()
  // Called before the system's call; a value other than 0 is the errno the call fails with instead.
  std::function<int(int fd)> on_write;
  std::function<int(int fd)> on_fdatasync;
  std::function<int(int fd)> on_fsync;
  std::function<int(int fd)> on_syncfs;
  // Called before a plain or RENAME_NOREPLACE rename to `to` (the name in its folder).
  std::function<void(const char* to)> before_rename;
  // Called before a plain or RENAME_NOREPLACE rename, after before_rename; a
  // value other than 0 is the errno the rename fails with instead.
  std::function<int(int from_dir, const char* from, int to_dir, const char* to)> on_rename;

  ssize_t write(int fd, const void* data, std::size_t size) override {
    if (on_write) {
      if (const int err = on_write(fd)) return fail(err);
    }
    if (lose_unflushed_data) keep_unflushed(fd);
    return FsCalls::write(fd, data, size);
  }

  // The file at path was written by another program that did not flush it:
  // a power cut takes it back to `durable` bytes (empty by default) unless a
  // flush of it, or a sync of its file system, comes first.
  void written_elsewhere(const std::filesystem::path& path, off_t durable = 0) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard lock(m_);
    unflushed_.push_back(Unflushed{fd, identity(fd), durable});
  }

  int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) override {
    if ((flags & RENAME_EXCHANGE) && no_exchange) return fail(EINVAL);
    if ((flags & RENAME_NOREPLACE) && no_noreplace) return fail(EINVAL);
    if (!(flags & RENAME_EXCHANGE) && before_rename) before_rename(to);
    if (!(flags & RENAME_EXCHANGE) && on_rename) {
      if (const int err = on_rename(from_dir, from, to_dir, to)) return fail(err);
    }
    const int rc = FsCalls::renameat2(from_dir, from, to_dir, to, flags);
    // Renames by path (the state file's) are left out: only the folders' own flushes count here.
    if (rc == 0 && lose_unflushed && to_dir != AT_FDCWD) {
      std::lock_guard lock(m_);
      renames_.push_back(Rename{::dup(from_dir), from, ::dup(to_dir), to, flags, identity(to_dir)});
    }
    return rc;
  }

  int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) override {
    if (no_links) return fail(EPERM);
    return FsCalls::linkat(from_dir, from, to_dir, to, flags);
  }

  int fsync(int fd) override {
    if (on_fsync) {
      if (const int err = on_fsync(fd)) return fail(err);
    }
    const int rc = FsCalls::fsync(fd);
    if (rc == 0) flushed(identity(fd));
    return rc;
  }

  int fdatasync(int fd) override {
    if (on_fdatasync) {
      if (const int err = on_fdatasync(fd)) return fail(err);
    }
    const int rc = FsCalls::fdatasync(fd);
    if (rc == 0) flushed_data(identity(fd));
    return rc;
  }

  int syncfs(int fd) override {
    if (on_syncfs) {
      if (const int err = on_syncfs(fd)) return fail(err);
    }
    const int rc = FsCalls::syncfs(fd);
    if (rc == 0) {
      std::lock_guard lock(m_);
      const dev_t dev = identity(fd).dev;
      std::erase_if(renames_, [&](Rename& r) { return r.folder.dev == dev && (r.close(), true); });
      std::erase_if(unflushed_, [&](Unflushed& u) { return u.file.dev == dev && (::close(u.fd), true); });
    }
    return rc;
  }

  // The power cut: every rename not flushed since is undone, the last first,
  // and every file written and not flushed since goes back to its size on the disk.
  void power_cut() {
    std::lock_guard lock(m_);
    for (auto it = renames_.rbegin(); it != renames_.rend(); ++it) {
      const unsigned back = it->flags & RENAME_EXCHANGE;
      ::renameat2(it->to_dir, it->to.c_str(), it->from_dir, it->from.c_str(), back);
      it->close();
    }
    renames_.clear();
    for (auto& u : unflushed_) {
      (void)::ftruncate(u.fd, u.durable);
      ::close(u.fd);
    }
    unflushed_.clear();
  }

  ~FakeFsCalls() override {
    for (auto& r : renames_) r.close();
    for (auto& u : unflushed_) ::close(u.fd);
  }

 private:
  struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Identity&) const = default;
  };
  struct Rename {
    int from_dir;
    std::string from;
    int to_dir;
    std::string to;
    unsigned flags;
    Identity folder;
    void close() {
      ::close(from_dir);
      ::close(to_dir);
    }
  };
  // A file whose data since its last flush a power cut loses, through a descriptor of its own.
  struct Unflushed {
    int fd;
    Identity file;
    off_t durable;  // its size on the disk
  };

  // The first write since its last flush to the file open as fd: the size it had is its size on the disk.
  void keep_unflushed(int fd) {
    const Identity file = identity(fd);
    struct stat st;
    std::lock_guard lock(m_);
    for (const auto& u : unflushed_) {
      if (u.file == file) return;
    }
    if (::fstat(fd, &st) != 0) return;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const int own = ::open(link, O_WRONLY | O_CLOEXEC);  // the same file, named or not
    if (own >= 0) unflushed_.push_back(Unflushed{own, file, st.st_size});
  }
  void flushed(const Identity& id) {
    std::lock_guard lock(m_);
    std::erase_if(renames_, [&](Rename& r) { return r.folder == id && (r.close(), true); });
    erase_unflushed(id);
  }
  void flushed_data(const Identity& id) {
    std::lock_guard lock(m_);
    erase_unflushed(id);
  }
  // Under m_.
  void erase_unflushed(const Identity& id) {
    std::erase_if(unflushed_, [&](Unflushed& u) { return u.file == id && (::close(u.fd), true); });
  }

  static Identity identity(int fd) {
    struct stat st;
    if (fd == AT_FDCWD || ::fstat(fd, &st) != 0) return {};
    return {st.st_dev, st.st_ino};
  }
  static int fail(int err) {
    errno = err;
    return -1;
  }

  std::mutex m_;
  std::vector<Rename> renames_;
  std::vector<Unflushed> unflushed_;
};

}  // namespace ostrel::test
