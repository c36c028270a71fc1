// The mirror listing's statuses and order, from both sides and the state.
#include <gtest/gtest.h>

#include "src/folders/mirror_listing.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::desktop;

const std::string kHash(64, 'a');
const std::string kOther(64, 'b');

Entry server_file(std::string name, std::optional<std::string> hash, std::int64_t size = 5) {
  Entry e;
  e.name = name;
  e.path = name;
  e.size = size;
  e.mtime = 1'000;
  e.hash = std::move(hash);
  return e;
}
Entry server_dir(std::string name) {
  Entry e;
  e.name = name;
  e.path = name;
  e.is_dir = true;
  return e;
}
LocalChild local_file(std::int64_t size = 5, std::int64_t mtime = 2'000) { return {false, {size, mtime}}; }
LocalChild local_dir() { return {true, {4096, 3'000}}; }

TEST(MirrorItems, StatusMatrix) {
  State state;
  state.files["sub/same.txt"] = Base{kHash, 5, 2'000};
  state.files["sub/local-changed.txt"] = Base{kHash, 5, 2'000};
  state.files["sub/server-changed.txt"] = Base{kHash, 5, 2'000};
  state.files["sub/both-changed.txt"] = Base{kHash, 5, 2'000};
  state.files["sub/no-hash.txt"] = Base{kHash, 5, 2'000};
  state.files["sub/gone-server.txt"] = Base{kHash, 5, 2'000};
  state.files["sub/gone-local.txt"] = Base{kHash, 5, 2'000};
  state.dirs = {"sub/known-local", "sub/known-server"};

  std::map<std::string, LocalChild> local = {
      {"same.txt", local_file()},          {"local-changed.txt", local_file(6)},
      {"server-changed.txt", local_file()}, {"both-changed.txt", local_file(5, 9'999)},
      {"no-hash.txt", local_file()},       {"new-local.txt", local_file()},
      {"gone-server.txt", local_file()},   {"both-new.txt", local_file()},
      {"d", local_dir()},                  {"known-local", local_dir()},
      {"new-dir", local_dir()},            {"mixed", local_file()},
      {"off", local_dir()},                {"x.psd", local_file()},
  };
  std::map<std::string, Entry> remote;
  for (auto e : {server_file("same.txt", kHash), server_file("local-changed.txt", kHash),
                 server_file("server-changed.txt", kOther), server_file("both-changed.txt", kOther),
                 server_file("no-hash.txt", std::nullopt), server_file("new-remote.txt", kHash),
                 server_file("gone-local.txt", kHash), server_file("both-new.txt", kHash), server_dir("d"),
                 server_dir("known-server"), server_dir("remote-dir"), server_dir("mixed"), server_file("Thumbs.db", kHash)})
    remote[e.name] = e;

  auto items = mirror_items("sub", local, remote, state, {"*.psd"}, {"sub/off"});
  std::map<std::string, std::string> got;
  for (const auto& i : items) got[i.name] = i.status;
  const std::map<std::string, std::string> want = {
      {"same.txt", "synced"},           {"local-changed.txt", "upload"},  {"server-changed.txt", "download"},
      {"both-changed.txt", "conflict"}, {"no-hash.txt", "download"},      {"new-local.txt", "upload"},
      {"new-remote.txt", "download"},   {"gone-server.txt", "delete_local"}, {"gone-local.txt", "delete_remote"},
      {"both-new.txt", "pending"},      {"d", "dir"},                     {"known-local", "delete_local"},
      {"known-server", "delete_remote"}, {"new-dir", "upload"},           {"remote-dir", "download"},
      {"mixed", "dir"},                 {"off", "unsynced"},              {"x.psd", "excluded"},
      {"Thumbs.db", "excluded"},
  };
  EXPECT_EQ(got, want);
  for (const auto& i : items) {
    EXPECT_EQ(i.path, "sub/" + i.name);
    if (i.name == "x.psd") {
      EXPECT_EQ(i.rule, "*.psd");
      EXPECT_EQ(i.rule_label, "Fichiers .psd");
      EXPECT_EQ(i.remote, std::nullopt);
    }
    if (i.name == "Thumbs.db") {
      EXPECT_EQ(i.rule, std::nullopt);
      EXPECT_EQ(i.local, std::nullopt);
    }
    if (i.name == "mixed") {
      EXPECT_TRUE(i.is_dir);
    }
  }
}

TEST(MirrorItems, FirstSegmentTestedAgainstAllPatternsFirst) {
  std::map<std::string, Entry> remote = {{"x.swp", server_file("x.swp", kHash)}};
  auto items = mirror_items("target", {}, remote, State{}, {"*.swp", "target"}, {});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].status, "excluded");
  EXPECT_EQ(items[0].rule, "target");
}

TEST(MirrorItems, FoldersFirstThenLowerCasedNamesKeepingByteOrder) {
  std::map<std::string, LocalChild> local = {
      {"b", local_dir()}, {"A", local_dir()}, {"a.txt", local_file()}, {"B.txt", local_file()},
      {"Readme", local_file()}, {"README", local_file()}};
  auto items = mirror_items("", local, {}, State{}, {}, {});
  std::vector<std::string> names;
  for (const auto& i : items) names.push_back(i.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "a.txt", "B.txt", "README", "Readme"}));
  EXPECT_EQ(items[0].path, "A");
}

TEST(MirrorItems, OtherFolderNamesItsLocalRootAndNeverItself) {
  SyncFolder found;
  found.id = "p";
  found.remote = "Projets";
  found.local = "/sync/p";
  SyncFolder other;
  other.id = "c";
  other.remote = "/Projets/Clients/";
  other.local = "/sync/clients";
  SyncFolder same_root = found;  // another entry with the found folder's id
  same_root.remote = "Projets/Vieux";
  std::map<std::string, Entry> remote = {{"Clients", server_dir("Clients")}, {"Vieux", server_dir("Vieux")}};
  auto items = mirror_items("", {}, remote, State{}, {}, {"Clients", "Vieux"});
  mark_other_folders(items, {found, other, same_root}, found);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].status, "other_folder");
  EXPECT_EQ(items[0].rule_label, "/sync/clients");
  EXPECT_EQ(items[1].status, "unsynced");
  EXPECT_EQ(items[1].rule_label, std::nullopt);
}

TEST(MirrorListing, JsonKeepsEveryFieldInOrder) {
  MirrorListing l;
  l.path = "sub";
  l.remote_root = "Projets";
  l.local_root = "/sync/p";
  MirrorItem i;
  i.name = "a";
  i.path = "sub/a";
  i.local = ItemMeta{1, 2};
  i.status = "upload";
  l.items.push_back(i);
  EXPECT_EQ(mirror_listing_to_json(l),
            R"({"path":"sub","remote_root":"Projets","local_root":"/sync/p","unsynced":false,"items":[{"name":"a",)"
            R"("path":"sub/a","is_dir":false,"local":{"size":1,"mtime_ms":2},"remote":null,"status":"upload",)"
            R"("shared_by":null,"rule":null,"rule_label":null}]})");
}

}  // namespace
