// Pause, resume and sync now.
#include "folder_fixture.hpp"

namespace folders_test {
namespace {

// Drives pause, resume and sync_now through the fixture's call() and checks each command in
// several places: the JSON reply, the saved configuration and the fixture's record of engines. The
// configuration has to be saved before a call, since without one pause and resume answer with the
// load error. The pause time lives in the configuration, so it is read back from there and
// compared with the reply. Engines and the status react after the reply, so eventually() polls for
// them.
TEST(Pause, SecondPauseKeepsTheFirstTimeAndRestarts) {
  FolderFixture fx;
  auto c = config_with({folder(fx.scratch.dir("A"))});
  save(c);
  auto r = fx.call("pause");
  ASSERT_TRUE(r.ok) << r.json;
  auto first = fx.config().paused_since;
  ASSERT_TRUE(first);
  EXPECT_EQ(ojson::parse(r.json)["paused_since"], *first);

  // An earlier pause time stays whatever the clock says now.
  c = fx.config();
  c.paused_since = 1'234;
  save(c);
  r = fx.call("pause");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(fx.config().paused_since, 1'234);
  EXPECT_EQ(ojson::parse(r.json)["paused_since"], 1'234);
  EXPECT_EQ(fx.engines.running_total(), 0);
  EXPECT_TRUE(eventually([&] {
    auto st = fx.desktop->host.last_status.copy();
    return st && st->state == SyncState::paused;
  }));

  r = fx.call("resume");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_TRUE(ojson::parse(r.json)["paused_since"].is_null());
  EXPECT_FALSE(fx.config().paused_since);
  EXPECT_TRUE(eventually([&] { return fx.engines.running_total() == 1; }));
}

TEST(Pause, WithoutConfigurationRepliesTheLoadErrorAndLeavesEnginesStopped) {
  FolderFixture fx;
  auto r = fx.call("pause");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(FolderFixture::text(r), "poste non connecté : lancer `ostrel-client login`");
  r = fx.call("resume");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(FolderFixture::text(r), "poste non connecté : lancer `ostrel-client login`");
  // Counts starts, not running engines, so an engine that was started and stopped again would show
  // here too.
  EXPECT_EQ(fx.engines.started, 0);
}

TEST(SyncNow, RunningEnginesGetTheMessageAndNoneMeansARestart) {
  FolderFixture fx;
  save(config_with({folder(fx.scratch.dir("A"), "aaa"), folder(fx.scratch.dir("B"), "bbb")}));
  // No engine runs: sync_now starts them.
  auto r = fx.call("sync_now");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.json, "null");
  ASSERT_TRUE(eventually([&] { return fx.engines.running_total() == 2; }));
  // Taken once both engines run, so the comparison below catches a restart even if the running
  // total is back at 2.
  const int started = fx.engines.started;

  // Both running: each gets SyncNow, nothing restarts.
  r = fx.call("sync_now");
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(fx.engines.mu);
    return fx.engines.messages.size() == 2;
  }));
  EXPECT_EQ(fx.engines.started, started);
  // Held while the list is walked and until the test ends; lk is declared after fx, so it unlocks
  // before the fixture goes.
  std::lock_guard lk(fx.engines.mu);
  for (const auto& [id, kind] : fx.engines.messages) EXPECT_EQ(kind, 0u) << id;  // SyncNow
}

}  // namespace
}  // namespace folders_test
