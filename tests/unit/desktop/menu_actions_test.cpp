// The menu actions through the tray and the application menu of a started host.
#include "host_fixture.hpp"

#include "src/desktop/desktop_registry.hpp"
#include "src/updates/update_state.hpp"

namespace desktop_test {
namespace {

using namespace host_test;

// HostFixture with the desktop services and the setup routine.
struct Started : HostFixture {
  Started() : HostFixture(true) {
    install_desktop_services(*desktop);
    // The main window is hidden again right after the start, so a test that later finds it visible
    // knows that a click showed it.
    EXPECT_TRUE(start().ok());
    (void)main()->hide();
  }
  std::shared_ptr<shell::MemoryWindow> main() { return app->memory_window("main"); }
  shell::MemoryOpener& opener() { return static_cast<shell::MemoryOpener&>(app->opener()); }
  // Routes by id: "app:settings" is clicked in the application menu with its prefix kept, while
  // "settings" is clicked in the tray `main`.
  void click(const std::string& id) {
    // `rfind` with position 0 can match only at the very start, which makes it a prefix test.
    if (id.rfind("app:", 0) == 0) {
      app->click_menu_item(id);
    } else {
      app->memory_tray("main")->click_item(id);
    }
    // Menu handlers run on the UI thread; let them finish.
    app->run_ui_sync([] {});
  }
};

TEST(MenuActions, SettingsFromEveryItemShowsTheMainWindow) {
  // Each id gets a fresh host, so the window shown by the first click cannot satisfy the check for
  // the second.
  for (const std::string id : {"settings", "app:settings"}) {
    Started fx;
    ASSERT_FALSE(fx.main()->is_visible());
    fx.click(id);
    EXPECT_TRUE(fx.main()->is_visible()) << id;
    EXPECT_TRUE(fx.main()->is_focused()) << id;
  }
}

TEST(MenuActions, UpdateWithAReleaseAnnouncedOnlyShowsTheMainWindow) {
  Started fx;
  // Puts a release in the shared update state before any click, so both items meet the "available"
  // phase.
  publish_update_state(fx.desktop, [](UpdateState& s) { s = whole_state("available", std::string("0.2.0")); });
  for (const std::string id : {"update", "app:update"}) {
    (void)fx.main()->hide();
    fx.click(id);
    EXPECT_TRUE(fx.main()->is_visible()) << id;
  }
  fx.app->run_ui_sync([] {});
  // The phase is still the published one, so neither click moved the update on to another phase.
  EXPECT_EQ(update_state_snapshot().phase, "available");
}

TEST(MenuActions, WordsThatNoRowKnowsDoNothing) {
  Started fx;
  // Among these are a prefix with nothing after it, a doubled prefix, which must not be stripped
  // twice, and "Settings", which differs from a known id only by its capital.
  for (const std::string id : {"app:", "app:nope", "nope", "acc-sub", "status", "app:app:settings", "Settings"})
    fx.click(id);
  EXPECT_FALSE(fx.main()->is_visible());
  EXPECT_TRUE(fx.opener().actions().empty());
  EXPECT_TRUE(fx.notifier->shown().empty());
  EXPECT_FALSE(fx.app->exit_code());
}

TEST(MenuActions, OpenTakesTheOnlyFolderAndNothingOfTwo) {
  Started fx;
  save(config_with({folder(fx.dir.path() / "A", "a")}));
  fx.click("open");
  fx.click("app:open");
  auto actions = fx.opener().actions();
  // One action for the tray's click and one for the application menu's.
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].kind, "path");
  EXPECT_EQ(actions[0].target, (fx.dir.path() / "A").string());

  save(config_with({folder(fx.dir.path() / "A", "a"), folder(fx.dir.path() / "B", "b")}));
  fx.click("open");
  // The count stays at the two earlier actions: with two folders configured, the click opens
  // neither and notifies nothing.
  EXPECT_EQ(fx.opener().actions().size(), 2u);
  EXPECT_TRUE(fx.notifier->shown().empty());
}

TEST(MenuActions, FailuresOfWebAndBrowserAreNotifiedThoseOfHelpAndMirrorDropped) {
  Started fx;  // no client.json
  fx.click("app:help");
  fx.click("app:mirror");
  fx.click("web");
  // Help and mirror were clicked first, so a notification from either would break this count or
  // the texts compared below.
  ASSERT_TRUE(eventually([&] { return fx.notifier->shown().size() == 1; }));
  // Clicked only once the notification of `web` has arrived, which fixes the order of `shown[0]`
  // and `shown[1]`.
  fx.click("app:browser");
  ASSERT_TRUE(eventually([&] { return fx.notifier->shown().size() == 2; }));
  auto shown = fx.notifier->shown();
  EXPECT_EQ(shown[0].title, "Ostrel");
  EXPECT_EQ(shown[0].body, "Impossible d'ouvrir Ostrel : ce poste n'est pas connecté");
  EXPECT_EQ(shown[1].title, "Ostrel");
  EXPECT_EQ(shown[1].body, "Impossible d'ouvrir le navigateur : ce poste n'est pas connecté");
  EXPECT_TRUE(fx.opener().actions().empty());
  EXPECT_FALSE(fx.app->window("web"));
}

TEST(MenuActions, PauseThenResumeThroughTheApplicationMenu) {
  Started fx;
  save(config_with({folder(fx.dir.path() / "A", "a")}));
  fx.click("sync");
  ASSERT_TRUE(eventually([&] { return fx.engines.running_total() == 1; }));

  fx.click("app:pause");
  // The pause finishes after the click returns, so both effects are polled: the instant saved in
  // the configuration and the engine count back at 0.
  ASSERT_TRUE(eventually([&] {
    auto c = try_load_config();
    return c && c->paused_since && fx.engines.running_total() == 0;
  }));
  // The same item toggles: with `paused_since` set, this click resumes, clearing it and bringing
  // the engine back.
  fx.click("app:pause");
  ASSERT_TRUE(eventually([&] {
    auto c = try_load_config();
    return c && !c->paused_since && fx.engines.running_total() == 1;
  }));
  EXPECT_TRUE(fx.notifier->shown().empty());
}

// The menu's resume is a change of client.json like any other: it waits for
// a change already under way instead of saving over it.
TEST(MenuActions, ResumeWaitsForAConfigurationChangeUnderWay) {
  Started fx;
  auto c = config_with({folder(fx.dir.path() / "A", "a")});
  // The configuration starts out paused, so the click on `app:pause` below means resume.
  c.paused_since = 1'000;
  save(c);
  {
    // Held until the end of this block, so the resume can get its turn only after the save below.
    // The wait for the engine must stay outside the block.
    auto lock = lock_config();
    // This copy is loaded before the click and still carries `paused_since`. Saved after a resume
    // that had not waited, it would bring the pause back.
    auto changing = load_config();
    ASSERT_TRUE(changing.ok());
    fx.click("app:pause");
    // Time for a resume that does not wait to load the file and save it
    // (never needed by one that waits).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    changing->excludes.push_back("*.brouillon");
    ASSERT_TRUE(save_config(*changing).ok());
  }
  ASSERT_TRUE(eventually([&] { return fx.engines.running_total() == 1; }));
  auto after = try_load_config();
  ASSERT_TRUE(after);
  // Both changes must survive: the pause is cleared by the resume, and the pattern added under the
  // lock is still there because the resume loaded the file after that save.
  EXPECT_FALSE(after->paused_since);
  EXPECT_EQ(after->excludes.back(), "*.brouillon");
  EXPECT_TRUE(fx.notifier->shown().empty());
}

TEST(MenuActions, PauseWithAnUnreadableConfigurationNotifiesItsError) {
  Started fx;
  // Written straight to the file, because `save` could only produce a valid configuration.
  fx.dir.write("client.json", "{ pas du json");
  fx.click("app:pause");
  ASSERT_TRUE(eventually([&] { return fx.notifier->shown().size() == 1; }));
  EXPECT_EQ(fx.notifier->shown()[0].title, "Ostrel");
  EXPECT_FALSE(fx.notifier->shown()[0].body.empty());
  EXPECT_EQ(fx.engines.running_total(), 0);
}

TEST(MenuActions, QuitWaitsForTheEnginesThenExitsWithZero) {
  Started fx;
  save(config_with({folder(fx.dir.path() / "A", "a")}));
  fx.click("sync");
  // An engine must be running before the quit, or the final count of 0 would prove nothing.
  ASSERT_TRUE(eventually([&] { return fx.engines.running_total() == 1; }));
  fx.click("app:quit");
  ASSERT_TRUE(eventually([&] { return fx.app->exit_code().has_value(); }));
  EXPECT_EQ(*fx.app->exit_code(), 0);
  // Checked without polling: the engines must already have stopped by the time the exit code
  // appears.
  EXPECT_EQ(fx.engines.running_total(), 0);
}

}  // namespace
}  // namespace desktop_test
