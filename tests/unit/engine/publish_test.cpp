/*
 * Checks what publishing an engine's status leaves behind: the text of status.json, the record on
 * the watch channel, and the combination made when engines share one status map. Each test builds
 * engines with fixed fields, publishes them, then reads the file back from a config folder inside
 * its own temporary tree. The JSON is compared as exact text, so key order, indentation and nulls
 * all count.
 */
#include "engine/publish.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "engine/engine.hpp"
#include "test_tree.hpp"

namespace ostrel {
namespace {

using test::read_file;
using test::TempDir;

class PublishTest : public ::testing::Test {
 protected:
  // The fixture only names the folder and does not create it, so the file can appear only if
  // publishing makes the folder.
  void SetUp() override { ::setenv("OSTREL_CLIENT_DIR", (tmp_ / "config").c_str(), 1); }
  void TearDown() override { ::unsetenv("OSTREL_CLIENT_DIR"); }

  static Engine make(std::string id, SyncState state) {
    Engine e;
    e.folder_id = id;
    e.status.state = state;
    e.status.server = "https://cloud.example.fr";
    e.status.login = "marie";
    e.status.local = "/home/marie/" + id;
    e.status.remote = id;
    e.status.folder = id;
    return e;
  }

  std::string status_file() const { return read_file(tmp_ / "config" / "status.json"); }

  TempDir tmp_;
};

TEST_F(PublishTest, OneFolderWritesItsOwnStatus) {
  Engine e = make("aaa", SyncState::up_to_date);
  e.status.last_sync_ok_at = 1780000000;
  auto [tx, rx] = make_watch(FolderStatus{});
  publish_status(e, tx);
  // Publishing writes the time into the engine's own status, so the expected text below takes it
  // from there and only a lower bound is checked here.
  EXPECT_GT(e.status.updated_at, 1700000000);
  EXPECT_EQ(rx.borrow(), e.status);
  EXPECT_EQ(status_file(), R"({
  "state": "up_to_date",
  "pending": 0,
  "last_sync_ok_at": 1780000000,
  "last_error": null,
  "realtime": false,
  "needs_login": false,
  "server": "https://cloud.example.fr",
  "login": "marie",
  "local": "/home/marie/aaa",
  "remote": "aaa",
  "recent": [],
  "issues": [],
  "updated_at": )" + std::to_string(e.status.updated_at) +
                               R"(,
  "folder": "aaa"
})");
}

TEST_F(PublishTest, TwoFoldersWriteTheirCombination) {
  auto shared = std::make_shared<SharedStatuses>();
  Engine b = make("bbb", SyncState::blocked);
  Engine a = make("aaa", SyncState::sleeping);
  a.shared_statuses = b.shared_statuses = shared;
  b.status.pending = 2;
  b.status.last_error = "x : y";
  a.status.last_sync_ok_at = 5;
  auto [tx_a, rx_a] = make_watch(FolderStatus{});
  auto [tx_b, rx_b] = make_watch(FolderStatus{});
  publish_status(b, tx_b);
  // With only one engine in the map, the file holds its record as it is.
  EXPECT_EQ(status_file(), status_to_pretty_json(b.status));
  publish_status(a, tx_a);
  // The two publishes may fall in different seconds; the combination carries the later time.
  const std::string updated = std::to_string(std::max(a.status.updated_at, b.status.updated_at));
  EXPECT_EQ(status_file(), R"({
  "state": "sleeping",
  "pending": 2,
  "last_sync_ok_at": null,
  "last_error": "x : y",
  "realtime": false,
  "needs_login": false,
  "server": "https://cloud.example.fr",
  "login": "marie",
  "local": "/home/marie/aaa",
  "remote": "aaa",
  "recent": [],
  "issues": [],
  "updated_at": )" + updated + R"(,
  "folder": ""
})");
  // The channel carries the engine's own record: its folder is "aaa", while the combined file has
  // an empty one.
  EXPECT_EQ(rx_a.borrow().folder, "aaa");
  EXPECT_EQ(shared->statuses.size(), 2u);

  // The heartbeat summary combines the map but keeps the sender's lock flag.
  a.locked = true;
  const Heartbeat hb = summarize_status(a);
  EXPECT_EQ(hb.state, SyncState::sleeping);
  EXPECT_EQ(hb.pending_count, 2);
  EXPECT_EQ(hb.last_sync_ok_at, std::nullopt);
  EXPECT_EQ(hb.last_error, "x : y");
  EXPECT_EQ(hb.client_version, "0.1.0");
  EXPECT_TRUE(hb.locked);
}

}  // namespace
}  // namespace ostrel
