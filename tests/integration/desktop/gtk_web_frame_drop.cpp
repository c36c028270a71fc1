// The window `web` in the GTK shell under Xvfb, its granted pages holding
// frames of another origin (a second test server on loopback) that move the
// top again and again, from where no script of the program reaches them one
// by one: closed and open shadow roots, many frames at once, a frame of the
// page's own origin holding one. Every page the program shows next (as a
// share) shows, however often those frames move the top.
#include <cstdio>
#include <filesystem>
#include <string>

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

// The granted page: `n` frames of the other origin that move the top every
// `every` ms, each in a shadow root of its own (`kind` closed or open), or in
// a frame of the page's own origin (`kind` nested). It reports that it shows,
// then that its frames move the top.
std::string granted_page(const std::string& foreign) {
  return R"(<!doctype html><html><head><meta charset="utf-8"><title>fichiers</title></head><body><script>
const q = new URLSearchParams(location.search);
const kind = q.get('kind') || '', n = Number(q.get('n') || 0), every = q.get('every') || '5';
const b = window.__OSTREL__;
let moving = false;
window.addEventListener('message', function (e) {
  if (e.data !== 'moving' || moving) return;
  moving = true;
  b.invoke('sync_now', { who: 'moving', page: location.search });
});
b.invoke('sync_now', { who: 'shown', page: location.search });
for (let i = 0; i < n; i++) {
  const f = document.createElement('iframe');
  if (kind === 'nested') {
    f.src = '/nest/?every=' + every;
    document.body.appendChild(f);
  } else {
    f.src = ')" + foreign + R"(/mover/?every=' + every;
    const host = document.createElement('div');
    host.attachShadow({ mode: kind }).appendChild(f);
    document.body.appendChild(host);
  }
}
</script></body></html>)";
}

// A page of the granted origin holding the moving frame in a closed shadow root.
std::string nest_page(const std::string& foreign) {
  return R"(<!doctype html><html><body><script>
const f = document.createElement('iframe');
f.src = ')" + foreign + R"(/mover/' + location.search;
const host = document.createElement('div');
host.attachShadow({ mode: 'closed' }).appendChild(f);
document.body.appendChild(host);
</script></body></html>)";
}

// The frame of the other origin: it moves the top to its own pages every
// `every` ms, and says so to the top once.
const char kMover[] = R"(<!doctype html><html><body><script>
const every = Number(new URLSearchParams(location.search).get('every'));
let n = 0;
setInterval(function () {
  top.location = location.origin + '/steal/?' + (n++);
  if (n === 1) top.postMessage('moving', '*');
}, every);
</script></body></html>)";

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = gtk_test::fresh_test_dir("ostrel-gtk-frame-drop");
  ts::TestServer server(gtk_test::server_in(dir / "srv"));
  ts::TestServer foreign(gtk_test::server_in(dir / "foreign", false));
  server.set_page("/files/", granted_page(foreign.base_url()));
  server.set_page("/nest/", nest_page(foreign.base_url()));
  foreign.set_page("/mover/", kMover);
  foreign.set_page("/steal/", "<!doctype html><title>pris</title>");
  if (!gtk_test::save_signed_in_config(server)) return 2;

  gtk_test::WebWindowRun run;
  shell::GtkApp* started = run.start(argc, argv);
  if (!started) return 1;
  shell::GtkApp& shell = *started;
  const gtk_test::PageReports& reports = run.reports;
  const std::string base = server.base_url();

  run.run_with([&] {
    const auto w = run.opened_window();
    check(w != nullptr, "the window opened on the granted page");
    if (!w) {
      shell.exit(1);
      return;
    }
    struct Hostile {
      const char* what;
      const char* query;
    };
    const Hostile hostile[] = {
        {"a frame in a closed shadow root moving the top every 5 ms", "kind=closed&n=1&every=5"},
        {"a frame in an open shadow root moving the top every 5 ms", "kind=open&n=1&every=5"},
        {"16 frames in closed shadow roots moving the top every 1 ms", "kind=closed&n=16&every=1"},
        {"a frame of the page's own origin holding one in a closed shadow root", "kind=nested&n=1&every=5"},
    };
    constexpr int kRounds = 6;
    for (const auto& h : hostile) {
      int shown = 0, moved = 0;
      for (int round = 1; round <= kRounds; ++round) {
        // Each page the program shows holds the same frames: the next one is
        // asked for while they move the top.
        const std::string search = "?" + std::string(h.query) + "&round=" + std::to_string(round);
        (void)w->load_page(base + "/files/" + search);
        if (!wait_for_sign([&] { return reports.shown(search); })) break;
        ++shown;
        if (!wait_for_sign([&] { return reports.first("moving", "page", search).has_value(); })) break;
        ++moved;
      }
      check(moved == shown, std::string(h.what) + ": the frames of each page moved the top (" + std::to_string(moved) +
                                " of " + std::to_string(shown) + ")");
      check(shown == kRounds, std::string(h.what) + ": each of the program's pages showed (" + std::to_string(shown) +
                                  " of " + std::to_string(kRounds) + ")");
    }
    check(w->url().starts_with(base + "/files/"), "the window is on the granted page (" + w->url() + ")");
    shell.exit(0);
  });
  fs::remove_all(dir);
  return gtk_test::finish();
}
