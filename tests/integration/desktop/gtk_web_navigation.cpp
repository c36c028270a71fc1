// The window `web` in the GTK shell under Xvfb, its granted pages holding a
// frame of another origin (a second test server) that moves the top to its
// own pages every 100 ms, with no user action, while the server answers its
// pages in 150 to 400 ms. Each move is refused: no address reaches the system
// opener (a stand-in that, like an xdg-open that stays, does not answer until
// the test lets it), the page's own calls keep answering, and the window stays
// on the granted page. The program's pages (as shares) each show, one after
// the other; each real click of the user shows its page in the grant, or
// opens the system browser out of it without the window asking that page
// first, target=_blank links included, while a script's window.open opens
// nothing. A frame answering a click with a chain of top.location changes
// sends none of them to the browser: only the link the user clicked.
#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "gtk_test.hpp"
#include "gtk_web_shell.hpp"
#include "server/test_server.hpp"
#include "src/desktop/web_window.hpp"

using namespace ostrel;
using namespace ostrel::desktop;
namespace fs = std::filesystem;
namespace ts = ostrel::test_server;
using gtk_test::check;
using ojson = nlohmann::ordered_json;

namespace {

// A granted page, as the query of its address says: four links, one a quarter
// of the page each (out of the grant and in it, then the same two with
// target=_blank), the other origin's frame that moves the top, and the page's
// report that it is shown. The first page (no query) also times its own calls
// one after the other until the frame has moved the top 20 times, and reports
// the longest wait it saw.
std::string granted_page(const std::string& foreign) {
  return R"(<!doctype html><html><head><meta charset="utf-8"><title>fichiers</title>
<style>a{position:fixed;width:50%;height:50%;display:block}</style></head><body style="margin:0">
<a id="out" style="left:0;top:0">ailleurs</a><a id="in" style="right:0;top:0">suite</a>
<a id="out-blank" target="_blank" style="left:0;bottom:0">ailleurs, nouvelle</a>
<a id="in-blank" target="_blank" style="right:0;bottom:0">suite, nouvelle</a>
<script>
var step = Number(new URLSearchParams(location.search).get('step') || 0);
document.getElementById('out').href = ')" + foreign + R"(/clicked/?step=' + step;
document.getElementById('in').href = '/files/?step=' + (step + 1);
document.getElementById('out-blank').href = ')" + foreign + R"(/blank-out/?step=' + step;
document.getElementById('in-blank').href = '/files/?blank=' + (step + 1);
window.__OSTREL__.invoke('sync_now', { who: 'shown', page: location.search });
var worst = 0, calls = 0, late = 0, moves = 0;
window.addEventListener('message', function (e) { if (e.data === 'moved') moves++; });
function tick() {
  var t0 = performance.now();
  window.__OSTREL__.invoke('sync_folders', { who: 'tick' }).then(function () {
    var took = performance.now() - t0;
    worst = Math.max(worst, took);
    if (took >= 100) late++;
    calls++;
    if (moves >= 20) {
      window.__OSTREL__.invoke('sync_now', { who: 'report', worst: worst, calls: calls, late: late, moves: moves });
      return;
    }
    setTimeout(tick, 20);
  });
}
if (location.search === '') tick();
var f = document.createElement('iframe');
f.src = ')" + foreign + R"(/frame/';
f.style.cssText = 'position:fixed;left:45%;top:45%;width:40px;height:40px;border:0';
document.body.appendChild(f);
</script></body></html>)";
}

const char kFrame[] = R"(<!doctype html><html><body><script>
var n = 0;
setInterval(function () {
  top.location = location.origin + '/steal/?' + (n++);
  parent.postMessage('moved', '*');
}, 100);
</script></body></html>)";

// A granted page all taken by the other origin's frame below, which reports
// through the page each chain it ran.
std::string chain_page(const std::string& foreign) {
  return R"(<!doctype html><html><head><meta charset="utf-8"><title>chaîne</title></head><body style="margin:0">
<iframe src=")" + foreign + R"(/chain/" style="position:fixed;left:0;top:0;width:100%;height:100%;border:0"></iframe>
<script>
window.__OSTREL__.invoke('sync_now', { who: 'shown', page: '/chain/' });
window.addEventListener('message', function (e) {
  if (String(e.data).startsWith('chain')) window.__OSTREL__.invoke('sync_now', { who: e.data });
});
</script></body></html>)";
}

// A frame answering any click in it with 40 moves of the top, 25 ms apart, to
// addresses of its own, and a window.open; its left half is a link of its own
// to the top. It says when it listens.
const char kChainFrame[] = R"(<!doctype html><html><body style="margin:0">
<a href="/chain-link/" target="_top" style="position:fixed;left:0;top:0;width:50%;height:100%;display:block">lien</a>
<script>
var chains = 0;
document.addEventListener('click', function () {
  var chain = ++chains, i = 0;
  window.open(location.origin + '/opened/?' + chain);
  var t = setInterval(function () {
    top.location = location.origin + '/chained/?' + chain + '-' + i;
    if (++i === 40) {
      clearInterval(t);
      parent.postMessage('chain' + chain, '*');
    }
  }, 25);
}, true);
parent.postMessage('chainready', '*');
</script></body></html>)";

// The system opener as an xdg-open that stays running: each address is
// recorded, and its answer waits until the test releases it. Whoever waits for
// that answer on the UI thread stalls the page for good.
class HeldOpener : public shell::Opener {
 public:
  Status open_url(const std::string& url) override {
    std::unique_lock lock(mu_);
    urls_.push_back(url);
    released_cv_.wait(lock, [&] { return released_; });
    return {};
  }
  Status open_path(const std::string&) override { return {}; }
  Status reveal(const std::string&) override { return {}; }
  std::vector<std::string> urls() const {
    std::lock_guard lock(mu_);
    return urls_;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    released_cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::vector<std::string> urls_;
};

// Waits for `pred`, asking again every 50 ms; false after a long while (a hang guard).
template <class F>
bool wait_until(F pred) {
  for (int i = 0; i < 1200; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

GtkWidget* find_view(GtkWidget* w) {
  if (std::string(G_OBJECT_TYPE_NAME(w)) == "WebKitWebView") return w;
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
  GtkWidget* found = nullptr;
  for (GList* k = kids; k && !found; k = k->next) found = find_view(GTK_WIDGET(k->data));
  g_list_free(kids);
  return found;
}

// A left click of the pointer at (fx, fy) of the view of the window `web`
// (fractions of its width and height): the pointer moves there, then its
// button goes down and up, as the display server would report them. UI thread.
void click_in_window(double fx, double fy) {
  GtkWidget* view = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t && !view; t = t->next) {
    GtkWidget* w = GTK_WIDGET(t->data);
    const char* title = GTK_IS_WINDOW(w) ? gtk_window_get_title(GTK_WINDOW(w)) : nullptr;
    if (title && std::string(title) == "Explorateur — Ostrel") view = find_view(w);
  }
  g_list_free(tops);
  if (!view || !gtk_widget_get_window(view)) return;
  GdkWindow* gw = gtk_widget_get_window(view);
  const double x = fx * gtk_widget_get_allocated_width(view), y = fy * gtk_widget_get_allocated_height(view);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(gw)));
  auto send = [&](GdkEventType type) {
    GdkEvent* e = gdk_event_new(type);
    if (type == GDK_MOTION_NOTIFY) {
      e->motion.window = GDK_WINDOW(g_object_ref(gw));
      e->motion.x = x;
      e->motion.y = y;
      e->motion.time = GDK_CURRENT_TIME;
    } else {
      e->button.window = GDK_WINDOW(g_object_ref(gw));
      e->button.x = x;
      e->button.y = y;
      e->button.button = 1;
      e->button.time = GDK_CURRENT_TIME;
    }
    gdk_event_set_device(e, pointer);
    gtk_main_do_event(e);
    gdk_event_free(e);
  };
  send(GDK_MOTION_NOTIFY);
  send(GDK_BUTTON_PRESS);
  send(GDK_BUTTON_RELEASE);
}

// What the pages reported through sync_now, in order.
class Reports {
 public:
  void add(ojson r) {
    std::lock_guard lock(mu_);
    all_.push_back(std::move(r));
  }
  std::optional<ojson> first(const std::string& who) const {
    std::lock_guard lock(mu_);
    for (const auto& r : all_)
      if (r.is_object() && r.value("who", "") == who) return r;
    return std::nullopt;
  }
  bool shown(const std::string& page) const {
    std::lock_guard lock(mu_);
    for (const auto& r : all_)
      if (r.is_object() && r.value("who", "") == "shown" && r.value("page", "") == page) return true;
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<ojson> all_;
};

// How many requests for `path` reached `server`.
int asked(const ts::TestServer& server, const std::string& path) {
  int n = 0;
  for (const auto& r : server.requests()) n += r.path == path;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = gtk_test::fresh_test_dir("ostrel-gtk-navigation");

  ts::TestServer server(gtk_test::server_in(dir / "srv"));
  ts::TestServer foreign(gtk_test::server_in(dir / "foreign", false));
  server.set_page("/files/", granted_page(foreign.base_url()));
  server.set_page("/chain/", chain_page(foreign.base_url()));
  for (const char* path : {"/files/", "/chain/", "/auth/handoff"}) server.set_page_delay(path, 150, 400);
  foreign.set_page("/frame/", kFrame);
  foreign.set_page("/steal/", "<!doctype html><title>pris</title>");
  foreign.set_page("/chain/", kChainFrame);
  // The addresses the user may click out of the grant are no pages: each
  // request for them is in the other server's log.
  if (!gtk_test::save_signed_in_config(server)) return 2;

  Runtime runtime(2, 1);
  RealClock clock(runtime.io());
  AppHandle app = make_desktop(runtime, clock);
  auto bodies = std::make_shared<CommandBodies>();
  register_host_commands(*bodies);
  Reports reports;
  register_sync_command(*bodies, "sync_folders", [](const AppHandle&, const shell::Invocation&) -> Result<std::string> {
    return std::string("[]");
  });
  register_async_command(*bodies, "sync_now", [&](AppHandle, shell::Invocation inv) -> Task<Result<std::string>> {
    reports.add(ojson::parse(inv.args_json(), nullptr, false));
    co_return std::string("null");
  });
  auto opener = std::make_shared<HeldOpener>();
  shell::Plugins plugins;
  plugins.opener = opener;
  auto built = gtk_test::web_shell(app, bodies, argc, argv, plugins);
  if (!built) return 1;
  shell::GtkApp& shell = *built;
  const std::string base = server.base_url(), other = foreign.base_url();
  auto opened = [&](const std::string& url) {
    auto u = opener->urls();
    return int(std::count(u.begin(), u.end(), url));
  };
  auto click = [&](double fx, double fy) { shell.post_ui([fx, fy] { click_in_window(fx, fy); }); };

  std::thread steps([&] {
    check(wait_until([&] { return reports.first("report").has_value(); }),
          "the page reported its calls once the frame had moved the top 20 times");
    {
      const ojson report = reports.first("report").value_or(ojson::object());
      const double worst = report.value("worst", 1e9);
      const int calls = report.value("calls", 0);
      const int moves = report.value("moves", 0);
      check(moves >= 20, "the frame moved the top again and again (" + std::to_string(moves) + ")");
      const int late = report.value("late", calls);
      // The report itself is the sign: had any navigation waited for the held
      // opener on the UI thread, the page's calls would have stopped there.
      check(calls > 0, "the page's own calls went on answering (" + std::to_string(calls) + ")");
      std::printf("  %d calls, %d over 100 ms, the worst in %.0f ms\n", calls, late, worst);
    }
    check(opener->urls().empty(), "no address of the frame reached the opener (" +
                                      std::to_string(opener->urls().size()) + ")");
    auto w = shell.window(kWebLabel);
    if (!w) {
      check(false, "the window is open");
      shell.exit(1);
      return;
    }
    check(w->url().starts_with(base + "/files/"), "the window stayed on the granted page (" + w->url() + ")");

    // Six of the program's pages asked at once (as six shares): each shows, in turn.
    for (int i = 1; i <= 6; ++i) (void)w->load_page(base + "/files/?share=" + std::to_string(i));
    for (int i = 1; i <= 6; ++i) {
      const std::string page = "?share=" + std::to_string(i);
      check(wait_until([&] { return reports.shown(page); }), "the program's page " + page + " showed");
    }

    // The user's clicks on links in the grant, each one showing its page.
    for (int step = 1; step <= 5; ++step) {
      click(0.75, 0.25);
      const std::string page = "?step=" + std::to_string(step);
      check(wait_until([&] { return reports.shown(page); }), "the user's click on a granted link showed " + page);
    }

    // A click out of the grant: that page goes to the system browser, unasked by the window.
    const std::string clicked = other + "/clicked/?step=5";
    click(0.25, 0.25);
    check(wait_until([&] { return opened(clicked) > 0; }), "the user's click out of the grant went to the browser");
    check(asked(foreign, "/clicked/") == 0, "the window never asked for that page itself");

    // target=_blank: out of the grant to the browser, in the grant in the window itself.
    const std::string blank_out = other + "/blank-out/?step=5";
    click(0.25, 0.75);
    check(wait_until([&] { return opened(blank_out) > 0; }), "a click on a target=_blank link out of the grant went to the browser");
    click(0.75, 0.75);
    check(wait_until([&] { return reports.shown("?blank=6"); }), "a click on a target=_blank link in the grant showed in the window");

    // A frame answering a click with a chain of moves of the top and a window.open.
    (void)w->load_page(base + "/chain/");
    check(wait_until([&] { return reports.shown("/chain/"); }), "the page of the chained frame showed");
    // The frame of the other origin loads after the page: a click before it
    // listens would be lost.
    check(wait_until([&] { return reports.first("chainready").has_value(); }), "the chained frame listens for clicks");
    const auto before = opener->urls().size();
    click(0.75, 0.5);
    check(wait_until([&] { return reports.first("chain1").has_value(); }), "the frame ran its chain after a click beside its link");
    check(opener->urls().size() == before, "none of the chain reached the browser");
    click(0.25, 0.5);
    check(wait_until([&] { return reports.first("chain2").has_value(); }), "the frame ran its chain after a click on its link");
    check(opener->urls().size() == before + 1 && opened(other + "/chain-link/") == 1,
          "only the link the user clicked reached the browser, once");
    check(w->url() == base + "/chain/", "the window stayed on the granted page (" + w->url() + ")");

    auto u = opener->urls();
    check(std::all_of(u.begin(), u.end(), [&](const std::string& a) {
            return a == clicked || a == blank_out || a == other + "/chain-link/";
          }), "only the clicked addresses reached the opener");
    opener->release();
    shell.exit(0);
  });
  const int code = gtk_test::run_guarded(shell, std::chrono::seconds(170));
  opener->release();
  steps.join();
  check(code == 0, "the shell ended normally");
  for (const auto& a : opener->urls()) std::printf("  opened %s\n", a.c_str());

  runtime.stop();
  unmanage(shell);
  fs::remove_all(dir);
  return gtk_test::finish();
}
