// The periodic watcher: first pass after 60 s, then every 3600 s after the end
// of a pass; each version announced once; silent while ready or busy, and with
// automatic updates off.
#include "update_fixture.hpp"

namespace update_test {
namespace {

using namespace std::chrono_literals;

// What the fake update servers answer, pass by pass.
struct Script {
  // Entry i answers pass i + 1; once the list is used up, scripted() keeps answering that there is
  // no newer release.
  std::vector<std::optional<std::string>> versions;  // none: no newer release
  int calls = 0;
};

// The pointer is copied into the coroutine's frame, so the Script itself has to outlive every task
// made from it. Both the answer and the counter are settled before either return, so a pass that
// finds nothing still counts as a call.
Task<Result<std::optional<updates::Release>>> scripted(Script* s) {
  std::optional<std::string> v = s->calls < static_cast<int>(s->versions.size()) ? s->versions[s->calls] : std::nullopt;
  ++s->calls;
  if (!v) co_return std::optional<updates::Release>();
  co_return std::optional<updates::Release>(UpdateFixture::release(*v));
}

// The returned function holds a reference to the script, which is why each test aborts the watcher
// and runs the runtime idle before its Script goes out of scope.
FindUpdate find_from(Script& s) {
  return [&s](AppHandle) { return scripted(&s); };
}

std::vector<std::string> bodies(const shell::MemoryNotifier& n) {
  std::vector<std::string> out;
  for (const auto& shown : n.shown()) {
    EXPECT_EQ(shown.title, "Mise à jour d'Ostrel disponible");
    out.push_back(shown.body);
  }
  return out;
}

std::string body_for(const std::string& v) {
  return "La version " + v + " est prête à être téléchargée : ouvrez Ostrel pour l'installer.";
}

// The five answers are consumed at 60, 3660, 7260, 10860 and 14460 s of fake time.
TEST(UpdateWatcher, AnnouncesEachVersionOnce) {
  UpdateFixture f;
  Script script{{"0.2.0", "0.2.0", std::nullopt, "0.2.1", "0.2.0"}};
  auto h = f.spawn(update_watcher_with(f.desktop, find_from(script)));
  f.clock.advance(59s);
  EXPECT_EQ(script.calls, 0);
  f.clock.advance(1s);
  EXPECT_EQ(script.calls, 1);
  EXPECT_EQ(update_state_snapshot().phase, "available");
  EXPECT_EQ(update_state_snapshot().version, "0.2.0");
  EXPECT_EQ(f.update_item->text(), "Mise à jour 0.2.0 disponible…");
  EXPECT_EQ(bodies(*f.notifier), std::vector<std::string>{body_for("0.2.0")});

  // One second short of the interval counted from the first pass, so the second pass must not have
  // run yet.
  f.clock.advance(3599s);
  EXPECT_EQ(script.calls, 1);
  f.clock.advance(1s);  // the same version again: republished, not announced
  EXPECT_EQ(script.calls, 2);
  EXPECT_EQ(f.phases(), (std::vector<std::string>{"available", "available"}));
  EXPECT_EQ(bodies(*f.notifier).size(), 1u);

  f.clock.advance(3600s);  // nothing newer: nothing published
  EXPECT_EQ(script.calls, 3);
  EXPECT_EQ(f.phases().size(), 2u);

  f.clock.advance(3600s);
  f.clock.advance(3600s);  // back to 0.2.0 after 0.2.1: it differs from the last one announced
  EXPECT_EQ(script.calls, 5);
  EXPECT_EQ(bodies(*f.notifier), (std::vector<std::string>{body_for("0.2.0"), body_for("0.2.1"), body_for("0.2.0")}));
  h.abort();
  f.runtime.run_until_idle();
}

TEST(UpdateWatcher, SilentWhenOffReadyOrBusy) {
  struct Case {
    const char* what;
    bool auto_update;
    const char* phase;
  };
  const Case cases[] = {
      {"auto-update off", false, ""},
      {"ready", true, "ready"},
      {"downloading", true, "downloading"},
      {"waiting", true, "waiting"},
  };
  for (const Case& c : cases) {
    UpdateFixture f;
    f.prefs.auto_update = c.auto_update;
    // An empty phase leaves the store alone, so the first case tests the preference by itself. For
    // the others the phase is written after the download is stored, so that the case's own phase
    // is the one the watcher meets.
    if (*c.phase) f.store_ready("0.1.30", "bytes");
    if (*c.phase) update_store().lock()->state.phase = c.phase;
    Script script{{"0.2.0", "0.2.0"}};
    auto h = f.spawn(update_watcher_with(f.desktop, find_from(script)));
    // Long enough for the passes due at 60 s and at 3660 s. Zero calls shows that the check itself
    // is skipped, not just its notification.
    f.clock.advance(3700s);
    EXPECT_EQ(script.calls, 0) << c.what;
    EXPECT_TRUE(f.published().empty()) << c.what;
    EXPECT_TRUE(f.notifier->shown().empty()) << c.what;
    h.abort();
    f.runtime.run_until_idle();
  }
}

TEST(UpdateWatcher, KeepsDownloadedBytesAndNotifiesOnlyWhenAllowed) {
  UpdateFixture f;
  f.prefs.notifications = false;
  f.store_ready("0.1.30", "earlier installer");
  update_store().lock()->state.phase = "error";
  Script script{{"0.2.0"}};
  auto h = f.spawn(update_watcher_with(f.desktop, find_from(script)));
  f.clock.advance(60s);
  EXPECT_EQ(update_state_snapshot().phase, "available");
  EXPECT_EQ(f.update_item->text(), "Mise à jour 0.2.0 disponible…");
  EXPECT_TRUE(f.notifier->shown().empty());
  {
    // The inner block drops the lock before the runtime runs again below.
    auto store = update_store().lock();
    EXPECT_EQ(store->pending_update->version, "0.2.0");
    EXPECT_EQ(*store->downloaded_bytes, "earlier installer");
    // The version counts as announced even though notifications are off and nothing was shown.
    EXPECT_EQ(store->announced_version, "0.2.0");
  }
  h.abort();
  f.runtime.run_until_idle();
}

}  // namespace
}  // namespace update_test
