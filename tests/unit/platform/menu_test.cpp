// Menus, the tray and their events in the in-memory shell.
#include <gtest/gtest.h>

#include "manifest/generated_context.hpp"
#include "memory/memory_shell.hpp"

using namespace ostrel;
using namespace ostrel::shell;

// The flags are, in order, command or control, shift, alt and a fourth that no row sets. `Ctrl`
// and `CmdOrCtrl` set the same one. `Ctrl++` shows that a plus sign can itself be the key, and `q`
// that letters are stored in upper case. The refused rows are an empty text, a missing key, an
// unknown modifier, a modifier with no key after it and an unknown key.
TEST(Accelerator, Parsing) {
  struct Case { const char* text; bool ok; Accelerator a; } cases[] = {
      {"CmdOrCtrl+Q", true, {true, false, false, false, "Q"}},
      {"CmdOrCtrl+,", true, {true, false, false, false, ","}},
      {"CmdOrCtrl+Shift+M", true, {true, true, false, false, "M"}},
      {"Alt+F4", true, {false, false, true, false, "F4"}},
      {"Ctrl++", true, {true, false, false, false, "+"}},
      {"q", true, {false, false, false, false, "Q"}},
      {"", false, {}},
      {"CmdOrCtrl+", false, {}},
      {"Hyper+Q", false, {}},
      {"CmdOrCtrl+Shift", false, {}},
      {"Ctrl+Nope", false, {}},
  };
  for (const auto& c : cases) {
    auto a = parse_accelerator(c.text);
    EXPECT_EQ(a.has_value(), c.ok) << c.text;
    // EXPECT does not stop the test, so an empty result must be kept away from the dereference.
    if (a && c.ok) {
      EXPECT_EQ(*a, c.a) << c.text;
    }
  }
  // An item whose shortcut does not parse is made without one.
  EXPECT_FALSE(MenuItem::create("app:x", "X", true, "Hyper+X")->accelerator().has_value());
  EXPECT_TRUE(MenuItem::create("app:quit", "Quitter Ostrel", true, "CmdOrCtrl+Q")->accelerator().has_value());
}

TEST(MenuItem, ChangesFromAnyThreadNotifyObservers) {
  auto item = MenuItem::create("status", "⚪ Démarrage…", false);
  int calls = 0;
  const auto token = item->observe([&] { ++calls; });
  // The join makes the plain counter readable here, and no UI loop runs in this test, so the
  // observers do not depend on one.
  std::thread([&] {
    item->set_text("🟢 À jour");
    item->set_enabled(true);
  }).join();
  EXPECT_EQ(item->text(), "🟢 À jour");
  EXPECT_TRUE(item->enabled());
  EXPECT_EQ(calls, 2);
  // The token ends this one observation: the next text change leaves the count at 2.
  item->unobserve(token);
  item->set_text("x");
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(item->has_icon());
  Image icon{std::vector<std::uint8_t>(40 * 40 * 4, 255), 40, 40};
  auto with_icon = MenuItem::create("web", "Ostrel", true, std::nullopt, icon);
  EXPECT_TRUE(with_icon->has_icon());
  EXPECT_EQ(with_icon->icon()->width, 40u);
}

// `items()` walks the submenus in order and returns only the real items: of the four entries
// inside them, the about entry and the separator are left out.
TEST(Menu, ItemsAcrossSubmenus) {
  auto a = MenuItem::create("app:settings", "Réglages…", true);
  auto b = MenuItem::create("app:help", "Ostrel sur le web", true);
  auto menu = Menu::make({MenuEntry::sub("Ostrel", Menu::make({MenuEntry::about_item("À propos d'Ostrel", {"Ostrel", "0.1.25", "Kestrun"}),
                                                               MenuEntry::separator(), MenuEntry::of(a)})),
                          MenuEntry::sub("Aide", Menu::make({MenuEntry::of(b)}))});
  auto items = menu->items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]->id(), "app:settings");
  EXPECT_EQ(items[1]->id(), "app:help");
  EXPECT_EQ(menu->entries[0].submenu->entries[0].about.comments, "Kestrun");
}

// Clicks are simulated on the in-memory shell and followed to the application's handler, the
// tray's menu handler and the tray's icon handler.
TEST(MemoryShell, MenuAndTrayClicks) {
  manifest::Context ctx;
  manifest::generated_context(ctx, manifest::Assets{});
  std::vector<std::string> app_events, tray_events;
  int icon_clicks = 0;
  AppOptions options;
  options.handlers.on_menu_event = [&](App& app, const std::string& id) {
    EXPECT_TRUE(app.on_ui_thread());
    app_events.push_back(id);
  };
  auto app = MemoryApp::build(std::move(ctx), std::move(options)).value();
  ASSERT_TRUE(app->start().ok());

  auto quit = MenuItem::create("app:quit", "Quitter Ostrel", true, "CmdOrCtrl+Q");
  ASSERT_TRUE(app->set_app_menu(Menu::make({MenuEntry::sub("Ostrel", Menu::make({MenuEntry::of(quit)}))})).ok());
  EXPECT_EQ(app->app_menu()->items()[0]->id(), "app:quit");

  TrayOptions tray;
  tray.id = "main";
  tray.icon = Image{std::vector<std::uint8_t>(44 * 44 * 4, 0), 44, 44};
  tray.tooltip = "Ostrel";
  tray.menu = Menu::make({MenuEntry::of(MenuItem::create("settings", "Réglages…", true))});
  tray.on_menu_event = [&](const std::string& id) { tray_events.push_back(id); };
  tray.on_icon_event = [&](const TrayIconEvent& e) {
    if (e.kind == TrayIconEvent::Kind::Click && e.button == TrayIconEvent::Button::Left) ++icon_clicks;
  };
  ASSERT_TRUE(app->create_tray(tray).ok());
  // The refused duplicate leaves the first tray in place, and the clicks below still reach it once
  // each.
  EXPECT_FALSE(app->create_tray(tray).ok());  // ids are unique

  app->click_menu_item("app:quit");
  auto t = app->memory_tray("main");
  t->click_item("settings");
  t->icon_event({TrayIconEvent::Kind::Click, TrayIconEvent::Button::Left, TrayIconEvent::State::Up});
  // An empty job that waits for the UI thread: the clicks sent before it have been handled once it
  // returns, so the vectors can be compared.
  app->run_ui_sync([] {});
  // A tray item's click reaches both the application's handler and the tray's own, while an
  // application menu click reaches only the first.
  EXPECT_EQ(app_events, (std::vector<std::string>{"app:quit", "settings"}));
  EXPECT_EQ(tray_events, std::vector<std::string>{"settings"});
  EXPECT_EQ(icon_clicks, 1);

  ASSERT_TRUE(t->set_tooltip("Ostrel — 🟢 À jour").ok());
  EXPECT_EQ(t->tooltip(), "Ostrel — 🟢 À jour");
  // The tray image is set from PNG data; data that does not decode changes nothing.
  Image red{std::vector<std::uint8_t>(44 * 44 * 4, 0), 44, 44};
  // Steps one pixel at a time, setting the first byte (red) and the fourth (alpha) to 255; green
  // and blue stay 0, giving opaque red.
  for (std::size_t i = 0; i < red.rgba.size(); i += 4) red.rgba[i] = red.rgba[i + 3] = 255;
  auto png = encode_png(red).value();
  set_tray_icon_png(*app, "main", png);
  // PNG is lossless, so the decoded icon must equal the source in every byte and in size.
  EXPECT_EQ(t->icon(), red);
  // Neither the undecodable bytes nor the unknown tray id raises an error, and the count of icon
  // changes stays at 1 from the valid image.
  const std::uint8_t junk[] = {0, 1};
  set_tray_icon_png(*app, "main", junk);
  set_tray_icon_png(*app, "other", png);
  EXPECT_EQ(t->icon_changes(), 1);

  app->set_theme(Theme::Dark);
  EXPECT_EQ(app->theme(), Theme::Dark);
  // `wait()` returns the code given to `exit`, so the exit has to be requested first.
  app->exit(0);
  EXPECT_EQ(app->wait(), 0);
}
