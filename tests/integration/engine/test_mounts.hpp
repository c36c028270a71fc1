// File systems a test mounts inside its own folder, where the machine lets it
// (root, loop devices): a fresh ext4 in an image file that can be shut down as
// by a power cut and mounted again, and a tmpfs, a second file system for a
// folder inside a synced folder. Each is taken away when it goes.
#pragma once

#include <fcntl.h>
#include <linux/types.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

#include "server/run_quietly.hpp"

namespace ostrel::test {

// A fresh ext4 file system in an image file, mounted at a folder through a
// loop device: it can be shut down as a power cut would (what its journal
// holds survives, nothing else), then mounted again.
class Ext4Image {
 public:
  // options: mount options beside "loop" (such as "commit=60", which keeps the
  // journal's own commits a minute apart), or empty.
  Ext4Image(std::filesystem::path image, std::filesystem::path at, std::string options = {})
      : image_(std::move(image)), at_(std::move(at)), options_(std::move(options)) {}
  ~Ext4Image() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }

  bool make_and_mount() {
    if (::geteuid() != 0) return false;
    const int fd = ::open(image_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool sized = ::ftruncate(fd, 64 << 20) == 0;
    ::close(fd);
    if (!sized) return false;
    if (!test_server::run_quietly({"mkfs.ext4", "-q", "-F", image_.string()})) return false;
    return mount();
  }
  bool mount() {
    const std::string options = options_.empty() ? "loop" : "loop," + options_;
    mounted_ = test_server::run_quietly({"mount", "-o", options, image_.string(), at_.string()});
    return mounted_;
  }
  // The journal's periodic commit, as the system makes it every few seconds
  // (here by a change to a file of its own, flushed): the names and sizes the
  // file system knows go to the disk, the data whose blocks are not allocated
  // yet does not.
  bool commit_journal() {
    const std::filesystem::path other = at_ / "journal-commit";
    const int fd = ::open(other.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool done = ::write(fd, "x", 1) == 1 && ::fsync(fd) == 0;
    ::close(fd);
    return done;
  }
  // The power cut: the file system stops at once, without writing its journal.
  bool cut_and_mount_again() {
    constexpr unsigned long kShutdown = _IOR('X', 125, __u32);  // EXT4_IOC_SHUTDOWN
    __u32 flags = 2;                                            // EXT4_GOING_FLAGS_NOLOGFLUSH
    const int fd = ::open(at_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool cut = ::ioctl(fd, kShutdown, &flags) == 0;
    ::close(fd);
    if (!cut || ::umount2(at_.c_str(), 0) != 0) return false;
    mounted_ = false;
    return mount();
  }

 private:
  std::filesystem::path image_;
  std::filesystem::path at_;
  std::string options_;
  bool mounted_ = false;
};

// A tmpfs mounted at a folder: a file system of its own, as a disk mounted
// inside a synced folder is.
class TmpfsMount {
 public:
  explicit TmpfsMount(std::filesystem::path at) : at_(std::move(at)) {
    mounted_ = ::geteuid() == 0 && ::mount("ostrel-test", at_.c_str(), "tmpfs", 0, "size=16m") == 0;
  }
  ~TmpfsMount() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

}  // namespace ostrel::test
