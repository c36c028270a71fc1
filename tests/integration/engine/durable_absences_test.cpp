// A deletion sent to the server stands for a local absence that the disk
// already holds: a power cut right after deletions were sent never brings back,
// on this computer, a name the server was told is gone (a move of the user's
// whose rename the disk had not committed yet), so no file ends under no name
// on either side. Every file system under the synced folder is synced once
// before the first deletion of a pass, never once per deletion. Where the
// machine lets a test mount file systems (root, loop devices), the same holds
// for one mounted inside the synced folder, and on a real ext4 shut down as by
// a power cut.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/fs_calls.hpp"
#include "fake_fs_calls.hpp"
#include "sync_fixture.hpp"
#include "test_mounts.hpp"

namespace ostrel::test {
namespace {

struct PassKilled {};

struct MoveCase {
  const char* what;
  std::map<std::string, std::string> files;  // synced before the move
  std::vector<std::string> folders;          // empty folders synced before the move
  std::string share;                         // a folder another user shares, or ""
  std::string from, to;                      // the user's move
  const char* step;                          // the pass dies at the first probe after
  int after;                                 // this many probes of step
};

std::map<std::string, std::string> numbered_files(const std::string& folder, int n, const std::string& tag) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < n; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%04d.txt", i);
    files[folder + "/" + name] = tag + " " + std::to_string(i) + std::string(100 + i, 'x');
  }
  return files;
}

class DurableAbsencesTest : public SyncFixture {
 protected:
  // Files the pass keeps as they are, enough to keep the moves below the
  // mass-delete guard.
  void keep_files() {
    kept_ = numbered_files("keep", 60, "kept");
    for (const auto& [name, content] : kept_) put_local(name, content);
  }

  // The contents of every file under the synced folder, and on the server.
  std::multiset<std::string> local_contents() const {
    std::multiset<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(engine_.local_root)) {
      if (e.is_regular_file() && !e.is_symlink()) out.insert(read_file(e.path()));
    }
    return out;
  }
  std::multiset<std::string> server_contents() const {
    std::multiset<std::string> out;
    for (const auto& e : server_->entries(kUser)) {
      if (e.is_dir || !e.path.starts_with("Sync/")) continue;
      if (auto content = server_->file_content(kUser, e.path)) out.insert(*content);
    }
    return out;
  }

  // The engine task died with the power: a new one starts from the disk.
  void restart(const fs::path& root) {
    engine_ = make_engine();
    engine_.local_root = root;
    memory_ = PassMemory{};
  }

  // The case's items synced; the user's move; a pass that dies right after its
  // first deletions went out (the move not flushed by anyone: the test
  // stand-in's disk, or a real one when cut is given), and the power cut.
  // Then: every name the server was told is gone is gone here, the file
  // systems were synced before the first deletion and not between two, and
  // after the restart every file is under a name on one side at least.
  void move_cut_and_check(const MoveCase& c, std::size_t file_systems,
                          const std::function<bool()>& real_cut = nullptr) {
    SCOPED_TRACE(c.what);
    const fs::path root = engine_.local_root;
    for (const auto& [name, content] : c.files) put_local(name, content);
    for (const auto& f : c.folders) fs::create_directories(local(f));
    ok_pass();
    if (!c.share.empty()) {
      ASSERT_TRUE(server_->set_share(kUser, "Sync/" + c.share, "paul", std::nullopt).ok());
    }

    FakeFsCalls disk;
    disk.lose_unflushed = !real_cut;  // a real disk loses what it loses itself
    struct Sync {
      dev_t dev;
      std::size_t deletions_before;
    };
    std::mutex m;
    std::vector<Sync> syncs;
    disk.on_syncfs = [&](int fd) {
      struct stat st;
      if (::fstat(fd, &st) != 0) return 0;
      const std::size_t deletions = requests("DELETE").size();
      std::lock_guard lock(m);
      syncs.push_back(Sync{st.st_dev, deletions});
      return 0;
    };
    if (real_cut) {
      fs::rename(local(c.from), local(c.to));
    } else {
      ASSERT_TRUE(disk.renamed_elsewhere(local(c.from), local(c.to)));
    }
    int seen = 0;
    memory_.probe = [&](std::string_view step) {
      if (seen >= c.after) throw PassKilled{};
      seen += step == c.step;
    };
    server_->clear_requests();
    {
      ScopedFsCalls use(disk);
      EXPECT_THROW(pass(), PassKilled);
      memory_.probe = nullptr;
      if (real_cut) {
        ASSERT_TRUE(real_cut());
      } else {
        disk.power_cut();
      }
    }

    const std::vector<std::string> deleted = requests("DELETE");
    ASSERT_FALSE(deleted.empty()) << "no deletion was sent";
    for (const auto& path : deleted) {
      const std::string rel = path.substr(std::string("/api/files/Sync/").size());
      EXPECT_FALSE(fs::exists(local(rel))) << rel << ": deleted on the server, back here after the power cut";
    }
    std::set<dev_t> synced_first;
    for (const auto& s : syncs) {
      if (s.deletions_before == 0) {
        EXPECT_TRUE(synced_first.insert(s.dev).second) << "a file system synced twice before the first deletion";
      } else {
        EXPECT_EQ(s.deletions_before, deleted.size()) << "a sync between two deletions";
      }
    }
    EXPECT_EQ(synced_first.size(), file_systems);

    restart(root);
    ok_pass();
    ok_pass();
    const auto here = local_contents();
    const auto there = server_contents();
    for (const auto& [name, content] : c.files) {
      EXPECT_TRUE(here.contains(content) || there.contains(content)) << name << " is under no name on either side";
    }
    for (const auto& [name, content] : kept_) EXPECT_EQ(get_local(name), content) << name;
  }

  std::map<std::string, std::string> kept_;
};

TEST_F(DurableAbsencesTest, PowerCutAfterDeletionsOfAMoveLeavesEveryFileUnderAName) {
  keep_files();
  const std::vector<MoveCase> cases = {
      {"a folder of files renamed", numbered_files("d0", 43, "d0"), {}, "", "d0", "z0", "delete", 4},
      {"a file moved into another folder", {{"a.txt", "the file a"}}, {}, "", "a.txt", "keep/a.txt", "delete", 1},
      {"a folder of empty folders renamed", {}, {"e/x", "e/y"}, "", "e", "e2", "rmdir-remote", 1},
      {"a shared folder renamed", numbered_files("shared", 3, "shared"), {}, "shared", "shared", "mine",
       "leave-share", 1},
  };
  for (const auto& c : cases) move_cut_and_check(c, 1);
}

TEST_F(DurableAbsencesTest, PowerCutAfterDeletionsOfAMoveOnAnInnerFileSystemLeavesEveryFileUnderAName) {
  fs::create_directories(local("inner"));
  TmpfsMount inner(local("inner"));
  if (!inner.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here (root needed)";
  keep_files();
  move_cut_and_check({"a folder of files renamed on the inner file system", numbered_files("inner/d0", 43, "in"), {},
                      "", "inner/d0", "inner/z0", "delete", 4},
                     2);
}

TEST_F(DurableAbsencesTest, PowerCutOfARealFileSystemAfterDeletionsOfAMovedFolderLeavesEveryFileUnderAName) {
  fs::create_directories(tmp_ / "disk");
  // The journal committed a minute apart, as a busy or tuned machine may: the
  // move stays in memory unless something syncs the file system.
  Ext4Image disk(tmp_ / "disk.img", tmp_ / "disk", "commit=60");
  if (!disk.make_and_mount()) GTEST_SKIP() << "no ext4 on a loop device here (root and loop devices needed)";
  const fs::path root = tmp_ / "disk" / "sync";
  fs::create_directories(root);
  engine_.local_root = root;
  keep_files();
  move_cut_and_check({"a folder of files renamed", numbered_files("d0", 43, "d0"), {}, "", "d0", "z0", "delete", 4},
                     1, [&] { return disk.cut_and_mount_again(); });
}

// A pass syncs once before its first deletion, files and folders alike, not
// once per deletion; only an absence its first sync could not see (a folder
// removed while the pass ran, missed by the walk of the folder phase) waits for
// one sync more, begun after that walk.
TEST_F(DurableAbsencesTest, APassSyncsOnceForTheAbsencesEachLookSaw) {
  keep_files();
  struct Case {
    const char* what;
    bool removed_during_the_pass;
  };
  int n = 0;
  for (const Case c : {Case{"a tree removed before the pass", false},
                       Case{"and a folder removed while the pass runs", true}}) {
    SCOPED_TRACE(c.what);
    const std::string tree = "gone" + std::to_string(n);
    const std::string late = "late" + std::to_string(n++);
    const auto files = numbered_files(tree, 30, tree);
    for (const auto& [name, content] : files) put_local(name, content);
    fs::create_directories(local(tree + "/a/b"));
    fs::create_directories(local(late));
    ok_pass();
    fs::remove_all(local(tree));

    FakeFsCalls disk;
    std::vector<std::size_t> syncs;  // the deletions sent before each
    std::mutex m;
    disk.on_syncfs = [&](int) {
      const std::size_t deletions = requests("DELETE").size();
      std::lock_guard lock(m);
      syncs.push_back(deletions);
      return 0;
    };
    int deletions = 0;
    memory_.probe = [&](std::string_view step) {
      if (step == "delete" && ++deletions == 2 && c.removed_during_the_pass) fs::remove(local(late));
    };
    server_->clear_requests();
    PassStats s;
    {
      ScopedFsCalls use(disk);
      s = ok_pass();
    }
    memory_.probe = nullptr;
    const std::vector<std::string> deleted = requests("DELETE");
    EXPECT_EQ(s.del_remote, deleted.size());
    EXPECT_EQ(deleted.size(), files.size() + (c.removed_during_the_pass ? 2 : 1));  // the deepest folder of the tree
    ASSERT_EQ(syncs.size(), c.removed_during_the_pass ? 2u : 1u);
    EXPECT_EQ(syncs[0], 0u);
    if (c.removed_during_the_pass) {
      const auto at = std::find(deleted.begin(), deleted.end(), "/api/files/Sync/" + late);
      ASSERT_NE(at, deleted.end());
      EXPECT_GE(syncs[1], files.size()) << "synced before the walk that missed the folder";
      EXPECT_LE(syncs[1], static_cast<std::size_t>(at - deleted.begin()));
    }
  }
}

}  // namespace
}  // namespace ostrel::test
