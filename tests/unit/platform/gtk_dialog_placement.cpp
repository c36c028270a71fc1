// The program's dialogs on a screen smaller than they would be, under Xvfb at
// 1280×800: the settings page asks for a folder (the folder picker, taller
// than the screen when left to itself), shows a long alert, and the about box
// opens from the menu. Each dialog is transient for the settings window,
// centred on it as far as the screen allows, and lies whole on the screen.
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "linux/gtk_shell.hpp"
#include "manifest/generated_context.hpp"

using namespace ostrel;

namespace {

const char kIndex[] =
    "<!doctype html><html lang=\"fr\"><head><meta charset=\"utf-8\"><title>dialogues</title>"
    "<script src=\"dialogs.js\"></script></head><body><h1>Réglages</h1></body></html>";

// Asks for a folder, then tells something long, then asks for its view, the
// sign for the test to open the about box. The commands are the test's own.
const char kScript[] = R"JS(
(async function () {
  const b = window.__OSTREL__;
  await b.invoke('pick_folder', {});
  const lines = [];
  for (let i = 1; i <= 40; i++) lines.push('Fichier ' + i);
  window.alert('Dossier supprimé :\n' + lines.join('\n'));
  await b.invoke('get_view', {});
})();
)JS";

int failures = 0;
void check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

std::string text_of(const GdkRectangle& r) {
  return std::to_string(r.width) + "×" + std::to_string(r.height) + " at " + std::to_string(r.x) + "," +
         std::to_string(r.y);
}

GdkRectangle frame_of(GtkWidget* w) {
  GdkRectangle r{};
  if (GdkWindow* gw = gtk_widget_get_window(w)) gdk_window_get_frame_extents(gw, &r);
  return r;
}

// Where a dialog of size `size` centred on `parent` stands on `screen`, one
// axis: centred, unless that would put it off the screen.
int centred(int parent_at, int parent_size, int size, int screen_size) {
  return std::clamp(parent_at + (parent_size - size) / 2, 0, std::max(0, screen_size - size));
}

// A dialog as it was when it appeared.
struct Seen {
  std::string kind;
  bool over_settings = false;
  GdkRectangle at{}, parent{};
};

struct Watch {
  GtkWindow* settings = nullptr;
  std::vector<Seen> seen;
  std::function<void()> on_about;  // once the about box was seen and closed
};

// Called for every widget's "map-event": a dialog that appears is recorded as
// it stands on the screen, then answered (after the signal).
gboolean on_any_map(GSignalInvocationHint*, guint, const GValue* params, gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  GtkWidget* w = GTK_WIDGET(g_value_get_object(&params[0]));
  const char* kind = GTK_IS_FILE_CHOOSER_DIALOG(w) ? "the folder picker"
                     : GTK_IS_MESSAGE_DIALOG(w)    ? "the page's alert"
                     : GTK_IS_ABOUT_DIALOG(w)      ? "the about box"
                                                   : nullptr;
  if (!kind) return TRUE;
  Seen s;
  s.kind = kind;
  s.over_settings = gtk_window_get_transient_for(GTK_WINDOW(w)) == watch->settings;
  s.at = frame_of(w);
  s.parent = frame_of(GTK_WIDGET(watch->settings));
  watch->seen.push_back(s);
  const bool about = GTK_IS_ABOUT_DIALOG(w);
  g_idle_add_full(G_PRIORITY_DEFAULT,
                  +[](gpointer d) -> gboolean {
                    gtk_dialog_response(GTK_DIALOG(d), GTK_IS_FILE_CHOOSER_DIALOG(d) ? GTK_RESPONSE_CANCEL
                                                                                     : GTK_RESPONSE_OK);
                    return G_SOURCE_REMOVE;
                  },
                  g_object_ref(w), g_object_unref);
  if (about) {
    g_idle_add(+[](gpointer d) -> gboolean {
      (*static_cast<std::function<void()>*>(d))();
      return G_SOURCE_REMOVE;
    }, &watch->on_about);
  }
  return TRUE;
}

// The menu item labelled `label` under `shell`, submenus included.
GtkMenuItem* find_item(GtkWidget* shell, const std::string& label) {
  GtkMenuItem* found = nullptr;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* k = kids; k && !found; k = k->next) {
    if (!GTK_IS_MENU_ITEM(k->data)) continue;
    auto* item = GTK_MENU_ITEM(k->data);
    const char* text = gtk_menu_item_get_label(item);
    if (text && label == text) found = item;
    else if (GtkWidget* sub = gtk_menu_item_get_submenu(item)) found = find_item(sub, label);
  }
  g_list_free(kids);
  return found;
}

GtkMenuItem* find_item_in_window(GtkWidget* w, const std::string& label) {
  if (GTK_IS_MENU_BAR(w)) return find_item(w, label);
  GtkMenuItem* found = nullptr;
  if (GTK_IS_CONTAINER(w)) {
    GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* k = kids; k && !found; k = k->next) found = find_item_in_window(GTK_WIDGET(k->data), label);
    g_list_free(kids);
  }
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  // The toolkit's own chooser (no portal), its settings kept in memory and
  // its files in this run's folder, never in the user's.
  const auto home = std::filesystem::temp_directory_path() / ("ostrel-dialog-placement-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  ::unsetenv("GTK_USE_PORTAL");
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  for (const char* dir : {"XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
    ::setenv(dir, (home / dir).c_str(), 1);
  }

  static const EmbeddedFile files[] = {
      {"index.html", reinterpret_cast<const unsigned char*>(kIndex), sizeof kIndex - 1, ""},
      {"dialogs.js", reinterpret_cast<const unsigned char*>(kScript), sizeof kScript - 1, ""}};
  manifest::Context ctx;
  manifest::generated_context(ctx, manifest::Assets::from_embedded(files, 2));

  shell::GtkApp* app = nullptr;
  Watch watch;
  std::thread picker;
  watch.on_about = [&] { app->exit(0); };

  shell::AppOptions options;
  options.args.assign(argv, argv + argc);
  options.handlers.setup = [&](shell::App& a) -> Status {
    using namespace shell;
    auto menu = Menu::make({MenuEntry::sub(
        "Aide", Menu::make({MenuEntry::about_item("À propos d'Ostrel", AboutMetadata{"Ostrel", "1.0", ""})}))});
    if (Status s = a.set_app_menu(menu); !s) return s;
    if (auto w = a.window("main")) (void)w->show();
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
      const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
      if (title && std::string(title) == "Réglages — Ostrel") watch.settings = GTK_WINDOW(l->data);
    }
    g_list_free(all);
    g_signal_add_emission_hook(g_signal_lookup("map-event", GTK_TYPE_WIDGET), 0, &on_any_map, &watch, nullptr);
    return {};
  };
  options.handlers.invoke_handler = [&](shell::Invocation inv) {
    if (inv.command() == "pick_folder") {
      // As the folder command does: from a task, for the window that asked.
      picker = std::thread([&app, inv = std::move(inv)] {
        (void)app->dialogs().pick_folder(inv.window_label(), "Choisir un dossier", std::nullopt);
        inv.resolve_null();
      });
      return true;
    }
    if (inv.command() == "get_view") {
      GtkMenuItem* item = watch.settings ? find_item_in_window(GTK_WIDGET(watch.settings), "À propos d'Ostrel") : nullptr;
      check(item != nullptr, "the menu offers the about box");
      if (item) gtk_menu_item_activate(item);
      else app->exit(4);
      inv.resolve_null();
      return true;
    }
    return false;
  };

  auto built = shell::GtkApp::build(std::move(ctx), std::move(options));
  if (!built) {
    std::fprintf(stderr, "cannot start the GTK shell: %s\n", built.error().full().c_str());
    return 1;
  }
  app = built.value().get();
  std::thread guard([&] {  // a hang guard, not a timing check
    std::this_thread::sleep_for(std::chrono::seconds(90));
    std::fprintf(stderr, "hang guard: giving up\n");
    std::_Exit(3);
  });
  guard.detach();
  const int code = app->run();
  if (picker.joinable()) picker.join();

  GdkMonitor* monitor = gdk_display_get_monitor(gdk_display_get_default(), 0);
  GdkRectangle screen{};
  if (monitor) gdk_monitor_get_geometry(monitor, &screen);
  check(screen.width == 1280 && screen.height == 800, "the screen is 1280×800 (" + text_of(screen) + ")");
  check(code == 0, "the page went through its dialogs (exit code " + std::to_string(code) + ")");
  check(watch.seen.size() == 3, "three dialogs appeared (" + std::to_string(watch.seen.size()) + ")");
  for (const auto& s : watch.seen) {
    const GdkRectangle& r = s.at;
    const GdkRectangle& p = s.parent;
    check(s.over_settings, s.kind + " is transient for the settings window");
    check(r.x >= 0 && r.y >= 0 && r.x + r.width <= screen.width && r.y + r.height <= screen.height,
          s.kind + " lies on the screen (" + text_of(r) + ")");
    const int x = centred(p.x, p.width, r.width, screen.width);
    const int y = centred(p.y, p.height, r.height, screen.height);
    check(std::abs(r.x - x) <= 1 && std::abs(r.y - y) <= 1,
          s.kind + " is centred on the settings window (" + text_of(p) + ") as far as the screen allows");
  }
  std::filesystem::remove_all(home);
  std::printf("%d failed\n", failures);
  return failures == 0 ? 0 : 1;
}
