// The configuration folder and the files the engine writes into it hold the
// user's file list and status: private to the user, like client.json, also
// when the folder or the files were made earlier with looser modes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "config/config_paths.hpp"
#include "engine/engine.hpp"
#include "engine/publish.hpp"
#include "engine/state.hpp"
#include "test_tree.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class PrivateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(config_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(config_.c_str(), 0755), 0);
    ::setenv("OSTREL_CLIENT_DIR", config_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("OSTREL_CLIENT_DIR"); }

  TempDir tmp_;
  fs::path config_ = tmp_.path() / "config";
};

TEST_F(PrivateFiles, AnExistingOpenFolderIsNarrowedWhenOpened) {
  auto dir = config_dir();
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(mode_of(config_), 0700u);
}

TEST_F(PrivateFiles, StateFilesAndTheirTemporaryFilesAreTheUsersOnly) {
  const fs::path state = config_ / "state-0123456789abcdef.json";
  State s;
  s.files["a.txt"] = Base{std::string(64, 'a'), 1, 1};
  ASSERT_TRUE(save_state(s, state).ok());
  EXPECT_EQ(mode_of(state), 0600u);

  // A temporary file left behind with the old mode becomes the state file.
  write_file(fs::path(state.string() + ".tmp"), "{}");
  ASSERT_EQ(::chmod((state.string() + ".tmp").c_str(), 0644), 0);
  ASSERT_TRUE(save_state(s, state).ok());
  EXPECT_EQ(mode_of(state), 0600u);
}

TEST_F(PrivateFiles, StatusFileIsTheUsersOnlyAlsoWhenItExisted) {
  for (bool existed : {false, true}) {
    const fs::path status = config_ / "status.json";
    if (existed) {
      write_file(status, "{}");
      ASSERT_EQ(::chmod(status.c_str(), 0644), 0);
    }
    Engine e;
    e.folder_id = "aaa";
    e.status.folder = "aaa";
    auto [tx, rx] = make_watch(FolderStatus{});
    publish_status(e, tx);
    EXPECT_EQ(mode_of(status), 0600u) << existed;
  }
}

}  // namespace
}  // namespace ostrel
