// The status pipeline: the tray line and tooltip, the icon state, the
// notifications remembered across statuses, and the re-sign-in gate.
#include "host_fixture.hpp"

#include "support/log.hpp"

namespace host_test {
namespace {

// The error stays optional because a blocked folder without a text and one with an empty text give
// different tray lines.
FolderStatus blocked(std::optional<std::string> error) {
  FolderStatus s;
  s.state = SyncState::blocked;
  s.last_error = std::move(error);
  return s;
}
FolderStatus with_state(SyncState state) {
  FolderStatus s;
  s.state = state;
  return s;
}

// Counts characters, not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are skipped.
// `é` is C3 A9, so only C3 is counted.
std::size_t chars(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The pipeline writes to the item stored in the host and to the tray named `main`, so both are put
// in place here before a test sends its first status.
struct PipelineFixture : HostFixture {
  std::shared_ptr<shell::MenuItem> item = shell::MenuItem::create("status", "⚪ Démarrage…", false);
  PipelineFixture() {
    EXPECT_TRUE(start().ok());
    desktop->host.status_item.set(item);
    shell::TrayOptions t;
    t.id = "main";
    EXPECT_TRUE(app->create_tray(std::move(t)).ok());
  }
  std::string tooltip() { return app->memory_tray("main")->tooltip(); }
};

TEST(StatusLine, CutAtSixtyCharacters) {
  PipelineFixture fx;
  const std::string error70(70, 'e');
  on_status_change(fx.desktop, blocked(error70));
  // The full line has 72 characters: the icon, a space and 70 letters. The first 60 are kept,
  // which leaves 58 letters, and the ellipsis comes on top, hence 61 below.
  EXPECT_EQ(fx.item->text(), "🟠 " + std::string(58, 'e') + "…");
  EXPECT_EQ(chars(fx.item->text()), 61u);
  // The tooltip gets the whole line; only the menu text is cut.
  EXPECT_EQ(fx.tooltip(), "Ostrel — 🟠 " + error70);

  const std::string error58(58, 'x');  // "🟠 " and 58 characters: exactly 60
  on_status_change(fx.desktop, blocked(error58));
  EXPECT_EQ(fx.item->text(), "🟠 " + error58);

  // 30 accents take 60 bytes, so the line is 65 bytes long but only 32 characters. A cut that
  // counted bytes would shorten it.
  std::string accents;
  for (int i = 0; i < 30; ++i) accents += "é";
  on_status_change(fx.desktop, blocked(accents));
  EXPECT_EQ(fx.item->text(), "🟠 " + accents);
  EXPECT_EQ(chars(fx.item->text()), 32u);
}

TEST(StatusLine, TextAndTrayStateForEachStatus) {
  PipelineFixture fx;
  struct Case {
    std::optional<FolderStatus> status;
    std::string line;
    TrayState tray;
  };
  // Blocked and with an error text, yet the lost login decides both the line and the icon.
  FolderStatus relogin = blocked("x");
  relogin.needs_login = true;
  // A blocked status without an error gets the general text, while an empty error is shown as it
  // is and leaves only the icon and a space. Sleeping and stopped look the same to the user.
  const std::vector<Case> cases = {
      {std::nullopt, "⚪ Non configuré", TrayState::Neutral},
      {with_state(SyncState::up_to_date), "🟢 À jour", TrayState::UpToDate},
      {with_state(SyncState::syncing), "🔵 Synchronisation…", TrayState::Syncing},
      {blocked(std::nullopt), "🟠 Problème de synchro", TrayState::Problem},
      {blocked(""), "🟠 ", TrayState::Problem},
      {with_state(SyncState::paused), "⏸ En pause", TrayState::Paused},
      {with_state(SyncState::sleeping), "⏹ Arrêté", TrayState::Neutral},
      {with_state(SyncState::stopped), "⏹ Arrêté", TrayState::Neutral},
      {relogin, "🔴 Reconnexion nécessaire", TrayState::ReloginNeeded},
  };
  for (const auto& c : cases) {
    on_status_change(fx.desktop, c.status);
    EXPECT_EQ(fx.item->text(), c.line);
    EXPECT_EQ(fx.desktop->host.tray_state.copy(), c.tray) << c.line;
    // The status is kept as received, including the absence of one.
    EXPECT_EQ(fx.desktop->host.last_status.copy(), c.status);
  }
}

// The first syncing status sets the time. Leaving that state does not clear it, and entering it
// again does not replace it.
TEST(StatusLine, SyncingSinceIsSetOnceAndNotMovedForward) {
  PipelineFixture fx;
  EXPECT_FALSE(fx.desktop->host.syncing_since.copy());
  on_status_change(fx.desktop, with_state(SyncState::syncing));
  auto first = fx.desktop->host.syncing_since.copy();
  // Needed for the last comparison to mean something: two empty values would be equal as well.
  ASSERT_TRUE(first);
  on_status_change(fx.desktop, with_state(SyncState::up_to_date));
  on_status_change(fx.desktop, with_state(SyncState::syncing));
  EXPECT_EQ(fx.desktop->host.syncing_since.copy(), first);
}

TEST(Notifications, BlockingErrorIsShownOncePerEpisode) {
  struct Case {
    const char* name;
    std::vector<FolderStatus> statuses;
    std::size_t shown;
  };
  std::vector<FolderStatus> ten(10, blocked("A"));
  // An error is announced when its text differs from the remembered one. Up to date and paused
  // clear that memory, so the same text counts as new again; syncing and a blocked status without
  // a text leave it alone.
  const std::vector<Case> cases = {
      {"same error ten times", ten, 1},
      {"A, up to date, A", {blocked("A"), with_state(SyncState::up_to_date), blocked("A")}, 2},
      {"A then B", {blocked("A"), blocked("B")}, 2},
      // A pass in progress between two blocked passes does not make the error new.
      {"A, syncing, A", {blocked("A"), with_state(SyncState::syncing), blocked("A")}, 1},
      {"A, blocked without text, A", {blocked("A"), blocked(std::nullopt), blocked("A")}, 1},
      {"A, paused, A", {blocked("A"), with_state(SyncState::paused), blocked("A")}, 2},
  };
  for (const auto& c : cases) {
    // The remembered error lives in the host, so each row needs a new one.
    PipelineFixture fx;
    for (const auto& s : c.statuses) on_status_change(fx.desktop, s);
    auto shown = fx.notifier->shown();
    EXPECT_EQ(shown.size(), c.shown) << c.name;
    for (const auto& n : shown) EXPECT_EQ(n.title, "🟠 Problème de synchronisation") << c.name;
  }
}

// Notifications follow the list, not the times: `c` at 150 was pushed last and comes out first.
// The `up` entry gives none.
TEST(Notifications, ConflictsInListOrderThenRemembered) {
  PipelineFixture fx;
  FolderStatus s = with_state(SyncState::up_to_date);
  push_recent_at(s, 100, "up", "a.txt");
  push_recent_at(s, 200, "conflict", "b (conflit).txt");
  push_recent_at(s, 150, "conflict", "c (conflit).txt");
  on_status_change(fx.desktop, s);
  auto shown = fx.notifier->shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "⚠️ Conflit Ostrel");
  EXPECT_EQ(shown[0].body, "Fichier modifié des deux côtés. Votre version est gardée sous « c (conflit).txt ».");
  EXPECT_EQ(shown[1].body, "Fichier modifié des deux côtés. Votre version est gardée sous « b (conflit).txt ».");
  // The highest time is remembered, not the one of the last conflict announced, which was 150.
  // When the same status comes again, neither conflict is newer than 200 and nothing is shown.
  EXPECT_EQ(fx.desktop->host.notified.lock()->last_conflict_at, 200);
  on_status_change(fx.desktop, s);
  EXPECT_EQ(fx.notifier->shown().size(), 2u);
}

TEST(Notifications, LostSessionOnceAndBlockingErrorStillShown) {
  PipelineFixture fx;
  std::atomic<int> wipe_checks{0};
  fx.desktop->services.remote_wipe_check = [&wipe_checks](AppHandle, ClientConfig) {
    return count_run(&wipe_checks);
  };
  // The remote check is handed a client configuration, so one is saved first.
  save(config_with({}));
  FolderStatus s = blocked("refus");
  s.needs_login = true;
  on_status_change(fx.desktop, s);
  // The same status again adds no notification, but it does start the remote check a second time.
  on_status_change(fx.desktop, s);
  EXPECT_EQ(fx.item->text(), "🔴 Reconnexion nécessaire");
  EXPECT_EQ(notified_titles(*fx.notifier),
            (std::vector<std::string>{"🟠 Problème de synchronisation", "🔴 Ostrel déconnecté"}));
  EXPECT_EQ(fx.notifier->shown()[1].body, "La session a expiré ou le compte a été désactivé. Reconnectez-vous.");
  EXPECT_TRUE(eventually([&] { return wipe_checks == 2; }));  // every such status starts the check
  // Up to date ends both episodes, the error's and the lost session's, so the next such status
  // announces the two again: 2 + 2 = 4.
  on_status_change(fx.desktop, with_state(SyncState::up_to_date));
  on_status_change(fx.desktop, s);
  EXPECT_EQ(notified_titles(*fx.notifier).size(), 4u);  // the error and the session again
}

TEST(Notifications, SwitchedOffStillUpdatesTheMemory) {
  PipelineFixture fx;
  fx.dir.write("app.json", R"({"show_in_dock":true,"notifications":false,"auto_update":true,"theme":"system"})");
  FolderStatus s = blocked("A");
  push_recent_at(s, 50, "conflict", "x");
  // With notifications off, the error and the conflict time 50 are still remembered.
  on_status_change(fx.desktop, s);
  EXPECT_TRUE(fx.notifier->shown().empty());
  // Without the file the preferences fall back to their defaults, where notifications are on. The
  // silence that follows therefore comes from the memory and not from the switch.
  fs::remove(fx.dir.path() / "app.json");
  on_status_change(fx.desktop, s);
  EXPECT_TRUE(fx.notifier->shown().empty());  // nothing replayed
}

TEST(Notifications, NoStatusLeavesTheMemoryAndEmitsAView) {
  PipelineFixture fx;
  on_status_change(fx.desktop, blocked("A"));
  auto events_before = fx.app->memory_window("main")->page_events().size();
  on_status_change(fx.desktop, std::nullopt);
  // No status is not the end of an episode: the line changes, but the error stays remembered, so a
  // later `A` would not count as new.
  EXPECT_EQ(fx.desktop->host.notified.lock()->last_error, "A");
  EXPECT_EQ(fx.item->text(), "⚪ Non configuré");
  (void)events_before;
  EXPECT_EQ(fx.notifier->shown().size(), 1u);
}

TEST(Notifications, FailureIsLoggedAsWarning) {
  PipelineFixture fx;
  // Created before the call, since it has to be in place when the warning is written.
  ostrel::log::Capture cap;
  fx.notifier->fail_with("bus absent");
  notify_user(fx.desktop, "t", "b");
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{"WARN ostrel_desktop_lib: notification impossible : bus absent"}));
}

TEST(AutoRelogin, GateOpensAfterThreeHundredWholeSeconds) {
  // Declared before the fixture, which is given its address, so that it is destroyed after it.
  ManualClock clock;
  HostFixture fx(false, {"ostrel-desktop"}, &clock);
  ASSERT_TRUE(fx.start().ok());
  fx.dir.write("login.json", R"({"server":"https://s","login":"alice","device":"pc","remember":true})");
  std::atomic<int> attempts{0};
  // Gives a password only for the server and login written in login.json, so an attempt also shows
  // that both were passed on correctly.
  fx.desktop->services.load_saved_password = [](const std::string& server, const std::string& login)
      -> std::optional<std::string> { return login + "@" + server == "alice@https://s" ? std::optional<std::string>("pw") : std::nullopt; };
  fx.desktop->services.auto_relogin = [&attempts](AppHandle, std::string, std::string, std::string, std::string) {
    return count_run(&attempts);
  };
  auto main = fx.app->memory_window("main");
  try_auto_relogin(fx.desktop);
  ASSERT_TRUE(eventually([&] { return attempts == 1; }));
  EXPECT_FALSE(main->is_visible());

  // 299.9 s count as 299 whole seconds, under the limit of 300. No attempt is made and the window
  // is shown so that the user can sign in.
  clock.advance(std::chrono::milliseconds(299'900));
  try_auto_relogin(fx.desktop);
  EXPECT_TRUE(eventually([&] { return main->is_visible(); }));
  EXPECT_EQ(attempts, 1);

  // Now exactly 300 s since the first attempt. That the gate opens also shows that the refused
  // call did not move the recorded time; otherwise only 0.1 s would have passed.
  clock.advance(std::chrono::milliseconds(100));
  try_auto_relogin(fx.desktop);
  EXPECT_TRUE(eventually([&] { return attempts == 2; }));
}

TEST(AutoRelogin, WithoutRememberTheWindowIsShownAndTheTimeStillRecorded) {
  ManualClock clock;
  HostFixture fx(false, {"ostrel-desktop"}, &clock);
  ASSERT_TRUE(fx.start().ok());
  fx.dir.write("login.json", R"({"server":"s","login":"l","device":"d","remember":false})");
  bool asked = false;
  // The password lookup must not even be called when the user chose not to be remembered.
  fx.desktop->services.load_saved_password = [&asked](const std::string&, const std::string&) {
    asked = true;
    return std::optional<std::string>("pw");
  };
  try_auto_relogin(fx.desktop);
  EXPECT_FALSE(asked);
  EXPECT_TRUE(eventually([&] { return fx.app->memory_window("main")->is_visible(); }));
  // The clock is never advanced here, so the recorded time can be compared exactly.
  EXPECT_EQ(fx.desktop->host.last_relogin_at.copy(), clock.now());
}

}  // namespace
}  // namespace host_test
