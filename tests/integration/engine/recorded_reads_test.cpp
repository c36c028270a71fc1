// The state never records local content before the disk holds it: a power cut
// right after a pass that recorded files another program wrote and did not
// flush (new files uploaded, files found the same on both sides) leaves those
// files whole, and the next pass sends nothing over the server's copies. The
// file system is synced once per save, off the pass's thread, and no user's
// file is flushed on its own. Where the machine lets a test mount a file
// system (root, loop devices), the same holds on a real ext4 shut down as by a
// power cut.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/types.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "engine/fs_calls.hpp"
#include "fake_fs_calls.hpp"
#include "server/run_quietly.hpp"
#include "sync_fixture.hpp"

namespace ostrel::test {
namespace {

class RecordedReadsTest : public SyncFixture {};

struct CutCase {
  const char* what;
  bool on_the_server_already;  // the same content is on the server: the pass only records it
};

TEST_F(RecordedReadsTest, PowerCutAfterAPassOfUnflushedFilesSendsNoEmptyBody) {
  for (const CutCase c : {CutCase{"new files uploaded", false}, CutCase{"files the same on both sides", true}}) {
    SCOPED_TRACE(c.what);
    const std::string dir = c.on_the_server_already ? "same/" : "new/";
    std::map<std::string, std::string> files;
    for (int i = 0; i < 40; ++i) files[dir + "f" + std::to_string(i) + ".txt"] = std::string(200 + i, 'a' + i % 26);
    test::FakeFsCalls disk;
    disk.lose_unflushed = true;
    disk.lose_unflushed_data = true;
    for (const auto& [name, content] : files) {
      if (c.on_the_server_already) put_server(name, content);
      put_local(name, content);
      disk.written_elsewhere(local(name));
    }
    std::atomic<int> syncs{0};
    std::atomic<int> file_flushes{0};
    std::mutex m;
    std::set<std::thread::id> pass_threads, sync_threads;
    const auto of_a_users_file = [&](int fd) {
      const std::string path = test::fd_path(fd);
      if (path.starts_with(engine_.local_root.string() + "/" + dir)) file_flushes += 1;
      return 0;
    };
    disk.on_fdatasync = of_a_users_file;
    disk.on_fsync = of_a_users_file;
    disk.on_syncfs = [&](int) {
      syncs += 1;
      std::lock_guard lock(m);
      sync_threads.insert(std::this_thread::get_id());
      return 0;
    };
    int saves = 0;
    memory_.probe = [&](std::string_view step) {
      saves += step == "save";
      std::lock_guard lock(m);
      pass_threads.insert(std::this_thread::get_id());
    };
    {
      ScopedFsCalls use(disk);
      const PassStats s = ok_pass();
      EXPECT_EQ(s.up, c.on_the_server_already ? 0u : files.size() + 1);  // the files and their folder
      disk.power_cut();
    }
    memory_.probe = nullptr;
    EXPECT_GE(syncs.load(), 1);
    EXPECT_LE(syncs.load(), saves);
    EXPECT_EQ(file_flushes.load(), 0);
    for (const auto& t : sync_threads) EXPECT_FALSE(pass_threads.contains(t)) << "a sync on the pass's thread";
    for (const auto& [name, content] : files) EXPECT_EQ(get_local(name), content) << name;

    engine_ = make_engine();
    server_->clear_requests();
    ok_pass();
    for (const auto& r : server_->requests()) {
      if (r.method == "PUT") ADD_FAILURE() << "sent after the cut: " << r.path << ", " << r.body_length << " bytes";
    }
    for (const auto& [name, content] : files) EXPECT_EQ(get_server(name), content) << name;
  }
}

// A fresh ext4 file system in an image file, mounted at a folder through a
// loop device: it can be shut down as a power cut would (what its journal
// holds survives, nothing else), then mounted again.
class Ext4Image {
 public:
  Ext4Image(fs::path image, fs::path at) : image_(std::move(image)), at_(std::move(at)) {}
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
    mounted_ = test_server::run_quietly({"mount", "-o", "loop", image_.string(), at_.string()});
    return mounted_;
  }
  // The journal's periodic commit, as the system makes it every few seconds
  // (here by a change to a file of its own, flushed): the names and sizes the
  // file system knows go to the disk, the data whose blocks are not allocated
  // yet does not.
  bool commit_journal() {
    const fs::path other = at_ / "journal-commit";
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
  fs::path image_;
  fs::path at_;
  bool mounted_ = false;
};

TEST_F(RecordedReadsTest, PowerCutOfARealFileSystemAfterNewUploadsEmptiesNothing) {
  fs::create_directories(tmp_ / "disk");
  Ext4Image disk(tmp_ / "disk.img", tmp_ / "disk");
  if (!disk.make_and_mount()) GTEST_SKIP() << "no ext4 on a loop device here (root and loop devices needed)";
  // The synced folder on that file system, the configuration elsewhere.
  const fs::path root = tmp_ / "disk" / "sync";
  fs::create_directories(root);
  engine_.local_root = root;
  std::map<std::string, std::string> files;
  for (int i = 0; i < 100; ++i) files["d/f" + std::to_string(i) + ".txt"] = std::string(3000 + i, 'a' + i % 26);
  for (const auto& [name, content] : files) put_local(name, content);
  EXPECT_EQ(ok_pass().up, files.size() + 1);  // the files and their folder
  ASSERT_TRUE(disk.commit_journal());
  ASSERT_TRUE(disk.cut_and_mount_again());
  for (const auto& [name, content] : files) EXPECT_EQ(get_local(name), content) << name;

  engine_ = make_engine();
  engine_.local_root = root;
  server_->clear_requests();
  ok_pass();
  for (const auto& r : server_->requests()) {
    if (r.method == "PUT") ADD_FAILURE() << "sent after the cut: " << r.path << ", " << r.body_length << " bytes";
  }
  for (const auto& [name, content] : files) EXPECT_EQ(get_server(name), content) << name;
}

}  // namespace
}  // namespace ostrel::test
