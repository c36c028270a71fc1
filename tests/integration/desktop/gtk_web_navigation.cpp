// The window `web` in the GTK shell under Xvfb, its granted page holding a
// frame of another origin (a second test server) that moves the top to its
// own pages every 100 ms, with no user action. Each move is refused: no
// address reaches the system opener (a stand-in that, like an xdg-open that
// stays, does not answer until the test lets it), the page's own calls keep
// answering, and the window stays on the granted page. A real click of the
// user on a link out of the grant still opens the system browser.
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

// The granted page: a link out of the grant over the whole page, and its own
// calls one after the other, timed; the other origin's frame moves the top
// every 100 ms and says so each time. Once the frame has moved it 20 times,
// the page reports the longest wait it saw.
std::string granted_page(const std::string& foreign) {
  return R"(<!doctype html><html><head><meta charset="utf-8"><title>fichiers</title></head><body style="margin:0">
<a id="out" href=")" + foreign + R"(/clicked/" style="position:fixed;left:0;top:0;width:100%;height:100%;display:block">ailleurs</a>
<script>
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
tick();
var f = document.createElement('iframe');
f.src = ')" + foreign + R"(/frame/';
f.style.cssText = 'position:fixed;right:0;bottom:0;width:40px;height:40px;border:0';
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

// A left click of the pointer at (x, y) in the view of the window `web`: the
// pointer moves there, then its button goes down and up, as the display
// server would report them.
void click_in_window(int x, int y) {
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

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = gtk_test::fresh_test_dir("ostrel-gtk-navigation");

  ts::TestServer server(gtk_test::server_in(dir / "srv"));
  ts::TestServer foreign(gtk_test::server_in(dir / "foreign", false));
  server.set_page("/files/", granted_page(foreign.base_url()));
  foreign.set_page("/frame/", kFrame);
  foreign.set_page("/steal/", "<!doctype html><title>pris</title>");
  foreign.set_page("/clicked/", "<!doctype html><title>ailleurs</title>");
  if (!gtk_test::save_signed_in_config(server)) return 2;

  Runtime runtime(2, 1);
  RealClock clock(runtime.io());
  AppHandle app = make_desktop(runtime, clock);
  auto bodies = std::make_shared<CommandBodies>();
  register_host_commands(*bodies);
  std::mutex mu;
  std::optional<ojson> report;
  register_sync_command(*bodies, "sync_folders", [](const AppHandle&, const shell::Invocation&) -> Result<std::string> {
    return std::string("[]");
  });
  register_async_command(*bodies, "sync_now", [&](AppHandle, shell::Invocation inv) -> Task<Result<std::string>> {
    {
      std::lock_guard lock(mu);
      report = ojson::parse(inv.args_json(), nullptr, false);
    }
    co_return std::string("null");
  });
  auto opener = std::make_shared<HeldOpener>();
  shell::Plugins plugins;
  plugins.opener = opener;
  auto built = gtk_test::web_shell(app, bodies, argc, argv, plugins);
  if (!built) return 1;
  shell::GtkApp& shell = *built;
  const std::string clicked = foreign.base_url() + "/clicked/";

  std::thread steps([&] {
    check(wait_until([&] {
      std::lock_guard lock(mu);
      return report.has_value();
    }), "the page reported its calls once the frame had moved the top 20 times");
    {
      std::lock_guard lock(mu);
      const double worst = report && report->is_object() ? report->value("worst", 1e9) : 1e9;
      const int calls = report && report->is_object() ? report->value("calls", 0) : 0;
      const int moves = report && report->is_object() ? report->value("moves", 0) : 0;
      check(moves >= 20, "the frame moved the top again and again (" + std::to_string(moves) + ")");
      const int late = report && report->is_object() ? report->value("late", calls) : calls;
      // The report itself is the sign: had any navigation waited for the held
      // opener on the UI thread, the page's calls would have stopped there.
      check(calls > 0, "the page's own calls went on answering (" + std::to_string(calls) + ")");
      std::printf("  %d calls, %d over 100 ms, the worst in %.0f ms\n", calls, late, worst);
    }
    check(opener->urls().empty(), "no address of the frame reached the opener (" +
                                      std::to_string(opener->urls().size()) + ")");
    std::string url;
    if (auto w = shell.window(kWebLabel)) url = w->url();
    check(url.starts_with(server.base_url() + "/files/"), "the window stayed on the granted page (" + url + ")");

    // The user clicks the link out of the grant: that page goes to the system browser.
    shell.post_ui([] { click_in_window(200, 200); });
    check(wait_until([&] {
      auto u = opener->urls();
      return std::find(u.begin(), u.end(), clicked) != u.end();
    }), "the user's click on a link out of the grant went to the system browser");
    auto u = opener->urls();
    check(std::all_of(u.begin(), u.end(), [&](const std::string& a) { return a == clicked; }),
          "only the clicked address reached the opener");
    opener->release();
    shell.exit(0);
  });
  const int code = gtk_test::run_guarded(shell, std::chrono::seconds(150));
  opener->release();
  steps.join();
  check(code == 0, "the shell ended normally");
  for (const auto& a : opener->urls()) std::printf("  opened %s\n", a.c_str());

  runtime.stop();
  unmanage(shell);
  fs::remove_all(dir);
  return gtk_test::finish();
}
