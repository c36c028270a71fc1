/*
 * Checks the helpers of a sync pass: hashing, listing folders, finding what vanished locally,
 * walking the merged paths and filtering watcher events. PathUnion merges the sorted keys of local
 * files, server and state, and AscendingFinder answers lookups along such a walk; both are
 * compared with plain standard containers or LocalFiles' own search. LocalFiles filled through
 * add() is closed with finish() before it is used. A finder over a map that has changed needs
 * reset() before its next lookup. Share roots and "below" go by whole path segments, so a name
 * that merely starts alike does not match.
 */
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
  // 200000 bytes are three full 64 KiB reads (196608) and a short one of 3392, so the digest is
  // right only if a partial last read is counted by its real length.
  write_file(t / "big", std::string(200000, 'x'));
  Runtime rt(0, 1);
  // Goes through the runtime's blocking pool, while the calls further down run the same hashing
  // directly on this thread.
  auto empty = rt.block_on(hash_file(rt.blocking(), t / "empty"));
  ASSERT_TRUE(empty.ok());
  // The digest of no bytes: an empty file has a hash like others and is not an error.
  EXPECT_EQ(*empty, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  auto big = hash_file_blocking(t / "big");
  ASSERT_TRUE(big.ok());
  // b3sum of 200000 times "x", longer than several 64 KiB reads.
  EXPECT_EQ(*big, "ad6f6f8b9ee9c1c35cfc29351576305c740f6316d958c486a8406ca3cb821fe6");
  auto missing = hash_file_blocking(t / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().full(), "No such file or directory");
  // On Linux a folder can be opened for reading and fails only when it is read, so a check of the
  // open alone would miss this.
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
  // A link to a folder is neither listed nor entered. Following it would add "a/junction/inside",
  // a second path to the same folder, and a link to a parent would never end.
  fs::create_directory_symlink(t / "target", t / "a" / "junction");
  ExclusionRules rules;
  rules.excludes = {"node_modules"};
  Runtime rt(0, 1);
  const auto paths = rt.block_on(list_local_paths(rt.blocking(), t.path(), rules));
  EXPECT_EQ(paths, (std::set<std::string>{"a", "a/b", "target", "target/inside"}));
}

// An empty value is enough, because next_vanished_local and PathUnion are checked here only
// through the keys of the server map.
struct FakeEntry {};

TEST(NextVanishedLocal, YieldsWhatVanishedHereOnly) {
  // Only a path known to the state, missing locally and still on the server counts. "gone-both" is
  // already off the server and "kept" is still here. "shared/doc" lies under a share root, while
  // "shared-old/doc" only starts with the same letters. "locked/inner" is below a folder that
  // could not be read, so its absence proves nothing.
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
  // The sixth case tests byte order: after "a" come "a b" (0x20), "a!" (0x21) and "a/b" (0x2F).
  // The composed "é" and "e" with a combining accent are different bytes, so they stay two keys.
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
    // Rows may have been added out of order, as "b" then "a" in the second case; the merge relies
    // on sorted input.
    local.finish();
    std::map<std::string, FakeEntry> remote;
    for (const auto& p : c.remote) remote.emplace(p, FakeEntry{});
    BaseMap state;
    for (const auto& p : c.state) state.try_emplace(p);
    // The set sorts by unsigned bytes and drops repeats, which is exactly what the union has to
    // give.
    std::set<std::string> expected(c.local.begin(), c.local.end());
    expected.insert(c.remote.begin(), c.remote.end());
    expected.insert(c.state.begin(), c.state.end());
    const PathUnion paths(local, remote, state);
    EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.end()),
              std::vector<std::string>(expected.begin(), expected.end()));
    EXPECT_EQ(paths.empty(), expected.empty());
    // From any key, present or not, the walk goes on as the set's would.
    std::vector<std::string> keys(expected.begin(), expected.end());
    // Includes a start before the first key (""), one past the last ("\xff") and gaps such as
    // "a/", which falls between "a!" and "a/b".
    for (const std::string k : {"", "a", "a/", "aa", "b", "same", "zzz", "\xff"}) keys.push_back(k);
    for (const auto& k : keys) {
      EXPECT_EQ(std::vector<std::string>(paths.lower_bound(k), paths.end()),
                std::vector<std::string>(expected.lower_bound(k), expected.end()))
          << "from " << k;
    }
  }
}

// A step erases and inserts state keys while the union is walked: what the
// union gives stays as it was when it was made.
TEST(UnionPaths, OutlivesTheStateKeysItWasMadeFrom) {
  const LocalFiles local = {{"b", LocalFile{}}};
  const std::map<std::string, FakeEntry> remote = {{"d", {}}};
  // The long key does not fit inside a std::string object, so its bytes are on the heap. A union
  // holding only a view of them would read freed memory after clear().
  std::map<std::string, Base> state = {{"a-state-only-key-longer-than-a-short-string", {}}, {"b", {}}, {"c", {}}};
  const PathUnion paths(local, remote, state);
  state.clear();
  state["a"] = Base{};
  state["bb"] = Base{};
  // "c" is still given although it was erased, and the new "a" and "bb" do not appear.
  EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.end()),
            (std::vector<std::string>{"a-state-only-key-longer-than-a-short-string", "b", "c", "d"}));
}

// Every series of lookups gives what a search of the map would, in whatever
// order the paths come: ascending (the walk), repeated, going back, absent,
// before the first and past the last row.
TEST(AscendingFinder, FindsWhatASearchFinds) {
  const std::vector<std::string> rows = {"a", "a b", "a/b", "a/b/c", "ab", "b", "é", "z"};
  const std::vector<std::vector<std::string>> series = {
      {"a", "a b", "a/b", "a/b/c", "ab", "b", "é", "z"},
      {"", "a", "a", "a/b", "a/b", "zz"},
      {"0", "a/", "a/b/", "aa", "c", "~"},
      {"z", "a", "é", "b", "a/b/c", "a b", ""},
      {"b", "a/b/c", "a/b/c", "a", "ab", "b"},
  };
  LocalFiles local;
  std::map<std::string, int> map;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    local.add(rows[i], LocalFile{i + 1, -std::int64_t(i)});  // each row its own values
    map.emplace(rows[i], int(i));
  }
  local.finish();
  for (const auto& paths : series) {
    // One finder serves a whole series, so the place it reached in one lookup carries into the
    // next; a new finder for each path would not test that.
    AscendingFinder in_table(local);
    AscendingFinder in_map(map);
    for (const auto& p : paths) {
      const std::optional<LocalFile> expected = local.find(p);
      const std::optional<LocalFile> got = in_table.value(p);
      EXPECT_EQ(got, expected) << p;
      EXPECT_EQ(in_map.contains(p), map.count(p) == 1) << p;
    }
  }
  const LocalFiles empty;
  AscendingFinder none(empty);
  EXPECT_EQ(none.value("a"), std::nullopt);
}

// The state changes under the walk, as a step changes it: after reset() the
// finder sees the map as it is now.
TEST(AscendingFinder, GoesOnAfterTheMapChanged) {
  BaseMap state;
  // Keys run from f1000 to f1299 with sizes 0 to 299. Four digits throughout keep text order equal
  // to number order.
  for (int i = 0; i < 300; ++i) state.insert_or_assign("f" + std::to_string(1000 + i), Base{"", std::uint64_t(i), 0});
  AscendingFinder finder(state);
  // Places the finder on the row that is erased next.
  ASSERT_NE(finder.value("f1100"), nullptr);
  state.erase("f1100");
  state.insert_or_assign("f1100a", Base{"", 7, 0});
  for (int i = 1000; i < 1064; ++i) state.erase("f" + std::to_string(i));  // a leaf goes
  // Erasing and inserting can move or free the rows the finder was standing on, so it must be
  // placed anew before it is used.
  finder.reset("f1100");
  EXPECT_EQ(finder.value("f1100"), nullptr);
  ASSERT_NE(finder.value("f1100a"), nullptr);
  EXPECT_EQ(finder.value("f1100a")->size, 7u);
  EXPECT_EQ(finder.value("f1299")->size, 299u);
  EXPECT_EQ(finder.value("f1001"), nullptr);  // back before the walk: searched
  // The first key left after f1000 to f1063 were erased; its size is still 64.
  EXPECT_EQ(finder.value("f1064")->size, 64u);
}

TEST(PathPredicates, BelowMeansStrictlyBelow) {
  // "docs" and "rw" differ only in the last flag, and only "docs" counts as read-only.
  const std::vector<ShareRoot> shares = {{"docs", true, false}, {"rw", true, true}};
  EXPECT_TRUE(is_in_read_only_share(shares, "docs"));
  EXPECT_TRUE(is_in_read_only_share(shares, "docs/a/b"));
  EXPECT_FALSE(is_in_read_only_share(shares, "docs-old"));
  EXPECT_FALSE(is_in_read_only_share(shares, "rw/x"));

  // "a-b" and "a.c/d" sort between "a" and anything starting with "a/", since '-' and '.' come
  // before '/'. Looking only at the key right after "a" would therefore not tell whether something
  // lies below it.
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
  // The callback counts through a reference, so the same filter can serve all the cases.
  auto filter = watcher_filter(root, rules, [&] { ++triggers; });
  auto event = [](WatchKind k, std::vector<fs::path> paths) { return WatchEvent{k, std::move(paths), ""}; };
  struct Case {
    std::vector<WatchEvent> events;
    int want;
  };
  // An event triggers at most once, and one relevant path is enough: a.bak renamed to a.txt gives
  // 1, and so does a.txt to b.txt. Partial files and reserved folders stay silent, or the client's
  // own writes would set it off again. A path outside the root does trigger, while an event
  // without paths or of kind error does not. Two events in one batch give 2.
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
    // The counter is shared by all cases and must start from zero in each.
    triggers = 0;
    filter(cases[i].events);
    EXPECT_EQ(triggers, cases[i].want) << "case " << i;
  }
}

}  // namespace
}  // namespace ostrel
