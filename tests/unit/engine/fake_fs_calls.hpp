// A stand-in for the engine's file-system calls (engine/fs_calls.hpp) that
// behaves like the odd file systems and failing disks the engine must survive:
// no RENAME_EXCHANGE, no RENAME_NOREPLACE, no hard links, a full disk, flushes
// held or watched, renames that fail, and a disk that loses, at a power cut,
// every rename whose folder was not flushed after it and the data of every file
// written and not flushed since (back to its last size on the disk). Another
// program's renames and new folders can be kept for the cut the same way. A
// sync of a file system (syncfs) counts as a flush of every file and folder on it.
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

  // Another program renamed from to to (a file or a folder) and did not flush
  // it: a power cut puts it back unless the folder it went to is flushed, or
  // its file system synced, first. False when the rename failed.
  bool renamed_elsewhere(const std::filesystem::path& from, const std::filesystem::path& to) {
    const int from_dir = ::open(from.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int to_dir = ::open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Rename r{from_dir, from.filename().string(), to_dir, to.filename().string(), 0, identity(to_dir)};
    if (from_dir < 0 || to_dir < 0 || ::renameat(from_dir, r.from.c_str(), to_dir, r.to.c_str()) != 0) {
      r.close();
      return false;
    }
    std::lock_guard lock(m_);
    renames_.push_back(r);
    return true;
  }

  // Another program made the folder at path and did not flush it: a power cut
  // removes it (while it is still empty) unless the folder holding it is
  // flushed, or its file system synced, first. False when it was not made.
  bool made_elsewhere(const std::filesystem::path& path) {
    const int parent = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return false;
    Made m{parent, path.filename().string(), identity(parent)};
    if (::mkdirat(parent, m.name.c_str(), 0755) != 0) {
      ::close(parent);
      return false;
    }
    std::lock_guard lock(m_);
    made_.push_back(m);
    return true;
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
      std::erase_if(made_, [&](Made& m) { return m.folder.dev == dev && (::close(m.parent), true); });
    }
    return rc;
  }

  // The power cut: every rename not flushed since is undone, the last first,
  // every folder made elsewhere and not flushed since goes, and every file
  // written and not flushed since goes back to its size on the disk.
  void power_cut() {
    std::lock_guard lock(m_);
    for (auto it = renames_.rbegin(); it != renames_.rend(); ++it) {
      const unsigned back = it->flags & RENAME_EXCHANGE;
      ::renameat2(it->to_dir, it->to.c_str(), it->from_dir, it->from.c_str(), back);
      it->close();
    }
    renames_.clear();
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      ::unlinkat(it->parent, it->name.c_str(), AT_REMOVEDIR);
      ::close(it->parent);
    }
    made_.clear();
    for (auto& u : unflushed_) {
      (void)::ftruncate(u.fd, u.durable);
      ::close(u.fd);
    }
    unflushed_.clear();
  }

  ~FakeFsCalls() override {
    for (auto& r : renames_) r.close();
    for (auto& u : unflushed_) ::close(u.fd);
    for (auto& m : made_) ::close(m.parent);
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
  // A folder made by another program, in the folder open as parent.
  struct Made {
    int parent;
    std::string name;
    Identity folder;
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
    std::erase_if(made_, [&](Made& m) { return m.folder == id && (::close(m.parent), true); });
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
  std::vector<Made> made_;
};

}  // namespace ostrel::test
