// The page's confirm, alert and prompt in the GTK shell, run under Xvfb: each shows as
// the program's own dialog (title "Ostrel", French buttons, modal to the
// settings window), the page gets the answer clicked, and the settings window
// keeps its configured size after the dialogs. Pictures of the screen before,
// during and after the first dialog go to the folder named on the command line.
#include <gtk/gtk.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "linux/gtk_shell.hpp"
#include "manifest/generated_context.hpp"

using namespace ostrel;
using json = nlohmann::ordered_json;

namespace {

const char kIndex[] =
    "<!doctype html><html lang=\"fr\"><head><meta charset=\"utf-8\"><title>dialogues</title>"
    "<script src=\"dialogs.js\"></script></head><body><h1>Réglages</h1>"
    // Taller than the window, as the settings page is: it scrolls inside the view.
    "<div style=\"height:3000px\">contenu</div></body></html>";

// Asks, tells, asks for a name, then reports the answers; the native side clicks
// "OK" in every dialog, so confirm answers true and prompt its default text.
const char kScript[] = R"JS(
(async function () {
  const b = window.__OSTREL__;
  await b.invoke('get_view', {});
  const yes = window.confirm('Supprimer le dossier ?');
  // A long text: a dialog drawn inside the view would need more height than the window has.
  const lines = [];
  for (let i = 1; i <= 40; i++) lines.push('Fichier ' + i);
  window.alert('Dossier supprimé :\n' + lines.join('\n'));
  const name = window.prompt('Nom du dossier :', 'Documents');
  await b.invoke('home_dir', { confirmed: yes, name: name });
})();
)JS";

int failures = 0;
int passes = 0;
void check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  (ok ? passes : failures)++;
}

struct Size {
  int width = 0, height = 0;
  bool operator==(const Size&) const = default;
  std::string text() const { return std::to_string(width) + "×" + std::to_string(height); }
};

// A dialog seen on screen, and what it offered.
struct SeenDialog {
  std::string title, message;
  std::vector<std::string> buttons;
  bool modal = false, over_main = false;
};

GtkWindow* main_window() {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    const char* title = gtk_window_get_title(w);
    if (title && std::string(title) == "Réglages — Ostrel" && gtk_widget_get_visible(GTK_WIDGET(w))) found = w;
  }
  g_list_free(all);
  return found;
}

// The window's size on the screen (its X window), not only what GTK asked for.
Size size_of(GtkWindow* w) {
  GdkWindow* gw = w ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
  if (!gw) return {};
  return {gdk_window_get_width(gw), gdk_window_get_height(gw)};
}

void screenshot(const std::filesystem::path& path) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (!pb) return;
  std::filesystem::create_directories(path.parent_path());
  gdk_pixbuf_savev(pb, path.c_str(), "png", nullptr, nullptr, nullptr);
  g_object_unref(pb);
  std::printf("screenshot: %s\n", path.c_str());
}

void collect_buttons(GtkWidget* w, std::vector<std::string>& out) {
  if (GTK_IS_BUTTON(w)) {
    if (const char* label = gtk_button_get_label(GTK_BUTTON(w))) {
      std::string text = label;
      std::erase(text, '_');
      out.push_back(text);
    }
    return;
  }
  if (GTK_IS_CONTAINER(w)) {
    GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* k = kids; k; k = k->next) collect_buttons(GTK_WIDGET(k->data), out);
    g_list_free(kids);
  }
}

// The program's own dialog now shown, if any.
GtkDialog* shown_dialog() {
  GtkDialog* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_DIALOG(l->data);
  }
  g_list_free(all);
  return found;
}

// WebKit's own dialog, drawn inside the web view: its last button, to let the
// page go on when the program shows no dialog of its own.
GtkButton* webkit_dialog_button(GtkWidget* w) {
  GtkButton* last = nullptr;
  if (GTK_IS_BUTTON(w)) return GTK_BUTTON(w);
  if (GTK_IS_CONTAINER(w)) {
    gtk_container_forall(
        GTK_CONTAINER(w),
        +[](GtkWidget* child, gpointer data) {
          if (GtkButton* b = webkit_dialog_button(child)) *static_cast<GtkButton**>(data) = b;
        },
        &last);
  }
  return last;
}

// Runs `fn` on the UI thread every `ms` milliseconds until the loop ends.
void every(guint ms, std::function<void()> fn) {
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_CONTINUE;
      },
      new std::function<void()>(std::move(fn)), +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path pictures = argc > 1 ? argv[1] : "screenshots";
  static const EmbeddedFile files[] = {
      {"index.html", reinterpret_cast<const unsigned char*>(kIndex), sizeof kIndex - 1, ""},
      {"dialogs.js", reinterpret_cast<const unsigned char*>(kScript), sizeof kScript - 1, ""}};
  manifest::Context ctx;
  manifest::generated_context(ctx, manifest::Assets::from_embedded(files, 2));
  const Size configured{int(ctx.config.windows.front().width), int(ctx.config.windows.front().height)};

  shell::GtkApp* app_ptr = nullptr;
  Size before, after;
  std::vector<SeenDialog> seen;
  int webkit_dialogs = 0;
  std::optional<bool> confirmed;
  std::string prompted;

  shell::AppOptions options;
  options.args.assign(argv, argv + argc);
  options.handlers.setup = [&](shell::App& app) -> Status {
    // The window as the program shows it: its menu bar above the page.
    using namespace shell;
    auto menu = Menu::make({MenuEntry::sub(
        "Ostrel", Menu::make({MenuEntry::of(MenuItem::create("app:quit", "Quitter Ostrel", true, "CmdOrCtrl+Q"))}))});
    if (Status s = app.set_app_menu(menu); !s) return s;
    if (auto w = app.window("main")) (void)w->show();
    return {};
  };
  options.handlers.invoke_handler = [&](shell::Invocation inv) {
    if (inv.command() == "get_view") {
      before = size_of(main_window());
      screenshot(pictures / "dialog-before.png");
      inv.resolve_null();
      // Watches for the dialogs the page opens next and answers them with "OK".
      auto idle_ticks = std::make_shared<int>(0);
      every(100, [&, idle_ticks] {
        if (GtkDialog* d = shown_dialog()) {
          *idle_ticks = 0;
          SeenDialog s;
          s.title = gtk_window_get_title(GTK_WINDOW(d)) ? gtk_window_get_title(GTK_WINDOW(d)) : "";
          gchar* text = nullptr;
          g_object_get(d, "text", &text, nullptr);
          s.message = text ? text : "";
          g_free(text);
          collect_buttons(GTK_WIDGET(d), s.buttons);
          s.modal = gtk_window_get_modal(GTK_WINDOW(d));
          s.over_main = gtk_window_get_transient_for(GTK_WINDOW(d)) == main_window();
          if (seen.empty()) screenshot(pictures / "dialog-open.png");
          seen.push_back(s);
          gtk_dialog_response(d, GTK_RESPONSE_OK);
          return;
        }
        // None of the program's own for three seconds: WebKit's is in the view.
        if (++*idle_ticks == 30) {
          *idle_ticks = 0;
          GtkWindow* w = main_window();
          if (GtkButton* b = w ? webkit_dialog_button(GTK_WIDGET(w)) : nullptr) {
            if (webkit_dialogs++ == 0) screenshot(pictures / "dialog-open.png");
            gtk_button_clicked(b);
          }
        }
      });
      return true;
    }
    if (inv.command() == "home_dir") {
      confirmed = json::parse(inv.raw("confirmed")).get<bool>();
      const json name = json::parse(inv.raw("name"));
      prompted = name.is_string() ? name.get<std::string>() : "(null)";
      inv.resolve_null();
      // A moment for the window to lay itself out again once the dialogs are gone.
      g_timeout_add(700, +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        delete static_cast<std::function<void()>*>(data);
        return G_SOURCE_REMOVE;
      }, new std::function<void()>([&] {
        after = size_of(main_window());
        screenshot(pictures / "dialog-after.png");
        app_ptr->exit(0);
      }));
      return true;
    }
    return false;
  };

  auto built = shell::GtkApp::build(std::move(ctx), std::move(options));
  if (!built) {
    std::fprintf(stderr, "cannot start the GTK shell: %s\n", built.error().full().c_str());
    return 1;
  }
  app_ptr = built.value().get();
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread guard([&] {  // a hang guard, not a timing check
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(90), [&] { return done; })) app_ptr->exit(3);
  });
  const int code = built.value()->run();
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  guard.join();

  check(code == 0, "the page asked, was told and reported (exit code " + std::to_string(code) + ")");
  check(webkit_dialogs == 0, "no dialog was WebKit's own (" + std::to_string(webkit_dialogs) + ")");
  check(seen.size() == 3, "three dialogs of the program's own were shown (" + std::to_string(seen.size()) + ")");
  const std::vector<std::vector<std::string>> buttons = {{"Annuler", "OK"}, {"OK"}, {"Annuler", "OK"}};
  std::string long_text = "Dossier supprimé :";
  for (int i = 1; i <= 40; ++i) long_text += "\nFichier " + std::to_string(i);
  const std::vector<std::string> messages = {"Supprimer le dossier ?", long_text, "Nom du dossier :"};
  for (std::size_t i = 0; i < seen.size() && i < 3; ++i) {
    const auto& s = seen[i];
    std::string offered;
    for (const auto& b : s.buttons) offered += "[" + b + "]";
    check(s.title == "Ostrel", "dialog " + std::to_string(i + 1) + " is titled Ostrel (" + s.title + ")");
    check(s.message == messages[i], "dialog " + std::to_string(i + 1) + " shows the page's text");
    check(s.buttons == buttons[i], "dialog " + std::to_string(i + 1) + " offers its French buttons " + offered);
    check(s.modal && s.over_main, "dialog " + std::to_string(i + 1) + " is modal to the settings window");
  }
  check(confirmed == true, "the page's confirm got the OK clicked");
  check(prompted == "Documents", "the page's prompt got the text in its entry (" + prompted + ")");
  check(before == configured, "the window opened at its configured size " + configured.text() + " (" +
                                  before.text() + ")");
  check(after == configured, "the window kept its size after the dialogs (" + after.text() + ")");
  std::printf("%d passed, %d failed\n", passes, failures);
  return failures == 0 ? 0 : 1;
}
