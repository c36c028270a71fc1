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
// sends none of them to the browser: only the link the user clicked. A
// click that loads nothing in the top (a place in a frame, a place in the top
// after the page's own history.pushState) holds none of the program's later
// pages, and a page of the program's that never ends loading holds the next
// one a few seconds only. Keys typed in a foreign frame whose handler clicks a link to the top
// send nothing to the browser; Return on a focused link, in the top or in a
// frame, does what a click on it does. The user's form, sent while the frame
// moves the top, reaches the server once, or the window says it did not.
#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "gtk_test.hpp"
#include "gtk_web_shell.hpp"
#include "x_keys.hpp"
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

// The other origin's frame, moving the top to its own pages every `every_ms`.
std::string moving_frame(int every_ms) {
  return R"(<!doctype html><html><body><script>
var n = 0;
setInterval(function () {
  top.location = location.origin + '/steal/?' + (n++);
  parent.postMessage('moved', '*');
}, )" + std::to_string(every_ms) + R"();
</script></body></html>)";
}

// A granted page at `path` all taken by the other origin's frame of the same
// path, which reports through the page each message beginning with `says`.
std::string framed_page(const std::string& foreign, const std::string& path, const std::string& says) {
  return R"(<!doctype html><html><head><meta charset="utf-8"><title>cadre</title></head><body style="margin:0">
<iframe src=")" + foreign + path + R"(" style="position:fixed;left:0;top:0;width:100%;height:100%;border:0"></iframe>
<script>
window.__OSTREL__.invoke('sync_now', { who: 'shown', page: ')" + path + R"(' });
window.addEventListener('message', function (e) {
  if (String(e.data).startsWith(')" + says + R"(')) window.__OSTREL__.invoke('sync_now', { who: e.data });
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

// A granted page that moves its own address (history.pushState), with a
// link to a place in it on its left half and a frame of its own origin on its
// right half, whose link leads to a place in that frame.
const char kPlacesPage[] = R"(<!doctype html><html><head><meta charset="utf-8"><title>places</title></head>
<body style="margin:0">
<a href="#here" style="position:fixed;left:0;top:0;width:50%;height:100%;display:block">ici</a>
<iframe src="/inner/" style="position:fixed;right:0;top:0;width:50%;height:100%;border:0"></iframe>
<div id="here"></div>
<script>
history.pushState({}, '', '/places/app');
var report = function (who) { window.__OSTREL__.invoke('sync_now', { who: who, page: '/places/' }); };
window.addEventListener('hashchange', function () { report('top-place'); });
window.addEventListener('message', function (e) { if (String(e.data).startsWith('inner')) report(e.data); });
report('shown');
</script></body></html>)";

const char kInnerPage[] = R"(<!doctype html><html><body style="margin:0">
<a href="#there" style="position:fixed;left:0;top:0;width:100%;height:100%;display:block">là</a><div id="there"></div>
<script>
window.addEventListener('hashchange', function () { parent.postMessage('inner-place', '*'); });
parent.postMessage('inner-ready', '*');
</script></body></html>)";

// A text field whose every key clicks a link of the frame to the top.
const char kTyperFrame[] = R"(<!doctype html><html><body style="margin:0">
<input id="t" style="position:fixed;left:0;top:0;width:100%;height:50%">
<a id="go" target="_top" href="/typed/">x</a>
<script>
var t = document.getElementById('t'), keys = 0;
t.addEventListener('focus', function () { parent.postMessage('typer-focus', '*'); });
t.addEventListener('keydown', function () {
  document.getElementById('go').click();
  parent.postMessage('typer-key' + (++keys), '*');
});
parent.postMessage('typer-ready', '*');
</script></body></html>)";

// A long granted page that says when it scrolls, its first field in the other
// origin's frame, whose focus clicks a link of the frame to the top.
std::string scroll_page(const std::string& foreign) {
  return R"(<!doctype html><html><head><meta charset="utf-8"><title>défilement</title></head><body>
<iframe src=")" + foreign + R"(/focus-frame/" style="width:200px;height:40px;border:0"></iframe>
<div style="height:5000px"></div>
<script>
var report = function (who) { window.__OSTREL__.invoke('sync_now', { who: who }); };
window.addEventListener('scroll', function () { report('scrolled'); }, { once: true });
window.addEventListener('message', function (e) { if (String(e.data).startsWith('focus-frame')) report(e.data); });
window.__OSTREL__.invoke('sync_now', { who: 'shown', page: '/scroll/' });
</script></body></html>)";
}

const char kFocusFrame[] = R"(<!doctype html><html><body style="margin:0">
<input id="t"><a id="go" target="_top" href="/tabbed/">x</a>
<script>
document.getElementById('t').addEventListener('focus', function () {
  document.getElementById('go').click();
  parent.postMessage('focus-frame-focus', '*');
});
parent.postMessage('focus-frame-ready', '*');
</script></body></html>)";

// Three links reached with Tab, in this order: one out of the grant, one in
// the other origin's frame to the top out of the grant, one in the grant. Each
// says when it has the focus.
std::string keys_page(const std::string& foreign) {
  return R"(<!doctype html><html><head><meta charset="utf-8"><title>touches</title></head><body>
<a id="out" href=")" + foreign + R"(/keyed/">ailleurs</a>
<iframe src=")" + foreign + R"(/key-frame/" style="width:200px;height:40px;border:0"></iframe>
<a id="in" href="/files/?keyed=1">suite</a>
<script>
var report = function (who) { window.__OSTREL__.invoke('sync_now', { who: who }); };
document.getElementById('out').addEventListener('focus', function () { report('focus-out'); });
document.getElementById('in').addEventListener('focus', function () { report('focus-in'); });
window.addEventListener('message', function (e) { if (String(e.data).startsWith('key-frame')) report(e.data); });
window.__OSTREL__.invoke('sync_now', { who: 'shown', page: '/keys/' });
</script></body></html>)";
}

const char kKeyFrame[] = R"(<!doctype html><html><body style="margin:0">
<a id="l" target="_top" href="/frame-keyed/">lien</a>
<script>
document.getElementById('l').addEventListener('focus', function () { parent.postMessage('key-frame-focus', '*'); });
parent.postMessage('key-frame-ready', '*');
</script></body></html>)";

// A granted page with a form sent with POST (its button the left half) and
// `frames` frames of the other origin's page at `frame`, each moving the top.
std::string form_page(const std::string& foreign, const std::string& frame, int frames) {
  return R"(<!doctype html><html><head><meta charset="utf-8"><title>formulaire</title></head><body style="margin:0">
<form method="post" action="/posted/"><input type="hidden" name="n" value="1">
<button style="position:fixed;left:0;top:0;width:50%;height:100%">Envoyer</button></form>
<script>
var moves = 0;
window.addEventListener('message', function (e) {
  if (e.data === 'moved' && ++moves === 3) window.__OSTREL__.invoke('sync_now', { who: 'form-moving' });
});
window.__OSTREL__.invoke('sync_now', { who: 'shown', page: location.pathname });
for (var i = 0; i < )" + std::to_string(frames) + R"(; i++) {
  var f = document.createElement('iframe');
  f.src = ')" + foreign + frame + R"(';
  f.style.cssText = 'position:fixed;right:10px;top:' + (10 + 12 * i) + 'px;width:40px;height:10px;border:0';
  document.body.appendChild(f);
}
</script></body></html>)";
}

const char kPostedPage[] = R"(<!doctype html><title>reçu</title>
<script>window.__OSTREL__.invoke('sync_now', { who: 'shown', page: '/posted/' });</script>)";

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

// The window `web` takes the X input focus and its view the window's: the
// keys the X server gets go to the page. UI thread.
void focus_view() {
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t; t = t->next) {
    GtkWidget* w = GTK_WIDGET(t->data);
    const char* title = GTK_IS_WINDOW(w) ? gtk_window_get_title(GTK_WINDOW(w)) : nullptr;
    if (!title || std::string(title) != "Explorateur — Ostrel" || !gtk_widget_get_window(w)) continue;
    gdk_window_focus(gtk_widget_get_window(w), GDK_CURRENT_TIME);
    if (GtkWidget* view = find_view(w)) gtk_widget_grab_focus(view);
  }
  g_list_free(tops);
}

// The text of the notice the window `web` shows, if any; closed first when
// asked, as the user closes it. UI thread.
std::string shown_notice(bool close = false) {
  std::string text;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t; t = t->next) {
    GtkWidget* w = GTK_WIDGET(t->data);
    const char* title = GTK_IS_WINDOW(w) ? gtk_window_get_title(GTK_WINDOW(w)) : nullptr;
    if (!title || std::string(title) != "Explorateur — Ostrel") continue;
    std::vector<GtkWidget*> todo{w};
    while (!todo.empty()) {
      GtkWidget* at = todo.back();
      todo.pop_back();
      if (GTK_IS_INFO_BAR(at) && gtk_widget_get_visible(at)) {
        GList* kids = gtk_container_get_children(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(at))));
        for (GList* k = kids; k; k = k->next)
          if (GTK_IS_LABEL(k->data)) text = gtk_label_get_text(GTK_LABEL(k->data));
        g_list_free(kids);
        if (close) gtk_info_bar_response(GTK_INFO_BAR(at), GTK_RESPONSE_CLOSE);
      }
      if (GTK_IS_CONTAINER(at)) {
        GList* kids = gtk_container_get_children(GTK_CONTAINER(at));
        for (GList* k = kids; k; k = k->next) todo.push_back(GTK_WIDGET(k->data));
        g_list_free(kids);
      }
    }
  }
  g_list_free(tops);
  return text;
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
  bool shown(const std::string& page) const { return times_shown(page) > 0; }
  void forget(const std::string& who) {
    std::lock_guard lock(mu_);
    std::erase_if(all_, [&](const ojson& r) { return r.is_object() && r.value("who", "") == who; });
  }
  int times_shown(const std::string& page) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& r : all_) n += r.is_object() && r.value("who", "") == "shown" && r.value("page", "") == page;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<ojson> all_;
};

// How many requests for `path` reached `server` (with that method, when named).
int asked(const ts::TestServer& server, const std::string& path, const std::string& method = "") {
  int n = 0;
  for (const auto& r : server.requests()) n += r.path == path && (method.empty() || r.method == method);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = gtk_test::fresh_test_dir("ostrel-gtk-navigation");

  ts::TestServer server(gtk_test::server_in(dir / "srv"));
  ts::TestServer foreign(gtk_test::server_in(dir / "foreign", false));
  server.set_page("/files/", granted_page(foreign.base_url()));
  server.set_page("/chain/", framed_page(foreign.base_url(), "/chain/", "chain"));
  for (const char* path : {"/files/", "/chain/", "/auth/handoff"}) server.set_page_delay(path, 150, 400);
  foreign.set_page("/frame/", moving_frame(100));
  foreign.set_page("/steal/", "<!doctype html><title>pris</title>");
  foreign.set_page("/chain/", kChainFrame);
  server.set_page("/places/", kPlacesPage);
  server.set_page("/inner/", kInnerPage);
  server.set_page("/typer/", framed_page(foreign.base_url(), "/typer/", "typer"));
  foreign.set_page("/typer/", kTyperFrame);
  server.set_page("/scroll/", scroll_page(foreign.base_url()));
  foreign.set_page("/focus-frame/", kFocusFrame);
  server.set_page("/keys/", keys_page(foreign.base_url()));
  foreign.set_page("/key-frame/", kKeyFrame);
  server.set_page("/form/", form_page(foreign.base_url(), "/frame/", 1));
  server.set_page("/form-fast/", form_page(foreign.base_url(), "/fast-frame/", 16));
  // As often as its timer can.
  foreign.set_page("/fast-frame/", moving_frame(1));
  server.set_page("/posted/", kPostedPage);
  server.set_page("/stalled/", R"(<!doctype html><html><body><img src="/stalled.png" alt="">
<script>window.__OSTREL__.invoke('sync_now', { who: 'shown', page: '/stalled/' });</script></body></html>)");
  server.set_page("/stalled.png", "");
  server.set_page_delay("/stalled.png", 600'000, 600'000);
  for (const char* path : {"/places/", "/typer/", "/scroll/", "/keys/", "/form/", "/form-fast/", "/posted/"}) server.set_page_delay(path, 150, 400);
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
  auto reported = [&](const std::string& who) { return reports.first(who).has_value(); };
  // The notice shown now, asked of the UI thread.
  auto notice = [&](bool close = false) {
    auto text = std::make_shared<std::promise<std::string>>();
    auto answer = text->get_future();
    shell.post_ui([text, close] { text->set_value(shown_notice(close)); });
    return answer.get();
  };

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

    // A click that loads nothing in the top: a place in a frame of the page's
    // origin, then a place in the top after the page moved its own address.
    (void)w->load_page(base + "/places/");
    check(wait_until([&] { return reports.times_shown("/places/") == 1 && reported("inner-ready"); }),
          "the page moving its own address showed, with its frame");
    click(0.75, 0.5);
    check(wait_until([&] { return reported("inner-place"); }), "the user's click moved the frame to a place in it");
    (void)w->load_page(base + "/files/?share=7");
    check(wait_until([&] { return reports.shown("?share=7"); }),
          "the program's page showed after a click on a place in a frame");
    (void)w->load_page(base + "/places/");
    check(wait_until([&] { return reports.times_shown("/places/") == 2; }), "the page moving its own address showed again");
    click(0.25, 0.5);
    check(wait_until([&] { return reported("top-place"); }), "the user's click moved the top to a place in it");
    (void)w->load_page(base + "/files/?share=8");
    check(wait_until([&] { return reports.shown("?share=8"); }),
          "the program's page showed after a click on a place in the page");
    check(w->url() == base + "/files/?share=8", "the top shows the program's page (" + w->url() + ")");

    // A page of the program's whose load never ends (its picture held by the
    // server far longer than any wait here) holds the next one a few seconds only.
    (void)w->load_page(base + "/stalled/");
    (void)w->load_page(base + "/files/?share=9");
    check(wait_until([&] { return reports.shown("/stalled/"); }), "the program's page that never ends loading showed");
    check(wait_until([&] { return reports.shown("?share=9"); }),
          "the program's page asked after one that never ends loading showed");

    // The granted page at `path` shows, and its frame says it is `ready`.
    auto show = [&](const std::string& path, const std::string& ready, const std::string& what) {
      (void)w->load_page(base + path);
      check(wait_until([&] { return reports.shown(path) && reported(ready); }), what);
    };

    // Keys typed in a foreign frame whose handler clicks its link to the top.
    show("/typer/", "typer-ready", "the page of the typing frame showed");
    click(0.5, 0.25);
    check(wait_until([&] { return reported("typer-focus"); }), "the user's click put the focus in the frame's field");
    shell.post_ui([] { focus_view(); });
    check(gtk_test::press_keys({"a", "b", "space", "c"}), "the keys were pressed");
    check(wait_until([&] { return reported("typer-key4"); }), "the frame saw the four keys");
    check(opened(other + "/typed/") == 0, "no key typed sent the frame's link to the browser");

    // Space scrolls the granted page, then Tab moves the focus into a foreign
    // frame whose focus clicks its link to the top.
    show("/scroll/", "focus-frame-ready", "the long page with the focus frame showed");
    shell.post_ui([] { focus_view(); });
    check(gtk_test::press_keys({"space"}) && wait_until([&] { return reported("scrolled"); }),
          "Space scrolled the granted page");
    check(gtk_test::press_keys({"Tab"}) && wait_until([&] { return reported("focus-frame-focus"); }),
          "Tab moved the focus into the frame, which clicked its link");
    check(opened(other + "/tabbed/") == 0, "the frame's click after Space and Tab did not reach the browser");

    // Return on a focused link: out of the grant to the browser, in a frame
    // to the browser too, in the grant loaded.
    show("/keys/", "key-frame-ready", "the page of the links reached with Tab showed");
    shell.post_ui([] { focus_view(); });
    check(gtk_test::press_keys({"Tab"}) && wait_until([&] { return reported("focus-out"); }),
          "Tab put the focus on the link out of the grant");
    check(gtk_test::press_keys({"Return"}) && wait_until([&] { return opened(other + "/keyed/") == 1; }),
          "Return on the link out of the grant sent it to the browser");
    check(asked(foreign, "/keyed/") == 0, "the window never asked for that page itself");
    check(gtk_test::press_keys({"Tab"}) && wait_until([&] { return reported("key-frame-focus"); }),
          "Tab put the focus on the frame's link");
    check(gtk_test::press_keys({"Return"}) && wait_until([&] { return opened(other + "/frame-keyed/") == 1; }),
          "Return on the frame's link to the top out of the grant sent it to the browser");
    check(gtk_test::press_keys({"Tab"}) && wait_until([&] { return reported("focus-in"); }),
          "Tab put the focus on the link in the grant");
    check(gtk_test::press_keys({"Return"}) && wait_until([&] { return reports.shown("?keyed=1"); }),
          "Return on the link in the grant showed its page");

    // The user's form, sent while one frame moves the top every 100 ms, then
    // while 16 frames move it as often as they can.
    for (const std::string page : {"/form/", "/form-fast/"}) {
      (void)notice(true);
      const int shown_before = reports.times_shown("/posted/");
      const int posts_before = asked(server, "/posted/", "POST");
      show(page, "form-moving", "the page of the form showed, its frames moving the top (" + page + ")");
      reports.forget("form-moving");
      click(0.25, 0.5);
      check(wait_until([&] {
              return (reports.times_shown("/posted/") > shown_before && asked(server, "/posted/", "POST") > posts_before) ||
                     !notice().empty();
            }),
            "the user's form reached its page, or the window said it did not (" + page + ")");
      const int posts = asked(server, "/posted/", "POST") - posts_before;
      const std::string told = notice();
      check(posts <= 1, "the form was sent once at most (" + std::to_string(posts) + ")");
      check(posts == 1 || !told.empty(), "a form that did not reach the server was told (" + told + ")");
      std::printf("  %s: the form was sent %d time(s); notice: \"%s\"\n", page.c_str(), posts, told.c_str());
    }

    auto u = opener->urls();
    check(std::all_of(u.begin(), u.end(), [&](const std::string& a) {
            return a == clicked || a == blank_out || a == other + "/chain-link/" || a == other + "/keyed/" ||
                   a == other + "/frame-keyed/";
          }), "only the clicked addresses reached the opener");
    opener->release();
    shell.exit(0);
  });
  const int code = gtk_test::run_guarded(shell, std::chrono::seconds(380));
  opener->release();
  steps.join();
  check(code == 0, "the shell ended normally");
  for (const auto& a : opener->urls()) std::printf("  opened %s\n", a.c_str());

  runtime.stop();
  unmanage(shell);
  fs::remove_all(dir);
  return gtk_test::finish();
}
