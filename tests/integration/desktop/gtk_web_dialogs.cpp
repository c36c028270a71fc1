// The page dialogs of the window `web` in the GTK shell under Xvfb, its pages
// from the local test server, a frame of another origin from a second one.
// A dialog of the server's page says whose it is: titled with the page's
// origin, never with the program's name, modal to that window alone, and the
// page gets back what the user typed. A frame of another origin asking for the
// account's password shows nothing and gets no answer. A dialog left open by
// the user, the page's or the frame's, never holds a page the program shows
// next (a share): the dialog goes, the page shows.
#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gtk_test.hpp"
#include "gtk_web_run.hpp"
#include "server/test_server.hpp"
#include "src/desktop/web_window.hpp"

using namespace ostrel;
using namespace ostrel::desktop;
namespace fs = std::filesystem;
namespace ts = ostrel::test_server;
using gtk_test::check;
using gtk_test::wait_for_sign;

namespace {

constexpr char kTyped[] = "Documents partagés";

// The granted page: it reports that it shows, then does what its query's
// `case` says, reporting what its dialogs answered; a frame of the other
// origin reports through it.
std::string granted_page(const std::string& foreign) {
  return R"(<!doctype html><html><head><meta charset="utf-8"><title>fichiers</title></head><body><script>
(async function () {
  const b = window.__OSTREL__;
  const kase = new URLSearchParams(location.search).get('case');
  await b.invoke('sync_now', { who: 'shown', page: location.search });
  if (kase === 'own') {
    const answer = prompt('Nom du dossier :', 'Documents');
    await b.invoke('sync_now', { who: 'own', answer: answer });
  } else if (kase === 'held') {
    alert('Le dossier est en cours de copie.');
  } else if (kase === 'frame' || kase === 'frame-held') {
    window.addEventListener('message', function (e) { b.invoke('sync_now', e.data); });
    const f = document.createElement('iframe');
    f.src = ')" + foreign + R"(/asker/?mode=' + kase;
    document.body.appendChild(f);
  }
})();
</script></body></html>)";
}

// The frame of the other origin: it asks for the account's password as the
// program would, or tells something as the program would and waits there.
const char kAsker[] = R"(<!doctype html><html><body><script>
if (new URLSearchParams(location.search).get('mode') === 'frame-held') {
  alert('Votre session Ostrel a expiré.');
  parent.postMessage({ who: 'frame-alert-done' }, '*');
} else {
  const answer = prompt('Mot de passe du compte Ostrel :');
  const confirmed = confirm('Se reconnecter à Ostrel ?');
  parent.postMessage({ who: 'frame', answer: answer, confirmed: confirmed }, '*');
}
</script></body></html>)";

// A message dialog as it appeared on the screen.
struct SeenDialog {
  std::string title, text, secondary;
  bool modal = false, over_web = false, apart_from_settings = false;
};

GtkWindow* toplevel_titled(const std::string& title) {
  GtkWindow* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t && !found; t = t->next) {
    const char* t_title = gtk_window_get_title(GTK_WINDOW(t->data));
    if (t_title && title == t_title && !GTK_IS_MESSAGE_DIALOG(t->data)) found = GTK_WINDOW(t->data);
  }
  g_list_free(tops);
  return found;
}

GtkEntry* entry_in(GtkWidget* w) {
  if (GTK_IS_ENTRY(w)) return GTK_ENTRY(w);
  GtkEntry* found = nullptr;
  if (GTK_IS_CONTAINER(w)) {
    GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* k = kids; k && !found; k = k->next) found = entry_in(GTK_WIDGET(k->data));
    g_list_free(kids);
  }
  return found;
}

int visible_message_dialogs() {
  int n = 0;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t; t = t->next) n += GTK_IS_MESSAGE_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data));
  g_list_free(tops);
  return n;
}

// Every message dialog that appears, recorded; then the user types kTyped in
// its entry, if any, and clicks OK, unless the test holds the dialogs open.
class DialogWatch {
 public:
  void start() { g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, &on_map, this, nullptr); }
  void hold(bool held) { held_ = held; }
  std::vector<SeenDialog> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  static gboolean on_map(GSignalInvocationHint*, guint, const GValue* params, gpointer data) {
    auto* self = static_cast<DialogWatch*>(data);
    GtkWidget* w = GTK_WIDGET(g_value_get_object(&params[0]));
    if (!GTK_IS_MESSAGE_DIALOG(w)) return TRUE;
    SeenDialog s;
    const char* title = gtk_window_get_title(GTK_WINDOW(w));
    s.title = title ? title : "";
    gchar *text = nullptr, *secondary = nullptr;
    g_object_get(w, "text", &text, "secondary-text", &secondary, nullptr);
    s.text = text ? text : "";
    s.secondary = secondary ? secondary : "";
    g_free(text);
    g_free(secondary);
    s.modal = gtk_window_get_modal(GTK_WINDOW(w));
    GtkWindow* web = toplevel_titled("Explorateur — Ostrel");
    GtkWindow* settings = toplevel_titled("Réglages — Ostrel");
    s.over_web = web && gtk_window_get_transient_for(GTK_WINDOW(w)) == web;
    s.apart_from_settings = settings && gtk_window_get_group(GTK_WINDOW(w)) != gtk_window_get_group(settings);
    {
      std::lock_guard lock(self->mu_);
      self->seen_.push_back(s);
    }
    if (self->held_) return TRUE;
    g_idle_add_full(G_PRIORITY_DEFAULT,
                    +[](gpointer d) -> gboolean {
                      if (GtkEntry* entry = entry_in(GTK_WIDGET(d))) gtk_entry_set_text(entry, kTyped);
                      gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
                      return G_SOURCE_REMOVE;
                    },
                    g_object_ref(w), g_object_unref);
    return TRUE;
  }

  mutable std::mutex mu_;
  std::vector<SeenDialog> seen_;
  std::atomic<bool> held_{false};
};

// `fn` run on the UI thread, its result awaited.
template <class T, class F>
T on_ui(shell::GtkApp& shell, F fn) {
  auto done = std::make_shared<std::promise<T>>();
  auto result = done->get_future();
  shell.post_ui([done, fn] { done->set_value(fn()); });
  return result.get();
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = gtk_test::fresh_test_dir("ostrel-gtk-dialogs");
  ts::TestServer server(gtk_test::server_in(dir / "srv"));
  ts::TestServer foreign(gtk_test::server_in(dir / "foreign", false));
  server.set_page("/files/", granted_page(foreign.base_url()));
  foreign.set_page("/asker/", kAsker);
  if (!gtk_test::save_signed_in_config(server)) return 2;

  gtk_test::WebWindowRun run;
  shell::GtkApp* started = run.start(argc, argv);
  if (!started) return 1;
  shell::GtkApp& shell = *started;
  const gtk_test::PageReports& reports = run.reports;
  DialogWatch watch;
  shell.post_ui([&] { watch.start(); });
  const std::string base = server.base_url();

  run.run_with([&] {
    const auto w = run.opened_window();
    check(w != nullptr, "the window opened on the granted page");
    if (!w) {
      shell.exit(1);
      return;
    }
    auto show = [&](const std::string& search) {
      (void)w->load_page(base + "/files/" + search);
      return wait_for_sign([&] { return reports.shown(search); });
    };

    // What the user sees of a dialog, and what the page gets back.
    struct Asking {
      const char* what;
      const char* search;
      const char* reporter;
      bool shows;  // the dialog shows; otherwise nothing does, and it is answered as dismissed
    };
    const Asking asking[] = {
        {"the page's own prompt", "?case=own", "own", true},
        {"a frame of another origin asking for the account's password", "?case=frame", "frame", false},
    };
    for (const auto& a : asking) {
      const std::size_t before = watch.seen().size();
      check(show(a.search), std::string(a.what) + ": its page showed");
      const bool reported = wait_for_sign([&] { return reports.first(a.reporter).has_value(); });
      check(reported, std::string(a.what) + ": the page went on past its dialogs");
      const auto report = reports.first(a.reporter).value_or(gtk_test::PageReports::ojson::object());
      const auto seen = watch.seen();
      const std::vector<SeenDialog> mine(seen.begin() + long(before), seen.end());
      if (!a.shows) {
        check(mine.empty(), std::string(a.what) + ": no dialog showed (" + std::to_string(mine.size()) + ")");
        for (const auto& s : mine) std::printf("  shown: [%s] %s %s\n", s.title.c_str(), s.text.c_str(), s.secondary.c_str());
        check(report.contains("answer") && report["answer"].is_null(), std::string(a.what) + ": it got no answer");
        check(report.value("confirmed", true) == false, std::string(a.what) + ": its confirm was answered as dismissed");
        continue;
      }
      check(mine.size() == 1, std::string(a.what) + ": one dialog showed (" + std::to_string(mine.size()) + ")");
      for (const auto& s : mine) {
        check(s.title == base, std::string(a.what) + ": titled with the page's origin (" + s.title + ")");
        const std::string all = s.title + s.text + s.secondary;
        check(all.find("Ostrel") == std::string::npos, std::string(a.what) + ": the program's name is nowhere on it");
        check(s.text.find(base) != std::string::npos && s.text.find("page") != std::string::npos,
              std::string(a.what) + ": it says it comes from the page at that origin (" + s.text + ")");
        check(s.secondary == "Nom du dossier :", std::string(a.what) + ": it shows the page's text (" + s.secondary + ")");
        check(s.modal && s.over_web, std::string(a.what) + ": modal to the window `web`");
        check(s.apart_from_settings, std::string(a.what) + ": the settings window stays free of it");
      }
      check(report.value("answer", "") == kTyped, std::string(a.what) + ": the page got what the user typed (" +
                                                    report.value("answer", std::string("null")) + ")");
    }

    // A dialog the user leaves open, then a page of the program's (a share).
    struct Held {
      const char* what;
      const char* search;
      const char* done;  // the report of a dialog answered at once
    };
    const Held held[] = {
        {"the page's own alert", "?case=held", nullptr},
        {"a frame of another origin's alert", "?case=frame-held", "frame-alert-done"},
    };
    watch.hold(true);
    int share = 0;
    for (const auto& h : held) {
      const std::size_t before = watch.seen().size();
      check(show(h.search), std::string(h.what) + ": its page showed");
      check(wait_for_sign([&] { return watch.seen().size() > before || (h.done && reports.first(h.done)); }),
            std::string(h.what) + ": asked");
      const std::string page = "?share=" + std::to_string(++share);
      check(show(page), std::string(h.what) + " left open: the program's page " + page + " showed");
      check(on_ui<int>(shell, [] { return visible_message_dialogs(); }) == 0,
            std::string(h.what) + ": no dialog is left on the screen");
    }
    shell.exit(0);
  });
  fs::remove_all(dir);
  return gtk_test::finish();
}
