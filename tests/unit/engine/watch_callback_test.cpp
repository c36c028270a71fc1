// The engine's watcher callback: watcher_filter into the trigger channel, and
// the kernel's watch limit as a single warning that asks for no pass.
#include "engine/watch_callback.hpp"

#include <gtest/gtest.h>

#include "engine/run_loop.hpp"
#include "support/log.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

WatchEvent event(WatchKind k, std::vector<fs::path> paths, std::string detail = "") {
  return WatchEvent{k, std::move(paths), std::move(detail)};
}

TEST(EngineWatchCallback, TriggersForRelevantChangesOnly) {
  const fs::path root = "/home/marie/Ostrel";
  ExclusionRules rules;
  rules.excludes = {"node_modules"};
  // Nothing is received from rx, so its size is a running total of triggers: 0, then 1, then 2.
  auto [tx, rx] = make_channel<Unit>();
  auto cb = engine_watch_callback(root, rules, tx);
  // The excluded name is a parent directory, so the rule has to reach the files below it.
  cb({event(WatchKind::modified, {root / "node_modules" / "x.js"})});
  cb({event(WatchKind::created, {root / "docs" / ".a.txt.ostrel-part"})});
  // An error event carries no path and must not ask for a pass.
  cb({event(WatchKind::error, {}, "lecture impossible")});
  EXPECT_EQ(rx.size(), 0u);
  cb({event(WatchKind::modified, {root / "docs" / "a.txt"})});
  EXPECT_EQ(rx.size(), 1u);
  cb({event(WatchKind::rescan, {root})});  // lost events: a pass must look
  EXPECT_EQ(rx.size(), 2u);
}

TEST(EngineWatchCallback, WatchLimitIsOneWarningAndNoTrigger) {
  const fs::path root = "/home/marie/Ostrel";
  auto [tx, rx] = make_channel<Unit>();
  auto cb = engine_watch_callback(root, ExclusionRules{}, tx);
  log::Capture cap;
  // The same cb serves both calls because the "already warned" memory has to last from one batch
  // to the next.
  cb({event(WatchKind::watch_limit, {root / "big"}, "limite atteinte : big n'est pas surveillé")});
  // The second limit names another folder and still adds no warning. The created event in the same
  // batch must trigger all the same, so a limit event can't end the handling of its batch.
  cb({event(WatchKind::watch_limit, {root / "other"}, "limite atteinte : other n'est pas surveillé"),
      event(WatchKind::created, {root / "new.txt"})});
  EXPECT_EQ(rx.size(), 1u);  // new.txt only
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{
                             "WARN ostrel_client::engine: surveillance incomplète de /home/marie/Ostrel : limite "
                             "atteinte : big n'est pas surveillé ; les changements non surveillés seront vus au "
                             "passage complet"}));
}

TEST(WakeCheck, OnlyAGapOfMoreThanNinetySecondsIsAWake) {
  const WallTime mark = WallTime(std::chrono::seconds(1'780'000'000));
  struct Case {
    Duration advance;
    Duration gap;
    bool wake;
  };
  // The limit is strict: 90 s is no wake, one nanosecond more is. A clock set back by 500 s gives
  // a gap of 0, not a negative one.
  const std::vector<Case> cases = {
      {30s, 30s, false},
      {90s, 90s, false},
      {90s + 1ns, 90s + 1ns, true},
      {95s, 95s, true},
      {-500s, 0s, false},
  };
  for (const auto& c : cases) {
    // The cast converts the advance to WallTime's own duration type before adding it. The 90s +
    // 1ns row holds only if that type can represent a nanosecond, since a coarser one would
    // truncate it to 90 s.
    const Duration gap = wall_gap(mark, mark + std::chrono::duration_cast<WallTime::duration>(c.advance));
    EXPECT_EQ(gap, c.gap);
    EXPECT_EQ(is_wake(gap), c.wake);
  }
}

}  // namespace
}  // namespace ostrel
