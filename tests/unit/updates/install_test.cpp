// The installation: waits of 5 s while the tray shows a running sync (at most
// 60), the engines stopped before the hand-over, restarted when it fails, and
// the countdown after an installation in place.
#include "update_fixture.hpp"

namespace update_test {
namespace {

using namespace std::chrono_literals;

// Publications as (phase, seconds since the start) pairs, sampled by advancing
// the clock one second at a time.
struct Timeline {
  std::vector<std::pair<std::string, int>> events;
};

// Records the publications seen at each whole second, then advances the clock. `at_second(n)` runs
// just before the clock reaches second n, so a change made there is visible to a check at n. The
// run ends when the task finishes or after `seconds`.
Timeline run_install(UpdateFixture& f, int seconds, const std::function<void(int)>& at_second = {}) {
  Timeline t;
  auto h = f.spawn(update_install(f.desktop));
  // Counts the publications already recorded, so that each gets the first second at which it was
  // seen.
  std::size_t seen = 0;
  for (int s = 0;; ++s) {
    auto pub = f.published();
    for (; seen < pub.size(); ++seen) t.events.emplace_back(pub[seen]["phase"], s);
    // Tested after the recording, so that the publications of the last second are kept.
    if (h.finished() || s == seconds) break;
    if (at_second) at_second(s + 1);
    f.clock.advance(1s);
  }
  return t;
}

std::vector<int> times_of(const Timeline& t, const std::string& phase) {
  std::vector<int> out;
  for (const auto& [p, s] : t.events) {
    if (p == phase) out.push_back(s);
  }
  return out;
}

// The saved configuration is what gives `start_engines` an engine to start, so this must run
// before it.
void configure_one_folder(UpdateFixture& f) {
  auto local = f.dir.path() / "local";
  std::filesystem::create_directories(local);
  host_test::save(host_test::config_with({host_test::folder(local)}));
}

// The tray is looked at again only every 5 s. A sync that ends at 12 s has been seen running at 0,
// 5 and 10, and its end is noticed at 15. A sync that never ends gives 60 waits, the last at 295,
// and the installation goes ahead at 300.
TEST(UpdateInstall, WaitsWhileSyncing) {
  struct Case {
    int syncing_for;  // seconds the tray shows a running sync; -1: always
    std::vector<int> waits;
    int installing_at;
  };
  std::vector<int> sixty;
  for (int i = 0; i < 60; ++i) sixty.push_back(i * 5);
  const Case cases[] = {
      {0, {}, 0},
      {12, {0, 5, 10}, 15},
      {-1, sixty, 300},
  };
  for (const Case& c : cases) {
    UpdateFixture f;
    f.store_ready("0.2.0", "installer");
    // Set before the task starts, since its first look at the tray happens at second 0.
    if (c.syncing_for != 0) f.desktop->host.tray_state.set(TrayState::Syncing);
    // Seconds passed here start at 1, so neither 0 nor -1 ever matches and the tray state is left
    // alone in those cases. The limit of 400 leaves room for the 300 s of waiting and the
    // countdown.
    auto t = run_install(f, 400, [&](int s) {
      if (s == c.syncing_for) f.desktop->host.tray_state.set(TrayState::UpToDate);
    });
    EXPECT_EQ(times_of(t, "waiting"), c.waits) << c.syncing_for;
    auto installing = times_of(t, "installing");
    ASSERT_FALSE(installing.empty());
    // Only the first entry dates the hand-over; the phase may be published again later.
    EXPECT_EQ(installing.front(), c.installing_at) << c.syncing_for;
    EXPECT_EQ(f.installer->installed(), std::vector<std::string>{"installer"});
  }
}

TEST(UpdateInstall, WaitingKeepsTheReleaseAndTheTrayLineOffersNothing) {
  UpdateFixture f;
  f.store_ready("0.2.0", "installer");
  f.desktop->host.tray_state.set(TrayState::Syncing);
  // `spawn` runs the task up to its first wait, so the waiting state is there without moving the
  // clock.
  auto h = f.spawn(update_install(f.desktop));
  EXPECT_EQ(update_state_json(update_state_snapshot()),
            R"({"phase":"waiting","version":"0.2.0","notes":"Notes","downloaded":9,"total":9,"countdown":null,)"
            R"("message":"En attente de la fin de la synchronisation…"})");
  // The state still holds version 0.2.0, but an update under way is no longer offered in the tray.
  EXPECT_EQ(f.update_item->text(), "Ostrel est à jour (0.1.25)");
  EXPECT_EQ(f.desktop->host.available_update.copy(), std::nullopt);
  f.desktop->host.tray_state.set(TrayState::UpToDate);
  // Enough for the rest of the 5 s wait and the 5 s countdown.
  f.clock.advance(20s);
  EXPECT_TRUE(h.finished());
}

TEST(UpdateInstall, FailedHandOverRestartsTheEnginesAndKeepsTheInstaller) {
  UpdateFixture f;
  configure_one_folder(f);
  // Engines must be running beforehand, or the stop and restart counted below would show nothing.
  f.runtime.block_on(start_engines(f.desktop));
  ASSERT_EQ(f.engines.running_total(), 1);
  f.store_ready("0.2.0", "not an installer");
  f.installer->fail_with("invalid updater binary format");

  auto h = f.spawn(update_install(f.desktop));
  f.clock.advance(1s);
  ASSERT_TRUE(h.finished());
  EXPECT_EQ(update_state_json(update_state_snapshot()),
            R"({"phase":"error","version":"0.2.0","notes":null,"downloaded":0,"total":null,"countdown":null,)"
            R"("message":"Installation impossible : invalid updater binary format"})");
  EXPECT_EQ(f.engines.stopped, 1);  // stopped before the hand-over
  EXPECT_EQ(f.engines.started, 2);  // and started again after it failed
  EXPECT_EQ(f.engines.running_total(), 1);
  {
    // The block releases the store before the second installation, which needs it.
    auto store = update_store().lock();
    EXPECT_TRUE(store->pending_update);
    EXPECT_EQ(*store->downloaded_bytes, "not an installer");
  }

  // The installer kept in the store is tried again.
  f.installer->fail_with(std::nullopt);
  // `error` is not a busy phase, so the step may start again with the bytes left in the store.
  run_install(f, 30);
  // One entry only: the refused hand-over is not recorded as installed.
  EXPECT_EQ(f.installer->installed(), std::vector<std::string>{"not an installer"});
}

TEST(UpdateInstall, CountdownThenRestart) {
  UpdateFixture f;
  f.store_ready("0.2.0", "installer");
  auto h = f.spawn(update_install(f.desktop));
  std::vector<std::string> messages;
  // Each turn reads the message before advancing: 5 at second 0, down to 1 at second 4. The fifth
  // advance ends the countdown and restarts.
  for (int s = 0; s < 5; ++s) {
    messages.push_back(update_state_snapshot().message.value_or(""));
    EXPECT_EQ(f.installer->restarts(), 0);
    f.clock.advance(1s);
  }
  EXPECT_TRUE(h.finished());
  EXPECT_EQ(f.installer->restarts(), 1);
  std::vector<std::string> expected;
  for (int n = 5; n >= 1; --n) expected.push_back("Ostrel 0.2.0 est installé. Redémarrage dans " + std::to_string(n) + " s…");
  EXPECT_EQ(messages, expected);
  // The last published value stays at 1; zero is never published.
  EXPECT_EQ(update_state_snapshot().countdown, 1u);
}

TEST(UpdateInstall, NothingWithoutPendingReleaseAndBytes) {
  UpdateFixture f;
  // A release without downloaded bytes is not enough: the task ends at once, without a
  // publication.
  update_store().lock()->pending_update = UpdateFixture::release("0.2.0");
  auto h = f.spawn(update_install(f.desktop));
  EXPECT_TRUE(h.finished());
  EXPECT_TRUE(f.published().empty());
  EXPECT_TRUE(f.installer->installed().empty());
}

}  // namespace
}  // namespace update_test
