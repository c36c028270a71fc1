// The state never records local content before the disk holds it: a power cut
// right after a pass that recorded files another program wrote and did not
// flush (new files uploaded, files found the same on both sides) leaves those
// files whole, and the next pass sends nothing over the server's copies. The
// file system is synced once per save, off the pass's thread, and no user's
// file is flushed on its own. Where the machine lets a test mount a file
// system (root, loop devices), the same holds on a real ext4 shut down as by a
// power cut.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "engine/fs_calls.hpp"
#include "fake_fs_calls.hpp"
#include "sync_fixture.hpp"
#include "test_mounts.hpp"

namespace ostrel::test {
namespace {

class RecordedReadsTest : public SyncFixture {
 protected:
  // After a power cut: the engine starts again from the disk and its pass
  // deletes nothing on the server, where the folders stay.
  void restart_and_expect_kept(const std::vector<std::string>& folders) {
    engine_ = make_engine();
    server_->clear_requests();
    ok_pass();
    EXPECT_TRUE(requests("DELETE").empty());
    for (const auto& d : folders) {
      const auto e = server_->entry(kUser, "Sync/" + d);
      EXPECT_TRUE(e && e->is_dir) << d << " gone from the server";
    }
  }
};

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

// Folders the state records on a second file system inside the synced folder
// (a disk mounted there) are on that disk before the save that records them:
// a power cut right after the pass loses none of them, and the next pass
// deletes nothing on the server.
struct InnerCase {
  const char* what;
  bool made_on_the_server;  // else the user made them here, and the pass sends them
};

std::vector<std::string> inner_folders(const std::string& inner) {
  std::vector<std::string> out;
  for (int i = 0; i < 20; ++i) out.push_back(inner + "/s" + std::to_string(10 + i));
  return out;
}

TEST_F(RecordedReadsTest, PowerCutAfterFoldersSentFromAnInnerFileSystemDeletesNothing) {
  fs::create_directories(local("inner"));
  TmpfsMount inner(local("inner"));
  if (!inner.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here (root needed)";
  test::FakeFsCalls disk;
  const std::vector<std::string> folders = inner_folders("inner");
  for (const auto& d : folders) ASSERT_TRUE(disk.made_elsewhere(local(d))) << d;
  {
    ScopedFsCalls use(disk);
    EXPECT_EQ(ok_pass().up, folders.size() + 1);  // and the inner folder itself
    disk.power_cut();
  }
  for (const auto& d : folders) EXPECT_TRUE(fs::is_directory(local(d))) << d << " lost by the power cut";

  restart_and_expect_kept(folders);
}

TEST_F(RecordedReadsTest, PowerCutOfAnInnerRealFileSystemKeepsTheFoldersRecordedOnIt) {
  std::vector<std::unique_ptr<Ext4Image>> disks;  // each stays mounted to the end
  for (const InnerCase c : {InnerCase{"folders made here from the server", true},
                            InnerCase{"folders the user made, sent", false}}) {
    SCOPED_TRACE(c.what);
    const std::string name = "inner" + std::to_string(disks.size());
    fs::create_directories(local(name));
    // A second ext4 mounted inside the synced folder, its journal committed a
    // minute apart: what nothing synced stays in memory.
    Ext4Image& disk = *disks.emplace_back(std::make_unique<Ext4Image>(tmp_ / (name + ".img"), local(name), "commit=60"));
    if (!disk.make_and_mount()) GTEST_SKIP() << "no ext4 on a loop device here (root and loop devices needed)";
    const std::vector<std::string> folders = inner_folders(name);
    for (const auto& d : folders) {
      if (c.made_on_the_server) {
        ASSERT_TRUE(server_->make_dir(kUser, "Sync/" + d).ok());
      } else {
        fs::create_directory(local(d));
      }
    }
    ok_pass();
    for (const auto& d : folders) ASSERT_TRUE(engine_.state.dirs.contains(d)) << d;
    ASSERT_TRUE(disk.cut_and_mount_again());
    for (const auto& d : folders) EXPECT_TRUE(fs::is_directory(local(d))) << d << " lost by the power cut";

    restart_and_expect_kept(folders);
  }
}

}  // namespace
}  // namespace ostrel::test
