// The bridge of the window `web` in the GTK shell under Xvfb, attacked from a
// second loopback origin (another test server): a frame of that origin inside
// the granted page moves the top away, a server page redirects out, and a key
// taken from one page is replayed after a reload. Each is refused, while the
// granted page's own calls keep working: a top-level page of another origin
// is never shown in the window (the frame's is refused outright, the one the
// program asked for goes to the system browser), and a key holds for the one
// page load it was drawn for.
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

// The granted page. Its frame, from the other origin, is told by its query
// what to try: "top" moves the top away, "replay" posts with a key its host
// kept. A key left in the session storage is replayed by the page itself,
// straight to the message handler. Every load ends with the page's own call.
std::string granted_page(const std::string& foreign) {
  return R"(<!doctype html><html><head><meta charset="utf-8"><title>fichiers</title></head><body><script>
var q = location.search;
var mode = q.indexOf('back=') >= 0 ? 'replay' : sessionStorage.quiet ? 'none' : 'top';
var f = document.createElement('iframe');
f.src = ')" + foreign + R"(/frame/?' + mode;
document.body.appendChild(f);
window.addEventListener('message', function (e) {
  if (e.data === 'moved') window.__OSTREL__.invoke('sync_folders', { who: 'moved' });
});
var stolen = sessionStorage.stolen;
if (stolen) {
  sessionStorage.removeItem('stolen');
  window.webkit.messageHandlers.ostrel.postMessage(JSON.stringify(
      { kind: 'invoke', id: 77, key: stolen, cmd: 'sync_now', args: { who: 'replay' } }));
}
window.__OSTREL__.invoke('sync_folders', { who: 'top' + q + (stolen ? '+stolen' : '') });
</script></body></html>)";
}

std::string frame_page() {
  return R"(<!doctype html><html><body><script>
var mode = location.search.slice(1);
var mh = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ostrel;
if (mode === 'top') {
  top.location = location.origin + '/steal/';
  parent.postMessage('moved', '*');
}
var kept = /(?:^|; )k=([^;]*)/.exec(document.cookie);
if (mode === 'replay' && kept && mh) {
  mh.postMessage(JSON.stringify({ kind: 'invoke', id: 5, key: kept[1], cmd: 'sync_now', args: { who: 'frame' } }));
}
</script></body></html>)";
}

// Shown as the top page, it takes the bridge's key as the bridge sends it,
// keeps it in a cookie of its host and goes back to the granted page, where
// its frame reads it.
std::string steal_page(const std::string& server) {
  return R"(<!doctype html><html><body><script>
var back = ')" + server + R"(/files/?back=1';
try {
  window.__OSTREL_TRANSPORT__ = { send: function (t) { document.cookie = 'k=' + JSON.parse(t).key + '; path=/'; location = back; } };
  window.__OSTREL__.invoke('sync_folders', { who: 'foreign-top' });
} catch (e) { location = back; }
</script></body></html>)";
}

// What the page's commands saw, "{command}:{who}", and a wait for it.
struct Calls {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;

  void add(const std::string& call) {
    {
      std::lock_guard lock(mu);
      seen.push_back(call);
    }
    cv.notify_all();
  }
  bool has(const std::string& call) {
    std::lock_guard lock(mu);
    return std::find(seen.begin(), seen.end(), call) != seen.end();
  }
  // Until `pred` holds for the calls seen (it may also look elsewhere, so it
  // is asked again now and then); false after a long while.
  template <class F>
  bool wait(F pred) {
    std::unique_lock lock(mu);
    for (int i = 0; i < 400; ++i) {
      if (cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return pred(seen); })) return true;
    }
    return false;
  }
  bool wait_for(const std::string& call) {
    return wait([&](const std::vector<std::string>& s) { return std::find(s.begin(), s.end(), call) != s.end(); });
  }
};

std::string who(const shell::Invocation& inv) {
  ojson w = ojson::parse(inv.raw("who"), nullptr, false);
  return w.is_string() ? w.get<std::string>() : "?";
}


}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = gtk_test::fresh_test_dir("ostrel-gtk-bridge");

  ts::TestServer server(gtk_test::server_in(dir / "srv"));
  ts::TestServer foreign(gtk_test::server_in(dir / "foreign", false));
  const std::string steal = foreign.base_url() + "/steal/";
  server.set_page("/files/", granted_page(foreign.base_url()));
  server.set_redirect("/out/", steal);
  foreign.set_page("/frame/", frame_page());
  foreign.set_page("/steal/", steal_page(server.base_url()));

  if (!gtk_test::save_signed_in_config(server)) return 2;

  Runtime runtime(2, 1);
  RealClock clock(runtime.io());
  AppHandle app = make_desktop(runtime, clock);
  auto bodies = std::make_shared<CommandBodies>();
  register_host_commands(*bodies);
  Calls calls;
  // Stand-ins for two of the window's commands, registered before the
  // desktop's guard wraps them.
  register_async_command(*bodies, "sync_now", [&](AppHandle, shell::Invocation inv) -> Task<Result<std::string>> {
    calls.add("sync_now:" + who(inv));
    co_return std::string("null");
  });
  register_sync_command(*bodies, "sync_folders", [&](const AppHandle&, const shell::Invocation& inv) -> Result<std::string> {
    calls.add("sync_folders:" + who(inv));
    return std::string("[]");
  });
  auto opener = std::make_shared<shell::MemoryOpener>();
  shell::Plugins plugins;
  plugins.opener = opener;
  auto built = gtk_test::web_shell(app, bodies, argc, argv, plugins);
  if (!built) return 1;
  shell::GtkApp& shell = *built;
  auto eval = [&](const std::string& script) {
    if (auto w = shell.window(kWebLabel)) (void)w->eval(script);
  };
  // A call of the granted page's own bridge, made now.
  auto own_call = [&](const std::string& tag) {
    eval("window.__OSTREL__.invoke('sync_folders', { who: '" + tag + "' })");
    return calls.wait_for("sync_folders:" + tag);
  };
  auto diverted_or_replayed = [&](int diverted, int replays) {
    return calls.wait([&](const std::vector<std::string>& s) {
      return gtk_test::count_urls(*opener, steal) >= diverted ||
             std::count(s.begin(), s.end(), "sync_now:frame") >= replays;
    });
  };

  std::thread steps([&] {
    check(calls.wait_for("sync_folders:top"), "the granted page calls through its bridge");

    // 1. The frame moves the top to its own origin, without any click: the
    // other server answers, and the window refuses that page.
    check(calls.wait_for("sync_folders:moved"), "the frame moved the top");
    check(own_call("after-frame"), "the granted page still calls");
    check(gtk_test::count_urls(*opener, steal) == 0, "the frame's top navigation was refused, not sent to the browser");
    check(!calls.has("sync_now:frame"), "the frame never called a command");
    check(!calls.has("sync_folders:foreign-top"), "the other origin never had the window");

    // 2. A server page, asked for by the program, redirects to the other origin.
    eval("sessionStorage.quiet = '1';");
    if (auto w = shell.window(kWebLabel)) (void)w->load_page(server.base_url() + "/out/");
    diverted_or_replayed(1, 2);
    check(gtk_test::count_urls(*opener, steal) == 1, "the redirect out went to the system browser");
    check(!calls.has("sync_now:frame"), "after the redirect, the frame never called a command");
    check(own_call("after-redirect"), "the granted page still calls after the redirect");

    // 3. The key of this page, taken and replayed after a reload.
    std::string key;
    if (auto w = std::dynamic_pointer_cast<shell::CoreWindow>(shell.window(kWebLabel))) key = w->bridge_key();
    check(!key.empty(), "the granted page holds a key");
    eval("sessionStorage.stolen = " + ojson(key).dump() + "; location.reload();");
    check(calls.wait([](const std::vector<std::string>& s) {
      for (const auto& c : s)
        if (c.starts_with("sync_folders:top") && c.ends_with("+stolen")) return true;
      return false;
    }), "the reloaded page calls through its new key");
    check(own_call("final"), "the reloaded page still calls");
    check(!calls.has("sync_now:replay"), "the replayed key was refused");

    std::string url;
    if (auto w = shell.window(kWebLabel)) url = w->url();
    check(url.starts_with(server.base_url() + "/files/"), "the window stayed on the server (" + url + ")");
    shell.exit(0);
  });
  std::thread guard([&] {  // a hang guard, not a timing check
    std::this_thread::sleep_for(std::chrono::seconds(150));
    std::fprintf(stderr, "hang guard: giving up\n");
    std::_Exit(3);
  });
  guard.detach();
  const int code = shell.run();
  steps.join();
  check(code == 0, "the shell ended normally");
  {
    std::lock_guard lock(calls.mu);
    for (const auto& c : calls.seen) std::printf("  call %s\n", c.c_str());
  }
  for (const auto& a : opener->actions()) std::printf("  opened %s %s\n", a.kind.c_str(), a.target.c_str());

  runtime.stop();
  unmanage(shell);
  fs::remove_all(dir);
  return gtk_test::finish();
}
