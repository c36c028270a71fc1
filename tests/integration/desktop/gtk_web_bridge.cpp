// The bridge of the window `web` in the GTK shell under Xvfb, attacked from a
// second loopback origin (another test server): a frame of that origin inside
// the granted page moves the top away, a server page redirects out, a key
// taken from one page is replayed after a reload, and the frame floods the
// message handler with large keyless messages. Each is refused, while the
// granted page's own calls keep working: a top-level page of another origin
// is never shown in the window (the frame's is refused outright, the one the
// program asked for goes to the system browser), a key holds for the one
// page load it was drawn for, and neither the flood nor the page's own calls
// too long cost the program memory (the worst time of the page's calls
// during the flood is printed).
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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
// kept, "flood" posts large keyless messages.
// A key left in the session storage is replayed by the page itself, straight
// to the message handler where it can reach one. Every load ends with the
// page's own call; what the frame reports is handed on as a call.
std::string granted_page(const std::string& foreign) {
  return R"(<!doctype html><html><head><meta charset="utf-8"><title>fichiers</title></head><body><script>
var q = location.search;
var mode = q.indexOf('back=') >= 0 ? 'replay' : sessionStorage.quiet ? 'none' : 'top';
var f = document.createElement('iframe');
f.src = ')" + foreign + R"(/frame/?' + mode;
document.body.appendChild(f);
window.addEventListener('message', function (e) {
  if (e.data === 'moved') window.__OSTREL__.invoke('sync_folders', { who: 'moved' });
  if (String(e.data).indexOf('flooded:') === 0) window.__OSTREL__.invoke('sync_folders', { who: e.data });
});
var stolen = sessionStorage.stolen;
var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ostrel;
if (stolen) {
  sessionStorage.removeItem('stolen');
  if (handler) handler.postMessage(JSON.stringify(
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
// 40 texts of 15 MiB and an array of 4M elements, each to the message handler
// as the frame finds it at the time; then how many of them it could post.
if (mode === 'flood') {
  var text = 'x'.repeat(15 << 20);
  var posted = 0;
  function post(value) {
    try {
      window.webkit.messageHandlers.ostrel.postMessage(value);
      ++posted;
    } catch (err) { /* no handler here */ }
  }
  for (var i = 0; i < 40; ++i) post(text + i);
  post(new Array(4 << 20).fill(0));
  parent.postMessage('flooded:' + posted, '*');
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

// The resident memory of this process (the program's UI process), and its
// peak since the last reset_peak_rss(), in bytes.
std::size_t status_field(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field))) * 1024;
  }
  return 0;
}
std::size_t rss() { return status_field("VmRSS:"); }
std::size_t peak_rss() { return status_field("VmHWM:"); }
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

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

    // 4. A new frame of the other origin floods the message handler while the
    // page calls, one call after the other, until the frame reports. Each
    // call is timed from its start in the page until its command runs.
    reset_peak_rss();
    const std::size_t before = rss();
    eval("var f = document.createElement('iframe'); f.src = '" + foreign.base_url() +
         "/frame/?flood'; document.body.appendChild(f);");
    std::chrono::steady_clock::duration worst{};
    bool every_call = true;
    std::string flooded;
    for (int i = 0; flooded.empty() && every_call && i < 5000; ++i) {
      const auto start = std::chrono::steady_clock::now();
      every_call = own_call("flood-" + std::to_string(i));
      worst = std::max(worst, std::chrono::steady_clock::now() - start);
      std::lock_guard lock(calls.mu);
      for (const auto& c : calls.seen) {
        if (c.starts_with("sync_folders:flooded:")) flooded = c.substr(c.rfind(':') + 1);
      }
    }
    const std::size_t growth = peak_rss() > before ? peak_rss() - before : 0;
    std::printf("the frame posted %s of 41 messages; the page's worst call meanwhile took %lld ms\n",
                flooded.c_str(), static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(worst).count()));
    check(!flooded.empty(), "the frame flooded and reported");
    check(every_call, "every call of the page during the flood arrived");
    check(growth < (64u << 20), "the flood raised the program's memory by less than 64 MiB (" +
                                    std::to_string(growth >> 20) + " MiB)");
    check(!calls.has("sync_now:frame"), "after the flood, the frame never called a command");

    // 5. The page's own calls, four of them longer than any message: refused
    // before they cost the program their length.
    reset_peak_rss();
    const std::size_t before_long = rss();
    eval("for (var i = 0; i < 4; ++i) window.__OSTREL__.invoke('sync_now', { who: 'long', pad: 'x'.repeat(17 << 20) });");
    check(own_call("after-long"), "the page still calls after its calls too long");
    const std::size_t long_growth = peak_rss() > before_long ? peak_rss() - before_long : 0;
    check(!calls.has("sync_now:long"), "the calls too long were refused");
    check(long_growth < (16u << 20), "they raised the program's memory by less than one of them holds (" +
                                         std::to_string(long_growth >> 20) + " MiB)");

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
