// The GTK shell's tray icon, driven by status_notifier_host.py (a stand-in
// StatusNotifier watcher and host on a private session bus, under Xvfb). It
// reports on stdout, one line each, what reached the application:
//   "icon <kind> <button> <state> visible=<0|1>"  an icon event, and whether the
//                                                 settings window shows after it
//   "menu <id>"                                   a menu item's click
// A click on "settings" renames the item "status" from another thread
// ("🟢 À jour"), a click on "quit" ends the program with status 0.
#include <cstdio>
#include <thread>

#include "linux/gtk_shell.hpp"
#include "manifest/generated_context.hpp"

using namespace ostrel;

namespace {

const char kIndex[] = "<!doctype html><html lang=\"fr\"><head><meta charset=\"utf-8\"><title>tray</title></head></html>";

const char* kind_name(shell::TrayIconEvent::Kind k) {
  using K = shell::TrayIconEvent::Kind;
  switch (k) {
    case K::Click: return "click";
    case K::DoubleClick: return "double-click";
    case K::Enter: return "enter";
    case K::Move: return "move";
    case K::Leave: return "leave";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  static const EmbeddedFile files[] = {
      {"index.html", reinterpret_cast<const unsigned char*>(kIndex), sizeof kIndex - 1, ""}};
  manifest::Context ctx;
  manifest::generated_context(ctx, manifest::Assets::from_embedded(files, 1));

  shell::GtkApp* app_ptr = nullptr;
  std::shared_ptr<shell::MenuItem> status;
  shell::AppOptions options;
  options.args.assign(argv, argv + argc);
  options.handlers.setup = [&](shell::App& app) -> Status {
    using namespace shell;
    Image account{std::vector<std::uint8_t>(40 * 40 * 4, 200), 40, 40};
    status = MenuItem::create("status", "⚪ Démarrage…", false);
    TrayOptions tray;
    tray.id = "main";
    tray.icon = Image{std::vector<std::uint8_t>(44 * 44 * 4, 255), 44, 44};
    tray.tooltip = "Ostrel";
    tray.menu = Menu::make({MenuEntry::of(MenuItem::create("web", "Ostrel", true, std::nullopt, account)),
                            MenuEntry::separator(), MenuEntry::of(status), MenuEntry::separator(),
                            MenuEntry::of(MenuItem::create("settings", "Réglages…", true)),
                            MenuEntry::of(MenuItem::create("quit", "Quitter Ostrel", true))});
    tray.on_icon_event = [&app](const TrayIconEvent& e) {
      auto main = app.window("main");
      using B = TrayIconEvent::Button;
      if (main && e.kind == TrayIconEvent::Kind::Click && e.button == B::Left && e.state == TrayIconEvent::State::Up) {
        (void)main->show();
      }
      std::printf("icon %s %s %s visible=%d\n", kind_name(e.kind),
                  e.button == B::Left ? "left" : e.button == B::Right ? "right" : "middle",
                  e.state == TrayIconEvent::State::Up ? "up" : "down", main && main->is_visible() ? 1 : 0);
      std::fflush(stdout);
    };
    tray.on_menu_event = [&](const std::string& id) {
      std::printf("menu %s\n", id.c_str());
      std::fflush(stdout);
      if (id == "settings") std::thread([&] { status->set_text("🟢 À jour"); }).join();
      if (id == "quit") app_ptr->exit(0);
    };
    auto made = app.create_tray(tray);
    if (!made) return std::move(made).error();
    // The tooltip changes from another thread, as the status line does.
    std::thread([&app] { (void)app.tray_by_id("main")->set_tooltip("Ostrel — ⚪ Démarrage…"); }).join();
    return {};
  };
  auto built = shell::GtkApp::build(std::move(ctx), std::move(options));
  if (!built) {
    std::fprintf(stderr, "cannot start the GTK shell: %s\n", built.error().full().c_str());
    return 1;
  }
  app_ptr = built.value().get();
  return built.value()->run();
}
