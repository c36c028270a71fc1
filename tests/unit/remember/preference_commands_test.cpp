// set_app_prefs and set_autostart through the page bridge, as the settings
// page calls them.
#include "host_fixture.hpp"
#include "src/account/account_subsystem.hpp"
#include "src/remember/prefs.hpp"
#include "src/remember/saved_password.hpp"

namespace host_test {
namespace {

// Starts a whole host for each test and sends commands through the main window's page, so argument
// checks, the saved file and the window's state are exercised together.
struct PrefsBridge : HostFixture {
  PrefsBridge() {
    // Set before the account part is installed and the host starts, so that password lookups reach
    // memory and not the system's store.
    use_credential_store(std::make_shared<shell::MemoryCredentialStore>());
    install_account(*desktop, *bodies);
    // A constructor cannot use ASSERT_TRUE, which returns from the function on failure; a failed
    // start is reported and the test goes on.
    EXPECT_TRUE(start().ok());
  }
  shell::MemoryWindow::PageReply call(const std::string& cmd, const std::string& args) {
    // Blocks until the reply is there, so callers can check files and state at once. A refusal is
    // a reply too, with `ok` false and the error in `json`.
    return app->memory_window("main")->page_invoke(cmd, args).get();
  }
  bool main_visible() {
    bool v = false;
    app->run_ui_sync([&] { v = app->memory_window("main")->is_visible(); });
    return v;
  }
};

TEST(SetAppPrefs, OnlyTheThreeThemeWordsReplaceTheStoredTheme) {
  PrefsBridge fx;
  save_app_prefs(AppPrefs{true, true, true, "light"});
  struct Case {
    const char* theme_member;  // the JSON member, or "" for none
    const char* stored;
  } cases[] = {
      {R"(,"theme":"Dark")", "light"}, {R"(,"theme":"blue")", "light"}, {R"(,"theme":null)", "light"},
      {"", "light"},                   {R"(,"theme":"dark")", "dark"},  {R"(,"theme":"Dark")", "dark"},
  };
  // The cases share one stored file and depend on their order. The first four leave "light" in
  // place, the fifth stores "dark", and the sixth repeats the refused "Dark" to show that the
  // stored word is kept, not a fixed default.
  for (const auto& c : cases) {
    auto r = fx.call("set_app_prefs",
                     std::string(R"({"showInDock":false,"notifications":false,"autoUpdate":true)") + c.theme_member + "}");
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(load_app_prefs(), (AppPrefs{false, false, true, c.stored})) << c.theme_member;
    auto view = ojson::parse(r.json);
    EXPECT_EQ(view["theme"], c.stored);
    EXPECT_EQ(view["notifications"], false);
  }
  // Each call above sent showInDock false, which also hides the main window; the next one sends
  // true and brings it back.
  EXPECT_FALSE(fx.main_visible());
  ASSERT_TRUE(fx.call("set_app_prefs", R"({"showInDock":true,"notifications":true,"autoUpdate":true})").ok);
  EXPECT_TRUE(fx.main_visible());
}

TEST(SetAppPrefs, MissingArgumentIsTheBridgesError) {
  PrefsBridge fx;
  auto r = fx.call("set_app_prefs", R"({"showInDock":true,"notifications":true})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(ojson::parse(r.json),
            "invalid args `autoUpdate` for command `set_app_prefs`: command set_app_prefs missing required key autoUpdate");
  // The missing key is found before anything is saved, so a refused call leaves no file behind.
  EXPECT_FALSE(fs::exists(fx.dir.path() / "app.json"));
}

TEST(SetAutostart, SwitchesTheEntryAndRepliesTheView) {
  PrefsBridge fx;
  auto on = fx.call("set_autostart", R"({"enabled":true})");
  ASSERT_TRUE(on.ok) << on.json;
  EXPECT_EQ(ojson::parse(on.json)["autostart"], true);
  // The reply and the entry itself are checked separately, as a view could report a switch that
  // never happened.
  EXPECT_TRUE(*fx.autostart->is_enabled());
  auto off = fx.call("set_autostart", R"({"enabled":false})");
  EXPECT_EQ(ojson::parse(off.json)["autostart"], false);
  EXPECT_FALSE(*fx.autostart->is_enabled());
}

}  // namespace
}  // namespace host_test
