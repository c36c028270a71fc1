// The update state: its initial answer, the busy phases, partial changes and
// what every publication does to the tray's update line and the view.
#include <thread>

#include "update_fixture.hpp"

namespace update_test {
namespace {

// Publishes changes to the update state and checks what reaches the store, the tray line and the
// view. Each test builds its own fixture, which resets the global store, so the tests do not
// depend on their order. `whole_state` replaces every field, whereas a lambda that sets single
// fields keeps the rest. `publish_update_state` applies its change in any phase;
// `start_update_step` refuses while a step is running.
TEST(UpdateState, InitialAnswerIsIdle) {
  UpdateFixture f;
  EXPECT_EQ(update_state_json(update_state_snapshot()),
            R"({"phase":"idle","version":null,"notes":null,"downloaded":0,"total":null,"countdown":null,"message":null})");
  EXPECT_FALSE(update_busy());
}

TEST(UpdateState, BusyPhases) {
  UpdateFixture f;
  const std::pair<const char*, bool> cases[] = {
      {"checking", true}, {"downloading", true}, {"waiting", true}, {"installing", true}, {"idle", false},
      {"uptodate", false}, {"available", false}, {"error", false}, {"ready", false},
  };
  for (const auto& c : cases) {
    publish_update_state(f.desktop, [&](UpdateState& s) { s = whole_state(c.first); });
    EXPECT_EQ(update_busy(), c.second) << c.first;
  }
}

TEST(UpdateState, TrayLineFollowsThePhase) {
  UpdateFixture f;
  // Written straight into the store, so this `ready` is not among the phases listed at the end.
  f.store_ready("0.2.0", "bytes");
  struct Step {
    const char* phase;
    bool partial;
    std::optional<std::string> offered;
  };
  const Step steps[] = {
      {"available", false, "0.2.0"}, {"downloading", false, "0.2.0"}, {"ready", false, "0.2.0"},
      {"waiting", true, std::nullopt}, {"installing", true, std::nullopt}, {"error", false, std::nullopt},
  };
  for (const Step& step : steps) {
    if (step.partial) {
      // The version stays in the state here, so the offer disappears because of the phase alone.
      publish_update_state(f.desktop, [&](UpdateState& s) { s.phase = step.phase; });
    } else {
      publish_update_state(f.desktop, [&](UpdateState& s) { s = whole_state(step.phase, "0.2.0", "Notes"); });
    }
    // `error` carries a version too, yet offers nothing.
    EXPECT_EQ(f.desktop->host.available_update.copy(), step.offered) << step.phase;
    EXPECT_EQ(f.update_item->text(), step.offered ? "Mise à jour 0.2.0 disponible…" : "Ostrel est à jour (0.1.25)")
        << step.phase;
    EXPECT_EQ(f.update_item->enabled(), step.offered.has_value()) << step.phase;
  }
  EXPECT_EQ(f.phases(), (std::vector<std::string>{"available", "downloading", "ready", "waiting", "installing", "error"}));
}

TEST(UpdateState, PartialChangeKeepsTheOtherFields) {
  UpdateFixture f;
  f.store_ready("0.2.0", "12345");
  publish_update_state(f.desktop, [](UpdateState& s) {
    s.phase = "waiting";
    s.message = "En attente de la fin de la synchronisation…";
  });
  // The 5 of both byte counts comes from the five bytes of "12345" and survives the change.
  EXPECT_EQ(update_state_json(update_state_snapshot()),
            R"({"phase":"waiting","version":"0.2.0","notes":"Notes","downloaded":5,"total":5,"countdown":null,)"
            R"("message":"En attente de la fin de la synchronisation…"})");
}

// The busy test and the change must happen as one step: if two threads could both see an idle
// state, both would start.
TEST(UpdateState, TwoStepsStartedTogetherRunOnce) {
  UpdateFixture f;
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // True goes only to the caller that moved the state to `checking`.
      if (start_update_step(f.desktop, [](UpdateState& s) { s = whole_state("checking"); })) ++started;
    });
  }
  // The threads hold references to locals, and the count is final only once all have ended.
  for (auto& t : threads) t.join();
  EXPECT_EQ(started.load(), 1);
  // The seven refused callers publish nothing.
  EXPECT_EQ(f.phases(), std::vector<std::string>{"checking"});
}

}  // namespace
}  // namespace update_test
