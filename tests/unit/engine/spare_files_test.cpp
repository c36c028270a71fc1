/*
 * Checks that SpareFiles hands out a file prepared in advance on a pool thread and gives it the
 * asked name in an open folder. In these tests a take on a fresh SpareFiles yields nothing but
 * sets the making going, so each test takes once, calls settle, and only then expects a spare. A
 * take that succeeds also leads to the next spare. Results are judged from the folder's contents
 * as well as from the returned descriptor.
 */
#include "engine/spare_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <future>
#include <set>
#include <string>

#include "test_tree.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

class Spares : public ::testing::Test {
 protected:
  // Every job posted before has run: the pool has one thread and runs in order.
  void settle() {
    std::promise<void> done;
    boost::asio::post(pool_, [&] { done.set_value(); });
    done.get_future().wait();
  }
  UniqueFd dir(const fs::path& p) const { return UniqueFd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }
  std::set<std::string> names(const fs::path& p) const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(p)) out.insert(e.path().filename().string());
    return out;
  }

  // One thread is what settle relies on: with two, its marker job could finish while an earlier
  // job was still running.
  boost::asio::thread_pool pool_{1};
  TempDir tmp_;
  fs::path root_ = tmp_.path();
};

TEST_F(Spares, EachTakeNamesTheFileMadeAheadAndMakesTheNext) {
  fs::create_directories(root_ / "a" / "b");
  SpareFiles spares(pool_, root_);
  UniqueFd in = dir(root_ / "a" / "b");
  // The mode a file made the usual way gets here.
  UniqueFd usual(::open((root_ / "a" / "usual").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  // The expected mode is read from a real file because the umask cuts 0644: under 077 it would be
  // 0600.
  struct stat made;
  ASSERT_EQ(::fstat(usual.get(), &made), 0);
  EXPECT_FALSE(spares.take(in.get(), "first.part").valid());  // none made yet
  EXPECT_TRUE(names(root_ / "a" / "b").empty());
  for (const char* name : {"one.part", "two.part", "three.part"}) {
    settle();
    UniqueFd f = spares.take(in.get(), name);
    ASSERT_TRUE(f.valid()) << name;
    const std::string text = std::string("bytes of ") + name;
    ASSERT_EQ(::write(f.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    EXPECT_EQ(read_file(root_ / "a" / "b" / name), text);
    struct stat st;
    ASSERT_EQ(::stat((root_ / "a" / "b" / name).c_str(), &st), 0);
    // A count of 2 would mean the file still had another name besides the one it was given.
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode, made.st_mode);
  }
  EXPECT_EQ(names(root_ / "a" / "b"), (std::set<std::string>{"one.part", "two.part", "three.part"}));
}

TEST_F(Spares, WhatIsAtTheNameStaysAndTheSpareWaitsForTheNext) {
  fs::create_directories(root_ / "outside");
  write_file(root_ / "outside" / "secret.txt", "secret");
  fs::create_directories(root_ / "d");
  fs::create_symlink(root_ / "outside" / "secret.txt", root_ / "d" / "link.part");
  // An open with O_CREAT but without O_EXCL would follow this link and create outside/missing.txt,
  // which is checked for below.
  fs::create_symlink(root_ / "outside" / "missing.txt", root_ / "d" / "dangling.part");
  write_file(root_ / "d" / "left.part", "left by an earlier attempt");
  SpareFiles spares(pool_, root_);
  UniqueFd in = dir(root_ / "d");
  (void)spares.take(in.get(), "unused.part");
  settle();
  for (const char* taken : {"link.part", "dangling.part", "left.part"}) {
    EXPECT_FALSE(spares.take(in.get(), taken).valid()) << taken;
  }
  EXPECT_TRUE(fs::is_symlink(root_ / "d" / "link.part"));
  EXPECT_TRUE(fs::is_symlink(root_ / "d" / "dangling.part"));
  EXPECT_FALSE(fs::exists(root_ / "outside" / "missing.txt"));
  EXPECT_EQ(read_file(root_ / "outside" / "secret.txt"), "secret");
  EXPECT_EQ(read_file(root_ / "d" / "left.part"), "left by an earlier attempt");
  // The spare was kept: the next free name gets it without waiting.
  EXPECT_TRUE(spares.take(in.get(), "free.part").valid());
}

TEST_F(Spares, ASpareNeverNamedLeavesNothing) {
  fs::create_directories(root_ / "d");
  {
    SpareFiles spares(pool_, root_);
    UniqueFd in = dir(root_ / "d");
    (void)spares.take(in.get(), "x.part");
    settle();
    ASSERT_TRUE(spares.take(in.get(), "named.part").valid());
    settle();  // the next one is made, and never named
  }
  // The SpareFiles object is gone by now, but jobs it posted may still be queued, so they run
  // before the folders are listed.
  settle();
  EXPECT_EQ(names(root_), (std::set<std::string>{"d"}));
  EXPECT_EQ(names(root_ / "d"), (std::set<std::string>{"named.part"}));
}

TEST_F(Spares, AFolderOnAnotherFileSystemGetsNoneAndTheFolderIsLeftAlone) {
  struct stat here, shm;
  // A file can't be linked or renamed across file systems, so the case needs a folder whose st_dev
  // differs from that of root_.
  if (::stat(root_.c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev ||
      ::access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no second writable file system";
  char tmpl[] = "/dev/shm/ostrel-spares-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path other = tmpl;
  SpareFiles spares(pool_, root_);
  UniqueFd in = dir(other);
  (void)spares.take(in.get(), "a.part");
  // Without this wait the next take could fail merely because no spare was ready yet, and the
  // check would prove nothing.
  settle();
  EXPECT_FALSE(spares.take(in.get(), "b.part").valid());
  EXPECT_TRUE(names(other).empty());
  fs::remove_all(other);
}

}  // namespace
}  // namespace ostrel
