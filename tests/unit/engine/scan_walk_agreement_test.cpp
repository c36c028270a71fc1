// scan_local lists folders on several threads and then puts the results in walk
// order. Over a tree of many folders (with excluded names, unsynced sub-paths,
// links and a FIFO among them) it must give exactly what one LocalWalk under
// the same filter gives, and scan_local_folders the walk's folders.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "engine/path_text.hpp"
#include "engine/scan.hpp"
#include "engine/walk.hpp"
#include "test_tree.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

TEST(ScanWalkAgreement, ManyFoldersGiveWhatOneWalkGives) {
  TempDir t;
  const fs::path root = t / "root";
  for (int a = 0; a < 12; ++a) {
    for (int b = 0; b < 9; ++b) {
      const fs::path dir = root / ("a" + std::to_string(a)) / ("b" + std::to_string(b));
      for (int f = 0; f < 5; ++f) write_file(dir / ("f" + std::to_string(f) + ".txt"), std::string(a + b + f, 'x'));
      if (b == 3) write_file(dir / "node_modules" / "x.js", "x");
      if (b == 4) write_file(dir / "cache.tmp", "t");
      if (b == 5) fs::create_directory_symlink(dir.parent_path(), dir / "loop");
      if (b == 6) fs::create_symlink(dir / "f0.txt", dir / "link.txt");
    }
  }
  write_file(root / "a2" / "skip" / "deep" / "s.txt", "s");
  ASSERT_EQ(::mkfifo((root / "a1" / "fifo").c_str(), 0644), 0);

  ExclusionRules rules;
  rules.excludes = {"node_modules", "*.tmp"};
  rules.unsynced = {"a2/skip", "a7/b8"};

  std::map<std::string, LocalFile> walked;
  std::set<std::string> walked_dirs;
  LocalWalk walk(root, 0, [&](const fs::path& p, int depth) { return walk_filter(rules, root, p, depth); });
  while (auto e = walk.next()) {
    const auto key = relative_text(root, e->path);
    ASSERT_TRUE(key);
    if (e->kind == WalkEntry::Kind::file) walked[*key] = LocalFile{e->size, e->mtime_ms};
    if (e->kind == WalkEntry::Kind::dir && e->depth > 0) walked_dirs.insert(*key);
  }
  ASSERT_EQ(walked.size(), 12u * 9u * 5u - 5u);  // a7/b8 is not synchronised

  for (int round = 0; round < 5; ++round) {
    const LocalScan scan = scan_local(root, rules);
    EXPECT_TRUE(scan.unreadable.empty());
    ASSERT_EQ(scan.files.size(), walked.size());
    for (const auto& [key, w] : walked) {
      const std::optional<LocalFile> found = scan.files.find(key);
      ASSERT_TRUE(found) << key;
      EXPECT_EQ(*found, w) << key;
    }
    EXPECT_EQ(scan_local_folders(root, rules), walked_dirs);
  }
}

}  // namespace
}  // namespace ostrel
