/*
 * Builds FolderStatus records in memory and compares exact results: pretty JSON text, the merge of
 * several folders into one record, the capped list of recent events and the compact JSON writers.
 * Records made by folder() get a few fields changed, then go through aggregate_status or straight
 * to status_to_pretty_json. Events are added with chosen timestamps, so expected text and order
 * don't depend on the clock; the single push_recent call is checked only against a lower bound.
 */
#include "engine/status.hpp"

#include <gtest/gtest.h>

#include "json/json.hpp"

namespace ostrel {
namespace {

// Everything but the id and state is fixed, so JSON can be compared as whole text. The id is
// worked into local and remote, which lets the merge tests tell whose paths were kept.
FolderStatus folder(std::string id, SyncState state) {
  FolderStatus s;
  s.state = state;
  s.server = "https://cloud.example.fr";
  s.login = "marie";
  s.local = "/home/marie/Ostrel-" + id;
  s.remote = "Documents/" + id;
  s.updated_at = 1780000000;
  // Moved last, because local and remote are built from id above.
  s.folder = std::move(id);
  return s;
}

TEST(FolderStatusJson, OneFolderIsWrittenExactly) {
  FolderStatus s = folder("a1b2c3d4e5f6", SyncState::blocked);
  s.pending = 1;
  s.last_error = "notes.txt : lecture : Permission denied";
  s.realtime = true;
  // Pushed oldest first, yet the expected text lists 1779999999 before 1779999990: the newest
  // event sits at the front.
  push_recent_at(s, 1779999990, "up", "docs/");
  push_recent_at(s, 1779999999, "error", "notes.txt");
  // Issues keep their insertion order, unlike recent events. An absent original is written as null
  // and its key stays.
  s.issues.push_back({"error", "notes.txt", std::nullopt, "lecture : Permission denied", "a1b2c3d4e5f6"});
  s.issues.push_back({"conflict", "x (conflit).txt", std::string("x.txt"), "modifié sur ce poste et sur le serveur",
                      "a1b2c3d4e5f6"});
  // A whole-text comparison makes key order, indentation and unescaped accented letters part of
  // what is checked.
  EXPECT_EQ(status_to_pretty_json(s), R"({
  "state": "blocked",
  "pending": 1,
  "last_sync_ok_at": null,
  "last_error": "notes.txt : lecture : Permission denied",
  "realtime": true,
  "needs_login": false,
  "server": "https://cloud.example.fr",
  "login": "marie",
  "local": "/home/marie/Ostrel-a1b2c3d4e5f6",
  "remote": "Documents/a1b2c3d4e5f6",
  "recent": [
    {
      "ts": 1779999999,
      "kind": "error",
      "path": "notes.txt"
    },
    {
      "ts": 1779999990,
      "kind": "up",
      "path": "docs/"
    }
  ],
  "issues": [
    {
      "kind": "error",
      "path": "notes.txt",
      "original": null,
      "message": "lecture : Permission denied",
      "folder": "a1b2c3d4e5f6"
    },
    {
      "kind": "conflict",
      "path": "x (conflit).txt",
      "original": "x.txt",
      "message": "modifié sur ce poste et sur le serveur",
      "folder": "a1b2c3d4e5f6"
    }
  ],
  "updated_at": 1780000000,
  "folder": "a1b2c3d4e5f6"
})");
}

TEST(FolderStatusJson, EmptyListsAndTheCombinationOfTwoFolders) {
  FolderStatus a = folder("aaa", SyncState::up_to_date);
  a.last_sync_ok_at = 1779990000;
  a.updated_at = 1780000005;
  FolderStatus b = folder("bbb", SyncState::syncing);
  b.last_sync_ok_at = 1779980000;
  b.pending = 2;
  // The merge adds pending (0 + 2), takes the older sync time and the newer updated_at, and keeps
  // the first folder's paths. Its folder id is empty because the record stands for several
  // folders.
  EXPECT_EQ(status_to_pretty_json(aggregate_status({a, b})), R"({
  "state": "syncing",
  "pending": 2,
  "last_sync_ok_at": 1779980000,
  "last_error": null,
  "realtime": false,
  "needs_login": false,
  "server": "https://cloud.example.fr",
  "login": "marie",
  "local": "/home/marie/Ostrel-aaa",
  "remote": "Documents/aaa",
  "recent": [],
  "issues": [],
  "updated_at": 1780000005,
  "folder": ""
})");
}

TEST(AggregateStatus, StateRanks) {
  struct Case {
    SyncState a, b, want;
  };
  // These pairs put sleeping above blocked, blocked above syncing, and both paused and up_to_date
  // above stopped or each other as listed. The rank isn't the enum's numeric value: stopped is 4
  // and up_to_date is 0, yet up_to_date wins.
  const std::vector<Case> cases = {
      {SyncState::sleeping, SyncState::blocked, SyncState::sleeping},
      {SyncState::syncing, SyncState::blocked, SyncState::blocked},
      {SyncState::paused, SyncState::up_to_date, SyncState::paused},
      {SyncState::up_to_date, SyncState::stopped, SyncState::up_to_date},
      {SyncState::stopped, SyncState::syncing, SyncState::syncing},
      {SyncState::stopped, SyncState::stopped, SyncState::stopped},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(aggregate_status({folder("a", c.a), folder("b", c.b)}).state, c.want)
        << to_string(c.a) << " + " << to_string(c.b);
    // Swapped inputs must give the same state, so rank decides and not position.
    EXPECT_EQ(aggregate_status({folder("a", c.b), folder("b", c.a)}).state, c.want);
  }
}

TEST(AggregateStatus, CombinesEveryField) {
  FolderStatus a = folder("a", SyncState::up_to_date);
  FolderStatus b = folder("b", SyncState::blocked);
  a.pending = 2;
  b.pending = 3;
  a.last_sync_ok_at = 100;
  b.last_sync_ok_at = 50;
  a.last_error = "erreur a";
  b.last_error = "erreur b";
  a.realtime = true;
  b.realtime = true;
  b.needs_login = true;
  a.updated_at = 10;
  b.updated_at = 20;
  a.issues = {{"error", "x", std::nullopt, "m", "a"}};
  b.issues = {{"conflict", "y", std::string("z"), "n", "b"}, {"error", "w", std::nullopt, "o", "b"}};
  const FolderStatus c = aggregate_status({a, b});
  EXPECT_EQ(c.pending, 5);
  // The older of 100 and 50 wins, so a folder that lags behind isn't hidden by a fresher one.
  EXPECT_EQ(c.last_sync_ok_at, 50);
  EXPECT_EQ(c.last_error, "erreur a");
  // realtime needs both folders, while a single folder is enough to set needs_login.
  EXPECT_TRUE(c.realtime);
  EXPECT_TRUE(c.needs_login);
  EXPECT_EQ(c.updated_at, 20);
  EXPECT_EQ(c.folder, "");
  EXPECT_EQ(c.local, a.local);
  EXPECT_EQ(c.remote, a.remote);
  // Lists are joined in folder order: one issue from a, then two from b, so index 2 is "w".
  ASSERT_EQ(c.issues.size(), 3u);
  EXPECT_EQ(c.issues[0].path, "x");
  EXPECT_EQ(c.issues[2].path, "w");

  // A missing sync time makes the merged one missing, even though a still has 100. A missing error
  // is skipped instead, and b's is used.
  b.last_sync_ok_at.reset();
  a.last_error.reset();
  b.realtime = false;
  const FolderStatus d = aggregate_status({a, b});
  EXPECT_EQ(d.last_sync_ok_at, std::nullopt);
  EXPECT_EQ(d.last_error, "erreur b");
  EXPECT_FALSE(d.realtime);

  // A single record comes back unchanged, its folder id included.
  EXPECT_EQ(aggregate_status({a}), a);
}

TEST(AggregateStatus, RecentKeepsThe30NewestWithTiesInFolderOrder) {
  FolderStatus a = folder("a", SyncState::up_to_date);
  FolderStatus b = folder("b", SyncState::up_to_date);
  // Both folders use timestamps 1000 to 1019, so each event ties with one from the other folder.
  // Of 40 events, 30 stay: 15 timestamps, 1019 down to 1005, with a before b. Index 28 is
  // therefore a5.
  for (int i = 0; i < 20; ++i) {
    push_recent_at(a, 1000 + i, "up", "a" + std::to_string(i));
    push_recent_at(b, 1000 + i, "down", "b" + std::to_string(i));
  }
  const FolderStatus c = aggregate_status({a, b});
  ASSERT_EQ(c.recent.size(), 30u);
  EXPECT_EQ(c.recent[0].path, "a19");
  EXPECT_EQ(c.recent[1].path, "b19");
  EXPECT_EQ(c.recent[28].path, "a5");
  EXPECT_EQ(c.recent[29].path, "b5");
}

TEST(PushRecent, KeepsThe30Newest) {
  FolderStatus s;
  // The 31st push drops the oldest event, "0", leaving "30" at the front and "1" at the back.
  for (int i = 0; i < 31; ++i) push_recent_at(s, i, "up", std::to_string(i));
  ASSERT_EQ(s.recent.size(), 30u);
  EXPECT_EQ(s.recent.front().path, "30");
  EXPECT_EQ(s.recent.back().path, "1");
  push_recent(s, "down", "now");
  EXPECT_EQ(s.recent.size(), 30u);
  EXPECT_GT(s.recent.front().ts, 1700000000);
}

TEST(CompactWriters, StateFieldAndRecentEvent) {
  json::Writer w;
  w.begin_object();
  w.key("x").i64(1);
  write_state_field(w, SyncState::sleeping);
  w.key("recent").begin_array();
  write_recent_event(w, {12, "del_remote", "a/b"});
  // Covers a negative timestamp and a quote in the path, which must come out escaped.
  write_recent_event(w, {-1, "up", "c\"d"});
  w.end_array();
  w.end_object();
  EXPECT_EQ(w.text(),
            R"({"x":1,"state":"sleeping","recent":[{"ts":12,"kind":"del_remote","path":"a/b"},)"
            R"({"ts":-1,"kind":"up","path":"c\"d"}]})");
  const char* names[] = {"up_to_date", "syncing", "blocked", "sleeping", "stopped", "paused"};
  // Casting 0 to 5 ties each name to its enum position, so reordering SyncState fails here too.
  for (int i = 0; i < 6; ++i) EXPECT_STREQ(to_string(static_cast<SyncState>(i)), names[i]);
}

}  // namespace
}  // namespace ostrel
