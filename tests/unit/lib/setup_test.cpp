// The setup routine with the in-memory shell: the tray menu, the main-window
// decision, the autostart refresh, the first status, and `quit`.
#include "host_fixture.hpp"

#include "src/lib/second_launch.hpp"
#include "src/lib/setup.hpp"

namespace host_test {
namespace {

TEST(Setup, TrayMenuOfFifteenEntries) {
  HostFixture fx(true);
  ASSERT_TRUE(fx.start().ok());
  auto tray = fx.app->memory_tray("main");
  ASSERT_TRUE(tray);
  auto menu = tray->menu();
  ASSERT_EQ(menu->entries.size(), 15u);
  struct Row {
    std::string id, text;
    bool enabled;
  };
  // Only the clickable or text entries: these 11 and the 4 separators below make the 15.
  const std::vector<Row> items = {
      {"web", "Ostrel", true},
      {"acc-sub", " ", false},
      {"acc-usage", " ", false},
      {"status", "", false},
      {"web", "Ouvrir l'explorateur", true},
      {"browser", "Ouvrir Ostrel web (navigateur)", true},
      {"open", "Ouvrir le dossier Ostrel", true},
      {"sync", "Synchroniser maintenant", true},
      {"settings", "Réglages…", true},
      {"update", "Ostrel est à jour (0.1.25)", false},
      {"quit", "Quitter Ostrel", true},
  };
  // Positions in the whole menu. `k` moves on only for items, so the two indexes drift apart:
  // entry 4 comes after one separator and is compared with `items[3]`, the status line.
  const std::vector<std::size_t> separators = {3, 5, 11, 13};
  std::size_t k = 0;
  for (std::size_t i = 0; i < 15; ++i) {
    const auto& e = menu->entries[i];
    if (std::find(separators.begin(), separators.end(), i) != separators.end()) {
      EXPECT_EQ(e.kind, shell::MenuEntry::Kind::Predefined) << i;
      continue;
    }
    ASSERT_EQ(e.kind, shell::MenuEntry::Kind::Item) << i;
    EXPECT_EQ(e.item->id(), items[k].id);
    // The engines may already have replaced the first status text by now, so its final value is
    // awaited at the end instead.
    if (items[k].id != "status") {
      EXPECT_EQ(e.item->text(), items[k].text);
    }
    EXPECT_EQ(e.item->enabled(), items[k].enabled) << items[k].id;
    EXPECT_FALSE(e.item->accelerator());
    ++k;
  }
  EXPECT_TRUE(menu->entries[0].item->has_icon());
  // The host must hold the very items shown in the menu, not copies with the same id, since later
  // status and update texts are written through these handles.
  EXPECT_EQ(fx.desktop->host.status_item.copy(), menu->entries[4].item);
  EXPECT_EQ(fx.desktop->host.update_item.copy(), menu->entries[12].item);
  // Nothing configured: the engines' start reports it.
  EXPECT_TRUE(eventually([&] { return menu->entries[4].item->text() == "⚪ Non configuré"; }));
  EXPECT_TRUE(eventually([&] { return tray->tooltip() == "Ostrel — ⚪ Non configuré"; }));
}

TEST(Setup, MainWindowDecision) {
  struct Case {
    bool background;
    int config;  // 0 none, 1 no folder, 2 folders
    bool shown;
  };
  // The window stays hidden only when both hold: `--background` was given and the configuration
  // has a folder. With nothing to sync it is shown even in the background.
  for (Case c : {Case{true, 0, true}, Case{true, 1, true}, Case{false, 2, true}, Case{true, 2, false}}) {
    std::vector<std::string> args = {"ostrel-desktop"};
    if (c.background) args.push_back("--background");
    HostFixture fx(true, args);
    // The configuration is written before start(), because the decision is taken while the host
    // starts.
    if (c.config == 1) save(config_with({}));
    if (c.config == 2) save(config_with({folder("/tmp/ostrel-a", "aaa")}));
    ASSERT_TRUE(fx.start().ok());
    bool visible = false;
    fx.app->run_ui_sync([&] { visible = fx.app->memory_window("main")->is_visible(); });
    EXPECT_EQ(visible, c.shown) << c.background << " " << c.config;
  }
}

TEST(Setup, ShareArgumentAndAutostartRefresh) {
  {
    HostFixture fx(true, {"ostrel-desktop", "--share", "/a", "--share", "/b"});
    (void)fx.autostart->enable();
    // Counted after enable(), so a higher number later can only come from start() writing the
    // entry again.
    int writes = fx.autostart->writes();
    ASSERT_TRUE(fx.start().ok());
    // Only the first `--share` is used; `/b` is dropped.
    EXPECT_EQ(fx.shared_paths(), (std::vector<std::string>{"/a"}));
    EXPECT_TRUE(*fx.autostart->is_enabled());
    EXPECT_GT(fx.autostart->writes(), writes);
  }
  // A trailing `--share` has no value and shares nothing. Autostart was never enabled on this
  // host, and the refresh must not switch it on.
  HostFixture last(true, {"ostrel-desktop", "--share"});
  ASSERT_TRUE(last.start().ok());
  EXPECT_TRUE(last.shared_paths().empty());
  EXPECT_FALSE(*last.autostart->is_enabled());
}

TEST(Setup, BackgroundArgument) {
  // The flag is found at a later position too, but only as the whole, case-exact word.
  EXPECT_TRUE(has_background_arg({"p", "x", "--background"}));
  EXPECT_FALSE(has_background_arg({"p", "--Background", "--background=1"}));
}

TEST(Quit, AwaitsTheEnginesThenExitsZero) {
  HostFixture fx(true, {"ostrel-desktop", "--background"});
  save(config_with({folder("/tmp/ostrel-a", "aaa"), folder("/tmp/ostrel-b", "bbb")}));
  ASSERT_TRUE(fx.start().ok());
  // Both engines must be running before the click, or quitting could find fewer than two to stop.
  ASSERT_TRUE(eventually([&] { return fx.engines.running_total() == 2; }));
  fx.app->memory_tray("main")->click_item("quit");
  // wait() returns once the application has exited, so the count read next shows that both engines
  // were stopped before that and not after.
  EXPECT_EQ(fx.app->wait(), 0);
  std::lock_guard lk(fx.engines.mu);
  EXPECT_EQ(fx.engines.stopped, 2);
}

TEST(Quit, FromTheApplicationMenuWithItsPrefix) {
  HostFixture fx(true);
  ASSERT_TRUE(fx.start().ok());
  fx.app->click_menu_item("app:");  // the prefix alone: nothing
  fx.app->click_menu_item("quit");  // no prefix: not an application-menu id
  // No exit code yet: neither id was taken as a quit.
  EXPECT_FALSE(fx.app->exit_code());
  fx.app->click_menu_item("app:quit");
  EXPECT_EQ(fx.app->wait(), 0);
}

TEST(CloseRequest, HidesTheWindow) {
  HostFixture fx(true);
  ASSERT_TRUE(fx.start().ok());
  auto main = fx.app->memory_window("main");
  // Shown first, so that the window being hidden afterwards is the effect of close().
  fx.app->run_ui_sync([&] { (void)main->show(); });
  fx.app->run_ui_sync([&] { (void)main->close(); });
  bool visible = true;
  fx.app->run_ui_sync([&] { visible = main->is_visible(); });
  EXPECT_FALSE(visible);
  // The window is still registered: closing hides it and does not destroy it, so it can be shown
  // again.
  EXPECT_TRUE(fx.app->memory_window("main"));
}

TEST(AvatarIcon, DefaultDrawing) {
  Image img = avatar_icon(std::nullopt);
  ASSERT_EQ(img.width, 40u);
  ASSERT_EQ(img.rgba.size(), 40u * 40 * 4);
  // Four bytes per pixel, row after row: (20, 15) starts at byte (15 * 40 + 20) * 4 = 2480.
  auto px = [&](int x, int y) { return std::vector<int>(img.rgba.begin() + (y * 40 + x) * 4, img.rgba.begin() + (y * 40 + x) * 4 + 4); };
  EXPECT_EQ(px(20, 15), (std::vector<int>{255, 255, 255, 235}));  // head
  EXPECT_EQ(px(20, 5), (std::vector<int>{31, 111, 224, 255}));    // background
  EXPECT_EQ(px(0, 0)[3], 0);                                       // outside the badge
  std::vector<std::uint8_t> garbage = {1, 2, 3};
  // Bytes that cannot be decoded as an image give the same drawing as no image at all.
  EXPECT_EQ(avatar_icon(std::span<const std::uint8_t>(garbage)), img);
}

}  // namespace
}  // namespace host_test
