#include "engine/pass_workers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/runtime.hpp"
#include "test_tree.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

TEST(HashFile, DigestsAndErrors) {
  TempDir t;
  write_file(t / "empty", "");
  write_file(t / "big", std::string(200000, 'x'));
  Runtime rt(0, 1);
  auto empty = rt.block_on(hash_file(rt.blocking(), t / "empty"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  auto big = hash_file_blocking(t / "big");
  ASSERT_TRUE(big.ok());
  // b3sum of 200000 times "x", longer than several 64 KiB reads.
  EXPECT_EQ(*big, "ad6f6f8b9ee9c1c35cfc29351576305c740f6316d958c486a8406ca3cb821fe6");
  auto missing = hash_file_blocking(t / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().full(), "No such file or directory");
  auto folder = hash_file_blocking(t.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().full(), "Is a directory");
}

TEST(ListLocalPaths, RealFoldersOnly) {
  TempDir t;
  write_file(t / "a" / "x", "");
  fs::create_directories(t / "a" / "b");
  fs::create_directories(t / "node_modules" / "pkg");
  fs::create_directories(t / "target" / "inside");
  fs::create_directory_symlink(t / "target", t / "a" / "junction");
  ExclusionRules rules;
  rules.excludes = {"node_modules"};
  Runtime rt(0, 1);
  const auto paths = rt.block_on(list_local_paths(rt.blocking(), t.path(), rules));
  EXPECT_EQ(paths, (std::set<std::string>{"a", "a/b", "target", "target/inside"}));
}

struct FakeEntry {};

TEST(NextVanishedLocal, YieldsWhatVanishedHereOnly) {
  BaseMap files = {
      {"gone-both", {}}, {"gone-here", {}}, {"kept", {}}, {"shared/doc", {}}, {"shared-old/doc", {}},
      {"locked/inner", {}}};
  LocalFiles local = {{"kept", LocalFile{}}};
  std::map<std::string, FakeEntry> remote = {
      {"gone-here", {}}, {"kept", {}}, {"shared/doc", {}}, {"shared-old/doc", {}}, {"locked/inner", {}}};
  const std::vector<ShareRoot> shares = {{"shared", true, true}};
  const std::vector<std::string> unreadable = {"locked"};
  auto it = next_vanished_local(files, local, remote, shares, unreadable);
  std::vector<std::string> got;
  while (auto p = it.next()) got.push_back(*p);
  EXPECT_EQ(got, (std::vector<std::string>{"gone-here", "shared-old/doc"}));

  // The whole folder could not be read: nothing vanished.
  auto unseen = next_vanished_local(files, local, remote, shares, std::vector<std::string>{""});
  EXPECT_EQ(unseen.next(), std::nullopt);
  // Nothing is on the server: nothing vanished either.
  std::map<std::string, FakeEntry> empty_remote;
  auto none = next_vanished_local(files, local, empty_remote, shares);
  EXPECT_EQ(none.next(), std::nullopt);
}

TEST(UnionPaths, EveryKeyOnceInTheOrderOfASet) {
  struct Case {
    std::vector<std::string> local, remote, state;
  };
  const std::vector<Case> cases = {
      {{}, {}, {}},
      {{"b", "a"}, {}, {}},
      {{}, {"x"}, {}},
      {{}, {}, {"x", "y"}},
      {{"a", "c", "e"}, {"b", "c", "d"}, {"a", "d", "f"}},
      {{"z", "a/b", "a", "a b", "A", "é", "e\xcc\x81", "a/b/c"}, {"a/b", "a!", "é"}, {"A", "zz", "a b"}},
      {{"same"}, {"same"}, {"same"}},
  };
  for (const auto& c : cases) {
    LocalFiles local;
    for (const auto& p : c.local) local.add(p, LocalFile{});
    local.finish();
    std::map<std::string, FakeEntry> remote;
    for (const auto& p : c.remote) remote.emplace(p, FakeEntry{});
    BaseMap state;
    for (const auto& p : c.state) state.try_emplace(p);
    std::set<std::string> expected(c.local.begin(), c.local.end());
    expected.insert(c.remote.begin(), c.remote.end());
    expected.insert(c.state.begin(), c.state.end());
    const PathUnion paths(local, remote, state);
    EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.end()),
              std::vector<std::string>(expected.begin(), expected.end()));
  }
}

// A step erases and inserts state keys while the union is walked: what the
// union gives stays as it was when it was made.
TEST(UnionPaths, OutlivesTheStateKeysItWasMadeFrom) {
  const LocalFiles local = {{"b", LocalFile{}}};
  const std::map<std::string, FakeEntry> remote = {{"d", {}}};
  std::map<std::string, Base> state = {{"a-state-only-key-longer-than-a-short-string", {}}, {"b", {}}, {"c", {}}};
  const PathUnion paths(local, remote, state);
  state.clear();
  state["a"] = Base{};
  state["bb"] = Base{};
  EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.end()),
            (std::vector<std::string>{"a-state-only-key-longer-than-a-short-string", "b", "c", "d"}));
}

TEST(PathPredicates, BelowMeansStrictlyBelow) {
  const std::vector<ShareRoot> shares = {{"docs", true, false}, {"rw", true, true}};
  EXPECT_TRUE(is_in_read_only_share(shares, "docs"));
  EXPECT_TRUE(is_in_read_only_share(shares, "docs/a/b"));
  EXPECT_FALSE(is_in_read_only_share(shares, "docs-old"));
  EXPECT_FALSE(is_in_read_only_share(shares, "rw/x"));

  const std::map<std::string, int> map = {{"a", 1}, {"a-b", 1}, {"a.c/d", 1}, {"b/c", 1}};
  EXPECT_FALSE(has_key_below(map, "a"));
  EXPECT_TRUE(has_key_below(map, "a.c"));
  EXPECT_TRUE(has_key_below(map, "b"));
  EXPECT_FALSE(has_key_below(map, "b/c"));
  const std::set<std::string> set = {"x", "x/y"};
  EXPECT_TRUE(has_key_below(set, "x"));
  EXPECT_FALSE(has_key_below(set, "x/y"));
}

TEST(WatcherFilter, TriggersOncePerRelevantEvent) {
  ExclusionRules rules;
  rules.excludes = {"*.bak"};
  rules.reserved = {".config/ostrel"};
  const fs::path root = "/home/marie/Ostrel";
  int triggers = 0;
  auto filter = watcher_filter(root, rules, [&] { ++triggers; });
  auto event = [](WatchKind k, std::vector<fs::path> paths) { return WatchEvent{k, std::move(paths), ""}; };
  struct Case {
    std::vector<WatchEvent> events;
    int want;
  };
  const std::vector<Case> cases = {
      {{event(WatchKind::modified, {root / "a.txt"})}, 1},
      {{event(WatchKind::modified, {root / "a.bak"})}, 0},
      {{event(WatchKind::created, {root / "sub" / ".a.txt.ostrel-part"})}, 0},
      {{event(WatchKind::modified, {root / ".config" / "ostrel" / "status.json"})}, 0},
      {{event(WatchKind::renamed, {root / "a.bak", root / "a.txt"})}, 1},
      {{event(WatchKind::renamed, {root / "a.txt", root / "b.txt"})}, 1},
      {{event(WatchKind::removed, {"/elsewhere/x"})}, 1},
      {{event(WatchKind::modified, {})}, 0},
      {{event(WatchKind::error, {root / "a.txt"})}, 0},
      {{event(WatchKind::rescan, {root})}, 1},
      {{event(WatchKind::modified, {root / "a.txt"}), event(WatchKind::created, {root / "b.txt"})}, 2},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    triggers = 0;
    filter(cases[i].events);
    EXPECT_EQ(triggers, cases[i].want) << "case " << i;
  }
}

}  // namespace
}  // namespace ostrel
