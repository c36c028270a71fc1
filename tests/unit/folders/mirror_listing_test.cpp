// The mirror listing's statuses, order and reply, from both sides and the state.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/folders/mirror_listing.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::desktop;
using ojson = nlohmann::ordered_json;

// Builds one folder level from its local children, the server's entries and the state of the last
// sync, then checks the JSON reply. Control follows a fixed order: construct MirrorLevel, add the
// remote entries, call finish(), optionally mark other folders, then call reply(), which uses the
// level up. level_of() covers the steps up to finish(), and items_of() does the last one and keeps
// the items. kHash plays the content known at the last sync and kOther a changed one.
const std::string kHash(64, 'a');
const std::string kOther(64, 'b');

// The modification time of 1000 differs on purpose from the 2000 in the state: same.txt is still
// "synced", so a server file is judged by its hash and not by its time.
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
// The defaults equal the size and time of the Base records in StatusMatrix, so a plain
// local_file() means "unchanged since the last sync". Another size or time makes it a local
// change.
LocalChild local_file(std::int64_t size = 5, std::int64_t mtime = 2'000) { return {false, {size, mtime}}; }
LocalChild local_dir() { return {true, {4096, 3'000}}; }

// The level with the server's entries added in this order, finished.
MirrorLevel level_of(const std::string& sub, std::map<std::string, LocalChild> local, std::vector<Entry> remote,
                     const State& state, std::vector<std::string> excludes, std::vector<std::string> unsynced) {
  MirrorLevel level(sub, std::move(local), state, std::move(excludes), std::move(unsynced));
  // The entries are handed over as mutable elements of this function's own copy, so the caller's
  // vector keeps its values.
  for (Entry& e : remote) level.add_remote(e);
  level.finish();
  return level;
}
// Taken by value because reply() needs a level it may consume; a caller holding a named level has
// to move it in.
ojson items_of(MirrorLevel level) { return ojson::parse(std::move(level).reply({}))["items"]; }

TEST(MirrorItems, StatusMatrix) {
  State state;
  // Each record is the common ancestor of both sides. For local-changed.txt, local size 6 against
  // 5 with the same hash gives "upload"; for server-changed.txt, kOther alone gives "download";
  // for both-changed.txt, time 9999 against 2000 together with kOther gives "conflict".
  state.files["sub/same.txt"] = Base{kHash, 5, 2'000};
  state.files["sub/local-changed.txt"] = Base{kHash, 5, 2'000};
  state.files["sub/server-changed.txt"] = Base{kHash, 5, 2'000};
  state.files["sub/both-changed.txt"] = Base{kHash, 5, 2'000};
  state.files["sub/no-hash.txt"] = Base{kHash, 5, 2'000};
  state.files["sub/gone-server.txt"] = Base{kHash, 5, 2'000};
  state.files["sub/gone-local.txt"] = Base{kHash, 5, 2'000};
  // A recorded folder missing on one side was deleted there, so the other side is to follow:
  // known-local gives "delete_local" and known-server "delete_remote". Unrecorded folders are new,
  // and are uploaded or downloaded.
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
  // Two entries lack something to compare. no-hash.txt has no server hash, so it cannot be shown
  // unchanged and is downloaded; both-new.txt has no record, so it stays "pending" although both
  // sizes are 5.
  std::vector<Entry> remote = {
      server_file("same.txt", kHash),     server_file("local-changed.txt", kHash),
      server_file("server-changed.txt", kOther), server_file("both-changed.txt", kOther),
      server_file("no-hash.txt", std::nullopt), server_file("new-remote.txt", kHash),
      server_file("gone-local.txt", kHash), server_file("both-new.txt", kHash),
      server_dir("d"),                    server_dir("known-server"),
      server_dir("remote-dir"),           server_dir("mixed"),
      server_file("Thumbs.db", kHash)};

  // Patterns are tried on names, but the unsynced list holds paths from the synced root, hence
  // "sub/off" and not "off".
  const ojson items = items_of(level_of("sub", local, remote, state, {"*.psd"}, {"sub/off"}));
  std::map<std::string, std::string> got;
  for (const auto& i : items) got[i["name"]] = i["status"];
  const std::map<std::string, std::string> want = {
      {"same.txt", "synced"},           {"local-changed.txt", "upload"},  {"server-changed.txt", "download"},
      {"both-changed.txt", "conflict"}, {"no-hash.txt", "download"},      {"new-local.txt", "upload"},
      {"new-remote.txt", "download"},   {"gone-server.txt", "delete_local"}, {"gone-local.txt", "delete_remote"},
      {"both-new.txt", "pending"},      {"d", "dir"},                     {"known-local", "delete_local"},
      {"known-server", "delete_remote"}, {"new-dir", "upload"},           {"remote-dir", "download"},
      {"mixed", "dir"},                 {"off", "unsynced"},              {"x.psd", "excluded"},
      {"Thumbs.db", "excluded"},
  };
  // Comparing whole maps also catches an item that is missing or one too many.
  EXPECT_EQ(got, want);
  for (const auto& i : items) {
    const std::string name = i["name"];
    EXPECT_EQ(i["path"], "sub/" + name);
    if (name == "x.psd") {
      EXPECT_EQ(i["rule"], "*.psd");
      EXPECT_EQ(i["rule_label"], "Fichiers .psd");
      EXPECT_TRUE(i["remote"].is_null());
    }
    if (name == "Thumbs.db") {
      // Thumbs.db is excluded without matching the given pattern, so there is no rule to name.
      EXPECT_TRUE(i["rule"].is_null());
      EXPECT_TRUE(i["local"].is_null());
    }
    if (name == "mixed") {
      // A local file faces a server folder here, and the item is shown as a folder.
      EXPECT_EQ(i["is_dir"], true);
    }
  }
}

TEST(MirrorItems, FirstSegmentTestedAgainstAllPatternsFirst) {
  // The full path is "target/x.swp". "*.swp" comes first in the list but matches the second
  // segment; "target" matches the first segment and is therefore the rule reported.
  const ojson items = items_of(level_of("target", {}, {server_file("x.swp", kHash)}, State{}, {"*.swp", "target"}, {}));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["status"], "excluded");
  EXPECT_EQ(items[0]["rule"], "target");
}

TEST(MirrorItems, FoldersFirstThenLowerCasedNamesKeepingByteOrder) {
  std::map<std::string, LocalChild> local = {
      {"b", local_dir()}, {"A", local_dir()}, {"a.txt", local_file()}, {"B.txt", local_file()},
      {"Readme", local_file()}, {"README", local_file()}};
  // Lower-cased beyond ASCII: "é" sorts after every ASCII letter, "Z" before "z" once equal.
  std::vector<Entry> remote = {server_file("École.txt", kHash), server_file("ecole.txt", kHash),
                               server_file("zèbre.txt", kHash), server_file("Zèbre.txt", kHash),
                               server_file("Ärger.txt", kHash), server_file("apfel.txt", kHash)};
  // The two spellings of "zèbre.txt" are equal once lower-cased, and the server lists the small
  // "z" first; the expected order has "Z" first, so ties go by bytes, not by arrival. README
  // precedes Readme for the same reason.
  const ojson items = items_of(level_of("", local, remote, State{}, {}, {}));
  std::vector<std::string> names;
  for (const auto& i : items) names.push_back(i["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "a.txt", "apfel.txt", "B.txt", "ecole.txt", "README", "Readme",
                                             "Zèbre.txt", "zèbre.txt", "Ärger.txt", "École.txt"}));
  // At the top level the sub-path is empty, and the item's path must not begin with a slash.
  EXPECT_EQ(items[0]["path"], "A");
}

TEST(MirrorItems, NameListedTwiceByTheServerKeepsTheLaterEntry) {
  Entry later_dir = server_dir("e");
  later_dir.mtime = 9;
  std::vector<Entry> remote = {server_file("a.txt", kHash, 1), server_dir("d"),         server_file("a.txt", kOther, 2),
                               server_file("e", kHash, 4),     server_file("d", kHash, 3), later_dir,
                               server_file("a.txt", kOther, 6)};
  // The last entry wins even when its kind changes: "e" goes from file to folder and "d" from
  // folder to file. Sorting follows the final kind, so "e" comes first and "d" after "a.txt".
  const ojson items = items_of(level_of("", {{"a.txt", local_file()}}, remote, State{}, {}, {}));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["name"], "e");
  EXPECT_EQ(items[0]["is_dir"], true);
  EXPECT_EQ(items[0]["remote"]["mtime_ms"], 9);
  EXPECT_EQ(items[1]["name"], "a.txt");
  EXPECT_EQ(items[1]["remote"]["size"], 6);
  // Replacing the server's side leaves the local side alone: 5 here, beside the server's final 6.
  EXPECT_EQ(items[1]["local"]["size"], 5);
  EXPECT_EQ(items[2]["name"], "d");
  EXPECT_EQ(items[2]["is_dir"], false);
  EXPECT_EQ(items[2]["remote"]["size"], 3);
}

TEST(MirrorItems, OtherFolderNamesItsLocalRootAndNeverItself) {
  SyncFolder found;
  found.id = "p";
  found.remote = "Projets";
  found.local = "/sync/p";
  SyncFolder other;
  other.id = "c";
  // The slashes at both ends must not prevent the match with "Projets" joined to "Clients".
  other.remote = "/Projets/Clients/";
  other.local = "/sync/clients";
  SyncFolder same_root = found;  // another entry with the found folder's id
  same_root.remote = "Projets/Vieux";
  const State state;
  // Both names are also in the unsynced list, so the test shows "other_folder" replacing
  // "unsynced" for Clients, while Vieux keeps it because its entry has the found folder's id.
  MirrorLevel level = level_of("", {}, {server_dir("Clients"), server_dir("Vieux")}, state, {}, {"Clients", "Vieux"});
  // Comes after finish(), which level_of() has called, and before the reply is written.
  level.mark_other_folders({found, other, same_root}, found);
  const ojson items = items_of(std::move(level));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["status"], "other_folder");
  EXPECT_EQ(items[0]["rule_label"], "/sync/clients");
  EXPECT_TRUE(items[0]["rule"].is_null());
  EXPECT_EQ(items[1]["status"], "unsynced");
  EXPECT_TRUE(items[1]["rule_label"].is_null());
}

TEST(MirrorListing, JsonKeepsEveryFieldInOrder) {
  const State state;
  MirrorLevel level("sub", {{"a", local_file(1, 2)}}, state, {}, {});
  level.finish();
  // Compared as raw text, because parsing would hide a change in key order or spacing. Absent
  // values are written as null, not left out.
  EXPECT_EQ(std::move(level).reply({"sub", "Projets", "/sync/p", false}),
            R"({"path":"sub","remote_root":"Projets","local_root":"/sync/p","unsynced":false,"items":[{"name":"a",)"
            R"("path":"sub/a","is_dir":false,"local":{"size":1,"mtime_ms":2},"remote":null,"status":"upload",)"
            R"("shared_by":null,"rule":null,"rule_label":null}]})");
}

// The reply is the compact text a general JSON library writes for the same
// document: the same escapes, numbers, key order and no white space.
TEST(MirrorListing, ReplyIsTheCompactJsonOfItsDocument) {
  State state;
  state.files["dé/q\"uote.txt"] = Base{kHash, 5, 2'000};
  // Names needing escapes, control characters, text beyond ASCII, a negative size and both 64-bit
  // extremes: the extremes would reveal a number passed through a double, which cannot hold
  // INT64_MAX exactly.
  std::vector<Entry> remote = {server_file("q\"uote.txt", kHash), server_file("back\\slash", kOther, -7),
                               server_file(std::string("ctl\x01\x1f\t\n.txt"), std::nullopt, INT64_MAX),
                               server_file("emoji 😀 €.txt", kHash), server_dir("Dossier partagé"),
                               server_file("off.tmp", kHash)};
  remote[3].shared_by = "zoé";
  remote[4].shared_by = "zoé";
  remote[1].shared_by = "léa \"l\"";
  remote[2].mtime = INT64_MIN;
  MirrorLevel level = level_of("dé", {{"q\"uote.txt", local_file()}, {"seul\x7f", local_dir()}}, remote, state,
                               {"*.tmp"}, {});
  const std::string reply = std::move(level).reply({"dé", "Équipe \"A\"", "C:\\Users\\Zoé\n", true});
  const ojson doc = ojson::parse(reply);
  // ordered_json keeps the keys as they were read, so dumping the parsed reply must give back the
  // same bytes. The false argument leaves non-ASCII text unescaped, and strict throws on invalid
  // UTF-8.
  EXPECT_EQ(doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict), reply);
  // Six server entries and one folder found only locally make seven; the quoted name exists on
  // both sides and counts once.
  ASSERT_EQ(doc["items"].size(), 7u);
  std::map<std::string, ojson> by_name;
  for (const auto& i : doc["items"]) by_name[i["name"]] = i;
  EXPECT_EQ(by_name["emoji 😀 €.txt"]["shared_by"], "zoé");
  EXPECT_EQ(by_name["Dossier partagé"]["shared_by"], "zoé");
  EXPECT_EQ(by_name["back\\slash"]["shared_by"], "léa \"l\"");
  EXPECT_EQ(by_name["back\\slash"]["remote"]["size"], -7);
  EXPECT_EQ(by_name[std::string("ctl\x01\x1f\t\n.txt")]["remote"]["mtime_ms"], INT64_MIN);
  EXPECT_EQ(by_name["q\"uote.txt"]["status"], "synced");
  EXPECT_EQ(by_name["q\"uote.txt"]["path"], "dé/q\"uote.txt");
  EXPECT_EQ(by_name["off.tmp"]["rule"], "*.tmp");
  EXPECT_EQ(by_name["seul\x7f"]["status"], "upload");
}

}  // namespace
