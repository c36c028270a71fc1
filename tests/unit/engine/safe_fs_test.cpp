/*
 * Checks the file operations that work on a path relative to a root folder: they must not follow a
 * link out of that root, nor replace a file that already exists. The fixture builds a root with
 * links leading to an outside folder, and the tests look at both sides after each call. Fake file
 * system calls make renames fail or lack features, so that the fallbacks run too. The tests on
 * moving out and back follow a file through a trash folder, where taken names get a number.
 */
#include "engine/safe_fs.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/fs_calls.hpp"
#include "fake_fs_calls.hpp"
#include "test_tree.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

class SafeFs : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_);
    fs::create_directories(outside_);
    // Links inside the root that point outside it, at every level.
    fs::create_directory_symlink(outside_, root_ / "link");
    fs::create_directories(root_ / "real");
    fs::create_directory_symlink(outside_, root_ / "real" / "deep");
    write_file(outside_ / "secret.txt", "secret");
    fs::create_symlink(outside_ / "secret.txt", root_ / "file-link");
  }
  // The single entry is secret.txt itself. Counting entries catches a file or folder made through
  // a link, and reading the content catches a write through one; permissions are not covered and
  // need a check of their own.
  bool outside_untouched() const {
    std::size_t n = 0;
    for (auto& e : fs::recursive_directory_iterator(outside_)) {
      (void)e;
      ++n;
    }
    return n == 1 && read_file(outside_ / "secret.txt") == "secret";
  }
  TempDir tmp_;
  // Both paths are built from tmp_, so tmp_ has to stay declared before them.
  fs::path root_ = tmp_ / "root";
  fs::path outside_ = tmp_ / "outside";
};

TEST(SafeRelative, OnlyPlainSegments) {
  for (const char* ok : {"a", "a/b", ".hidden", "a/.b/c", "..a", "a..", "a\\b"}) EXPECT_TRUE(is_safe_relative(ok)) << ok;
  // Empty segments, "." and "..", a leading or trailing slash, a NUL byte and a 256-byte segment
  // are all refused. The explicit length 3 keeps the NUL inside the string; without it the text
  // would end at "a", which is a valid name.
  for (std::string bad : {std::string(""), std::string("/a"), std::string("a/"), std::string("a//b"),
                          std::string("."), std::string(".."), std::string("a/../b"), std::string("a/./b"),
                          std::string("a\0b", 3), std::string(256, 'x')})
    EXPECT_FALSE(is_safe_relative(bad)) << bad;
}

TEST_F(SafeFs, NothingIsMadeOrWrittenThroughALink) {
  // The link is tried as the first segment and then below a real folder, since a check of the
  // first segment alone would miss the second case.
  EXPECT_FALSE(make_dirs_at(root_, "link/new"));
  EXPECT_FALSE(make_dirs_at(root_, "real/deep/new"));
  EXPECT_FALSE(make_dirs_at(root_, "../escape"));
  EXPECT_TRUE(make_dirs_at(root_, "real/ok/sub"));
  EXPECT_TRUE(fs::is_directory(root_ / "real/ok/sub"));

  EXPECT_FALSE(open_regular_read(root_, "file-link"));
  EXPECT_FALSE(open_regular_read(root_, "link/secret.txt"));
  EXPECT_FALSE(hash_at(root_, "link/secret.txt"));
  EXPECT_FALSE(lstat_at(root_, "link/secret.txt"));
  // A link as the last segment is described as a link; only one on the way to the entry makes the
  // call fail, as just above.
  auto st = lstat_at(root_, "file-link");
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISLNK(st->st_mode));

  // Read-only changes and removals never reach the link's target.
  ::chmod((outside_ / "secret.txt").c_str(), 0644);
  // The target was given mode 0644 just before, so a lost owner write bit below could only come
  // from these two calls.
  set_read_only_at(root_, "file-link", true);
  set_read_only_at(root_, "link/secret.txt", true);
  EXPECT_EQ(fs::status(outside_ / "secret.txt").permissions() & fs::perms::owner_write, fs::perms::owner_write);
  EXPECT_FALSE(remove_empty_dir_at(root_, "link"));
  EXPECT_FALSE(move_out_at(root_, "file-link", tmp_ / "trash"));
  EXPECT_FALSE(move_out_at(root_, "link/secret.txt", tmp_ / "trash"));
  EXPECT_FALSE(rename_noreplace_at(root_, "link/secret.txt", "stolen.txt"));
  EXPECT_TRUE(outside_untouched());
  EXPECT_TRUE(fs::is_symlink(root_ / "link"));
}

// On every kind of file system: with RENAME_NOREPLACE, with hard links only,
// and with neither.
TEST_F(SafeFs, RenameNeverReplaces) {
  struct Kind {
    const char* name;
    bool no_noreplace, no_links;
  };
  for (const Kind k : {Kind{"system", false, false}, Kind{"no RENAME_NOREPLACE", true, false},
                       Kind{"neither RENAME_NOREPLACE nor links", true, true}}) {
    SCOPED_TRACE(k.name);
    // Each round ends with c.txt in place, which would make the next round's last rename fail, so
    // the folder is built afresh.
    fs::remove_all(root_ / "real/r");
    write_file(root_ / "real/r/a.txt", "mine");
    write_file(root_ / "real/r/b.txt", "theirs");
    write_file(root_ / "real/r/empty.txt", "");
    fs::create_symlink(outside_ / "secret.txt", root_ / "real/r/l");
    test::FakeFsCalls odd;
    odd.no_noreplace = k.no_noreplace;
    odd.no_links = k.no_links;
    ScopedFsCalls use(odd);
    // The empty file matters because the last fallback reserves names with empty files, and the
    // link because its name is taken whatever it points to.
    for (const char* taken : {"real/r/b.txt", "real/r/empty.txt", "real/r/l"}) {
      SCOPED_TRACE(taken);
      Status s = rename_noreplace_at(root_, "real/r/a.txt", taken);
      ASSERT_FALSE(s);
      ASSERT_NE(s.error().find<std::error_code>(), nullptr);
      EXPECT_EQ(*s.error().find<std::error_code>(), std::errc::file_exists);
      EXPECT_EQ(read_file(root_ / "real/r/a.txt"), "mine");
    }
    EXPECT_EQ(read_file(root_ / "real/r/b.txt"), "theirs");
    EXPECT_EQ(fs::file_size(root_ / "real/r/empty.txt"), 0u);
    EXPECT_TRUE(fs::is_symlink(root_ / "real/r/l"));
    // A free name still works after three refusals, so a refusal leaves nothing that blocks the
    // source.
    EXPECT_TRUE(rename_noreplace_at(root_, "real/r/a.txt", "real/r/c.txt"));
    EXPECT_EQ(read_file(root_ / "real/r/c.txt"), "mine");
    EXPECT_FALSE(fs::exists(root_ / "real/r/a.txt"));
    EXPECT_TRUE(outside_untouched());
  }
}

// Without RENAME_NOREPLACE and links, a rename first reserves its target with
// an empty file. A crash between the reservation and the rename leaves it: it
// is known as a reservation and removed, and no file of a user's is taken for
// one, even empty, without permissions, or with the reservation's time.
TEST_F(SafeFs, ReservationLeftByACrashIsKnownAndNoUserFileIsTakenForOne) {
  struct Crash {};
  const fs::path dir = root_ / "real/v";
  write_file(dir / "a.txt", "mine");
  {
    test::FakeFsCalls odd;
    odd.no_noreplace = true;
    odd.no_links = true;
    // The exception leaves the rename at the point where the target is already reserved and a.txt
    // has not moved yet.
    odd.before_rename = [](const char*) { throw Crash{}; };
    ScopedFsCalls use(odd);
    EXPECT_THROW((void)rename_noreplace_at(root_, "real/v/a.txt", "real/v/t.txt"), Crash);
  }
  EXPECT_EQ(read_file(dir / "a.txt"), "mine");
  struct stat reserved;
  ASSERT_EQ(::lstat((dir / "t.txt").c_str(), &reserved), 0);
  EXPECT_TRUE(is_rename_reservation(reserved));

  // The user's: each has all but one of the reservation's properties.
  const struct timespec mark[2] = {reserved.st_mtim, reserved.st_mtim};
  // The order matters: writing would change the time, so the mark comes after it, and the mode
  // comes last because a file with mode 0 could no longer be opened for writing by an ordinary
  // user.
  auto make = [&](const char* name, const std::string& content, mode_t mode, bool marked) {
    write_file(dir / name, content);
    if (marked) {
      ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), mark, 0), 0);
    }
    ASSERT_EQ(::chmod((dir / name).c_str(), mode), 0);
  };
  // Emptiness, missing permissions and the recorded time must all hold together: no-perms.txt
  // fails on its time alone, the one-byte file on its size alone, marked.txt on its mode alone.
  make("empty.txt", "", 0644, false);
  make("no-perms.txt", "", 0, false);
  make("marked.txt", "", 0644, true);
  make("marked-no-perms-one-byte.txt", "x", 0, true);
  make("marked-read-only.txt", "", 0444, true);
  const char* users[] = {"empty.txt", "no-perms.txt", "marked.txt", "marked-no-perms-one-byte.txt",
                         "marked-read-only.txt"};
  for (const char* name : users) {
    SCOPED_TRACE(name);
    struct stat st;
    ASSERT_EQ(::lstat((dir / name).c_str(), &st), 0);
    EXPECT_FALSE(is_rename_reservation(st));
    // The removal has to make the same distinction by itself, as it is given a name and not the
    // result of the check.
    remove_reservation_at(root_, std::string("real/v/") + name);
    EXPECT_TRUE(fs::exists(dir / name));
  }
  remove_reservation_at(root_, "real/v/t.txt");
  EXPECT_FALSE(fs::exists(dir / "t.txt"));
  // The rename done again now takes the name.
  EXPECT_TRUE(rename_noreplace_at(root_, "real/v/a.txt", "real/v/t.txt"));
  EXPECT_EQ(read_file(dir / "t.txt"), "mine");
}

TEST_F(SafeFs, MoveOutKeepsWhatIsAlreadyThere) {
  const fs::path trash = tmp_ / "trash" / "2024-05-03_140712";
  write_file(root_ / "real/x/y.txt", "one");
  ASSERT_TRUE(move_out_at(root_, "real/x/y.txt", trash));
  // The same path is moved out a second time, now read-only. The trash already holds "one" under
  // that name, so this file must arrive as "y (2).txt" with neither content lost.
  write_file(root_ / "real/x/y.txt", "two");
  ::chmod((root_ / "real/x/y.txt").c_str(), 0444);
  ASSERT_TRUE(move_out_at(root_, "real/x/y.txt", trash));
  EXPECT_EQ(read_file(trash / "real/x/y.txt"), "one");
  EXPECT_EQ(read_file(trash / "real/x/y (2).txt"), "two");
  EXPECT_FALSE(fs::exists(root_ / "real/x/y.txt"));

  // The file is already gone; its path only tells where to start. "x" is empty and goes, and the
  // climb ends at the first folder that still holds something.
  remove_emptied_parents(root_, "real/x/y.txt");
  EXPECT_FALSE(fs::exists(root_ / "real/x"));
  EXPECT_TRUE(fs::exists(root_ / "real"));  // still holds "deep"
  EXPECT_TRUE(fs::exists(root_));
}

// A file moved out goes back to its name, by a rename or, where renames
// fail (another volume), a copy; never over what took the name meanwhile.
TEST_F(SafeFs, MoveBackReturnsAMovedOutFileWithoutReplacing) {
  const fs::path trash = tmp_ / "trash";
  for (const bool renames_fail : {false, true}) {
    SCOPED_TRACE(renames_fail ? "by a copy" : "by a rename");
    test::FakeFsCalls calls;
    // EXDEV is the error a rename gives between two volumes, and it forces the copy.
    if (renames_fail) calls.on_rename = [](int, const char*, int, const char*) { return EXDEV; };
    write_file(root_ / "real/x/y.txt", "one");
    auto moved = move_out_at(root_, "real/x/y.txt", trash);
    ASSERT_TRUE(moved);
    // The returned name is relative to the trash and could carry a number, so the way back uses it
    // and not the original path.
    EXPECT_EQ(*moved, "real/x/y.txt");
    write_file(root_ / "real/x/y.txt", "taken");
    // Installed only now, so that the move out above is done with the real calls in both rounds.
    ScopedFsCalls installed(calls);
    Status back = move_back_at(trash, *moved, root_, "real/x/y.txt");
    ASSERT_FALSE(back);
    const auto* ec = back.error().find<std::error_code>();
    ASSERT_TRUE(ec);
    EXPECT_EQ(*ec, std::errc::file_exists);
    EXPECT_EQ(read_file(root_ / "real/x/y.txt"), "taken");
    // A refused return must leave the trash copy, which is the only one of this content.
    EXPECT_EQ(read_file(trash / *moved), "one");

    fs::remove(root_ / "real/x/y.txt");
    ASSERT_TRUE(move_back_at(trash, *moved, root_, "real/x/y.txt"));
    EXPECT_EQ(read_file(root_ / "real/x/y.txt"), "one");
    // After a copy the source has to be removed as a separate step, which a rename does by itself.
    EXPECT_FALSE(fs::exists(trash / *moved));
    // Never back through a link.
    write_file(trash / "real/x/y.txt", "two");
    EXPECT_FALSE(move_back_at(trash, "real/x/y.txt", root_, "link/secret.txt"));
    EXPECT_TRUE(outside_untouched());
    // Left in the trash, this file would make the next round's move out return "real/x/y (2).txt"
    // and fail the name check.
    fs::remove(trash / "real/x/y.txt");
    fs::remove(root_ / "real/x/y.txt");
  }
}

// The number goes before the extension of the last segment. A leading dot does not start an
// extension, so ".profile" gets its number at the end, like a name without a dot.
TEST(NumberedName, BeforeTheExtension) {
  EXPECT_EQ(numbered_name("a/b.txt", 2), "a/b (2).txt");
  EXPECT_EQ(numbered_name(".profile", 3), ".profile (3)");
  EXPECT_EQ(numbered_name("Makefile", 2), "Makefile (2)");
}

}  // namespace
}  // namespace ostrel
