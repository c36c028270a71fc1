#include "engine/scan.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/walk.hpp"
#include "test_tree.hpp"

namespace ostrel {
namespace {

using test::TempDir;
using test::write_file;

std::map<std::string, LocalFile> sorted(const LocalFiles& files) {
  std::map<std::string, LocalFile> out;
  for (const auto& [k, v] : files) out.emplace(k, v);
  return out;
}

// The keys in the order the scan gives them (ascending).
std::vector<std::string> keys(const LocalFiles& files) {
  std::vector<std::string> out;
  for (const auto& [k, v] : files) out.emplace_back(k);
  return out;
}

// Whatever their values and the order they come in, the files read back as a
// map filled the same way holds them: every size and time, the last of a
// repeated path, in byte order.
TEST(LocalFiles, GiveBackEveryValueAsAMapHoldsIt) {
  constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::vector<std::pair<std::string, LocalFile>> rows = {
      {"m/now", {15, 1765900000123}},
      {"a", {0, 0}},
      {"z", {kHuge, kMax}},
      {"b", {127, -1}},
      {"b2", {128, 63}},
      {"b3", {16383, -64}},
      {"c", {16384, 64}},
      {"", {1, kMin}},
      {"m/now", {16, 1765900000124}},
      {"before 1970", {std::uint64_t(1) << 40, -86400000}},
      {"a", {2, 3}},
  };
  std::map<std::string, LocalFile> expected;
  LocalFiles files;
  for (const auto& [path, file] : rows) {
    files.add(path, file);
    expected.insert_or_assign(path, file);
  }
  for (const auto& [path, file] : expected) EXPECT_EQ(files.find(path), file) << "not finished: " << path;
  files.finish();
  EXPECT_EQ(sorted(files), expected);
  EXPECT_EQ(files.size(), expected.size());
  for (const auto& [path, file] : expected) EXPECT_EQ(files.find(path), file) << path;
  EXPECT_EQ(files.find("m"), std::nullopt);
  const LocalFiles listed = {{"b", {1, 2}}, {"a", {3, 4}}};
  EXPECT_EQ(sorted(listed), (std::map<std::string, LocalFile>{{"a", {3, 4}}, {"b", {1, 2}}}));
}

TEST(ScanLocal, KeepsOnlyRegularFilesThatTakePart) {
  TempDir t;
  const auto root = t.path();
  write_file(root / "a.txt", "aaa");
  write_file(root / "sub" / "b.txt", "bb");
  write_file(root / "web" / "node_modules" / "pkg" / "index.js", "x");
  write_file(root / "node_modules", "a file with the name is excluded too");
  write_file(root / "sub" / "Thumbs.db", "t");
  write_file(root / "sub" / ".c.txt.ostrel-part", "partial");
  write_file(root / "Photos" / "2019" / "p.jpg", "p");
  write_file(root / "Photos" / "2020" / "q.jpg", "q");
  // A `\` is part of a name here, but a server listing it would mean a path
  // that leaves the folder; so would a name over 255 bytes as text (a byte
  // that is not UTF-8 reads as three). Such names are reported, not kept.
  write_file(root / "back\\slash", "a backslash is part of the name");
  write_file(root / "dir\\x" / "inner.txt", "below a refused folder");
  write_file(root / "sub" / "c\\d.txt", "c");
  write_file(root / "sub" / "e\\f.tmp", "excluded before it is refused");
  write_file(root / std::string(90, '\xff'), "270 bytes as text");
  write_file(root / std::string(85, '\xff'), "255 bytes as text");
  std::filesystem::create_symlink(root / "a.txt", root / "link-to-file");
  std::filesystem::create_directory_symlink(root / "sub", root / "link-to-dir");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0644), 0);

  ExclusionRules rules;
  rules.excludes = {"node_modules"};
  rules.unsynced = {"Photos/2019"};
  const LocalScan scan = scan_local(root, rules);

  std::string replaced;
  for (int i = 0; i < 85; ++i) replaced += "\xef\xbf\xbd";
  EXPECT_EQ(keys(scan.files), (std::vector<std::string>{"Photos/2020/q.jpg", "a.txt", "sub/b.txt", replaced}));
  std::vector<std::string> refused = scan.refused;
  std::sort(refused.begin(), refused.end());
  EXPECT_EQ(refused, (std::vector<std::string>{"back\\slash", "dir\\x", "sub/c\\d.txt",
                                               replaced + "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}));
  EXPECT_EQ(scan.folders, (std::set<std::string>{"Photos", "Photos/2020", "sub", "web"}));
  EXPECT_EQ(scan_local_folders(root, rules), scan.folders);
  EXPECT_TRUE(scan.unreadable.empty());
  const auto files = sorted(scan.files);
  EXPECT_EQ(files.at("a.txt").size, 3u);
  EXPECT_EQ(files.at("sub/b.txt").size, 2u);
}

TEST(ScanLocal, ModificationTimesInWholeMilliseconds) {
  TempDir t;
  write_file(t / "old", "");
  write_file(t / "epoch", "");
  write_file(t / "just-after", "");
  write_file(t / "one-ms", "");
  write_file(t / "recent", "");
  test::set_mtime(t / "old", -86400, 0);
  test::set_mtime(t / "epoch", 0, 0);
  test::set_mtime(t / "just-after", 0, 999999);
  test::set_mtime(t / "one-ms", 0, 1000000);
  test::set_mtime(t / "recent", 1700000000, 123999999);
  const auto files = sorted(scan_local(t.path(), {}).files);
  EXPECT_EQ(files.at("old").mtime_ms, 0);
  EXPECT_EQ(files.at("epoch").mtime_ms, 0);
  EXPECT_EQ(files.at("just-after").mtime_ms, 0);
  EXPECT_EQ(files.at("one-ms").mtime_ms, 1);
  EXPECT_EQ(files.at("recent").mtime_ms, 1700000000123);
}

TEST(ScanLocal, MissingRootIsEmptyAndReportedUnreadable) {
  TempDir t;
  const LocalScan scan = scan_local(t / "absent", {});
  EXPECT_TRUE(scan.files.empty());
  EXPECT_EQ(scan.unreadable, std::vector<std::string>{""});
}

TEST(ScanLocal, StartingFolderMayBeALink) {
  TempDir t;
  write_file(t / "real" / "f", "f");
  std::filesystem::create_directory_symlink(t / "real", t / "root-link");
  EXPECT_EQ(keys(scan_local(t / "root-link", {}).files), std::vector<std::string>{"f"});
}

// Scans `root` with every permission check in force. Root ignores permission
// bits, so when the tests run as root the scan runs in a child process that has
// given up root for the "nobody" account; the result comes back through a pipe.
struct ScanOutcome {
  bool ran = false;
  std::vector<std::string> files;
  std::vector<std::string> unreadable;
};

ScanOutcome scan_without_privileges(const std::filesystem::path& root) {
  ScanOutcome out;
  auto fill = [&](const LocalScan& s) {
    out.ran = true;
    out.files = keys(s.files);
    out.unreadable = s.unreadable;
    std::sort(out.unreadable.begin(), out.unreadable.end());
  };
  if (::geteuid() != 0) {
    fill(scan_local(root, {}));
    return out;
  }
  int fds[2];
  if (::pipe(fds) != 0) return out;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const LocalScan s = scan_local(root, {});
    std::string text;
    for (const auto& [k, v] : s.files) text += "F" + std::string(k) + "\n";
    for (const auto& u : s.unreadable) text += "U" + u + "\n";
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
      const ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) ::_exit(4);
      p += n;
      left -= static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return out;
  out.ran = true;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    const std::string line = text.substr(start, nl - start);
    (line[0] == 'F' ? out.files : out.unreadable).push_back(line.substr(1));
    start = nl + 1;
  }
  std::sort(out.files.begin(), out.files.end());
  std::sort(out.unreadable.begin(), out.unreadable.end());
  return out;
}

// Names on either side of a folder's `/` in byte order, names that begin
// others, and a folder whose name is not valid UTF-8 (its key is not its
// name): the keys come out once each, in ascending byte order.
TEST(ScanLocal, KeysComeInByteOrder) {
  TempDir t;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"x.txt", "x.txt"}, {"x-1", "x-1"}, {"x0", "x0"}, {"x y/z", "x y/z"}, {"x/y", "x/y"},
      {"x/y.txt/in", "x/y.txt/in"}, {"x/y-", "x/y-"}, {"xy/a", "xy/a"}, {"\xc3\xa9", "\xc3\xa9"},
      {"e\xcc\x81", "e\xcc\x81"}, {"Z", "Z"}, {"a b", "a b"}, {"a/b/c", "a/b/c"}, {"a/b.c", "a/b.c"},
      {"a.b", "a.b"}, {"a0", "a0"}, {"bad/g", "bad/g"}, {"bad\xff/f", "bad\xef\xbf\xbd/f"},
      {"bad\xfe.txt", "bad\xef\xbf\xbd.txt"}, {"bad\xff/zz", "bad\xef\xbf\xbd/zz"}};
  std::set<std::string> expected;
  for (const auto& [name, key] : files) {
    write_file(t / name, name);
    expected.insert(key);
  }
  const LocalScan scan = scan_local(t.path(), {});
  EXPECT_EQ(keys(scan.files), std::vector<std::string>(expected.begin(), expected.end()));
}

TEST(ScanLocal, UnreadableFolderIsReportedNotDropped) {
  TempDir t;
  ::chmod(t.path().c_str(), 0755);
  const auto root = t / "root";
  write_file(root / "ok.txt", "ok");
  write_file(root / "locked" / "secret.txt", "s");
  write_file(root / "open" / "x.txt", "x");
  for (const char* d : {"", "locked", "open"}) ::chmod((root / d).c_str(), 0755);
  for (const char* f : {"ok.txt", "locked/secret.txt", "open/x.txt"}) ::chmod((root / f).c_str(), 0644);
  ASSERT_EQ(::chmod((root / "locked").c_str(), 0), 0);

  const ScanOutcome scan = scan_without_privileges(root);
  if (!scan.ran) GTEST_SKIP() << "could not run the scan without privileges";
  EXPECT_EQ(scan.files, (std::vector<std::string>{"ok.txt", "open/x.txt"}));
  EXPECT_EQ(scan.unreadable, std::vector<std::string>{"locked"});
}

// A folder on another file system than its parent's (a disk mounted inside
// the synced folder) is found, held open on that file system; folders below it
// are not mounts of their own.
TEST(ScanLocal, FindsTheFoldersMountedBelowTheRoot) {
  TempDir t;
  const std::filesystem::path at = t.path() / "in" / "disk";
  std::filesystem::create_directories(at);
  if (::geteuid() != 0 || ::mount("ostrel-test", at.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "no tmpfs can be mounted here (root needed)";
  struct Unmount {
    const std::filesystem::path& at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{at};
  std::filesystem::create_directories(at / "sub" / "deeper");
  write_file(at / "sub" / "f.txt", "on the other file system");
  const LocalScan scan = scan_local(t.path(), {});
  struct stat root, disk;
  ASSERT_EQ(::stat(t.path().c_str(), &root), 0);
  ASSERT_EQ(::stat(at.c_str(), &disk), 0);
  ASSERT_EQ(scan.mounts.size(), 1u);
  EXPECT_EQ(scan.mounts[0].key, "in/disk");
  EXPECT_EQ(scan.mounts[0].dev, disk.st_dev);
  EXPECT_NE(scan.mounts[0].dev, root.st_dev);
  struct stat held;
  ASSERT_TRUE(scan.mounts[0].folder && ::fstat(scan.mounts[0].folder->get(), &held) == 0);
  EXPECT_EQ(held.st_dev, disk.st_dev);
  EXPECT_EQ(held.st_ino, disk.st_ino);
  EXPECT_TRUE(sorted(scan.files).contains("in/disk/sub/f.txt"));
}

// The file system that holds an entry is the one of the deepest mounted
// folder at or above the folder the entry lies in: the mounted folder's own
// entry lies in the file system it is mounted on.
TEST(MountHolding, IsTheDeepestMountAboveTheEntrysFolder) {
  const std::vector<MountedFolder> mounts = {{"a", 1, nullptr}, {"a/b/c", 2, nullptr}, {"z", 3, nullptr}};
  const struct {
    const char* rel;
    const char* holder;  // "" for the root's own
  } cases[] = {
      {"x", ""},           {"a", ""},         {"a/f", "a"},         {"a/b", "a"},         {"a/b/c", "a"},
      {"a/b/c/f", "a/b/c"}, {"a/b/c/d/e", "a/b/c"}, {"ab/f", ""}, {"a/b/cd/f", "a"}, {"z/y", "z"},
  };
  for (const auto& c : cases) {
    const MountedFolder* m = mount_holding(mounts, c.rel);
    EXPECT_EQ(m ? m->key : std::string(), c.holder) << c.rel;
  }
  EXPECT_EQ(mount_holding({}, "a/f"), nullptr);
}

TEST(FindFirstEntry, YieldsRealFoldersOnly) {
  TempDir t;
  write_file(t / "f1", "");
  write_file(t / "d" / "e" / "f2", "");
  std::filesystem::create_directory_symlink(t / "d", t / "junction");
  LocalWalk walk(t.path(), 1);
  std::vector<std::filesystem::path> found;
  while (auto p = find_first_entry(walk)) found.push_back(*p);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::filesystem::path>{t / "d", t / "d" / "e"}));

  TempDir only_files;
  write_file(only_files / "a", "");
  LocalWalk files_walk(only_files.path(), 1);
  EXPECT_EQ(find_first_entry(files_walk), std::nullopt);
}

TEST(LocalHelpers, SlashesAndRelativePaths) {
  EXPECT_EQ(to_slash_path("a\\b\\c"), "a/b/c");
  EXPECT_EQ(to_slash_path("plain/text"), "plain/text");
  EXPECT_EQ(relative_path("/r/root", "/r/root/a/b"), "a/b");
  EXPECT_EQ(relative_path("/r/root", "/r/root"), "");
  EXPECT_EQ(relative_path("/r/root", "/r/rootx/a"), std::nullopt);
  EXPECT_EQ(relative_path("/r/root", "/r/ro\\ot/a"), std::nullopt);
  EXPECT_EQ(relative_path("/r", std::filesystem::path("/r") / std::string("bad\xff", 4)), "bad\uFFFD");
}

TEST(ClearReadonly, GivesBackWritePermissionOnly) {
  TempDir t;
  write_file(t / "f", "x");
  ::chmod((t / "f").c_str(), 0444 | S_ISGID);
  clear_readonly(t / "f");
  struct stat st;
  ASSERT_EQ(::stat((t / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644 | S_ISGID);
  clear_readonly(t / "missing");  // nothing happens, nothing is reported
  ::chmod((t / "f").c_str(), 0640);
  clear_readonly(t / "f");
  ASSERT_EQ(::stat((t / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640);
}

}  // namespace
}  // namespace ostrel
