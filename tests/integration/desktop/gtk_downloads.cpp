// Downloads of the window `web` in the GTK shell under Xvfb, against the
// local test server, into a Downloads folder that already holds "w.txt" and
// every numbered name up to "w (9999).txt": three downloads of "w.txt"
// started together (two blobs, one over HTTP) are all kept under names of
// their own, every file that was there
// is still there byte for byte, and a frame of another origin that starts a
// download without any click saves nothing.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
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

// The granted page: dl_all() starts three downloads of one name together,
// each from a frame of the granted server (one page's own frames, as the
// server's page would save files it built): two blobs, and the server's file
// "/dl/" over HTTP. A frame of the other origin tries a download of its own as
// it loads and says so, and the page passes that on.
std::string granted_page(const std::string& foreign) {
  return R"(<!doctype html><html><head><meta charset="utf-8"><title>fichiers</title></head><body><script>
function dl_all() {
  ['un', 'deux', 'http'].forEach(function (what) {
    var f = document.createElement('iframe');
    f.src = '/dlframe/?' + what;
    document.body.appendChild(f);
  });
}
window.addEventListener('message', function (e) {
  window.__OSTREL__.invoke('sync_folders', { who: String(e.data) });
});
var f = document.createElement('iframe');
f.src = ')" + foreign + R"(/frame/';
document.body.appendChild(f);
window.__OSTREL__.invoke('sync_folders', { who: 'top' });
</script></body></html>)";
}

const char kDownloadFrame[] = R"(<!doctype html><html><body><script>
var what = location.search.slice(1);
var a = document.createElement('a');
a.href = what === 'http' ? '/dl/' : URL.createObjectURL(new Blob([what], { type: 'application/octet-stream' }));
a.download = 'w.txt';
document.body.appendChild(a);
a.click();
</script></body></html>)";

const char kFrame[] = R"(<!doctype html><html><body><script>
var a = document.createElement('a');
a.href = URL.createObjectURL(new Blob(['[Desktop Entry]\nExec=true\n'], { type: 'application/octet-stream' }));
a.download = 'drive-by.desktop';
document.body.appendChild(a);
a.click();
parent.postMessage('tried', '*');
</script></body></html>)";

struct Calls {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  void add(const std::string& c) {
    {
      std::lock_guard lock(mu);
      seen.push_back(c);
    }
    cv.notify_all();
  }
  bool wait_for(const std::string& c) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60),
                       [&] { return std::find(seen.begin(), seen.end(), c) != seen.end(); });
  }
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = gtk_test::fresh_test_dir("ostrel-gtk-downloads");
  const fs::path home = dir / "home";
  const fs::path downloads = home / "Downloads";
  fs::create_directories(downloads);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);

  // The folder as the user has it: every name the old search could give taken.
  std::map<std::string, std::string> before;
  before["w.txt"] = "le premier";
  for (int n = 2; n <= 9999; ++n) before["w (" + std::to_string(n) + ").txt"] = "copie " + std::to_string(n);
  for (const auto& [name, text] : before) std::ofstream(downloads / name, std::ios::binary) << text;

  ts::TestServer server(gtk_test::server_in(dir / "srv"));
  ts::TestServer foreign(gtk_test::server_in(dir / "foreign", false));
  server.set_page("/files/", granted_page(foreign.base_url()));
  server.set_page("/dlframe/", kDownloadFrame);
  server.set_page("/dl/", "trois");
  foreign.set_page("/frame/", kFrame);
  if (!gtk_test::save_signed_in_config(server)) return 2;

  Runtime runtime(2, 1);
  RealClock clock(runtime.io());
  AppHandle app = make_desktop(runtime, clock);
  auto bodies = std::make_shared<CommandBodies>();
  register_host_commands(*bodies);
  Calls calls;
  register_sync_command(*bodies, "sync_folders", [&](const AppHandle&, const shell::Invocation& inv) -> Result<std::string> {
    ojson w = ojson::parse(inv.raw("who"), nullptr, false);
    calls.add(w.is_string() ? w.get<std::string>() : "?");
    return std::string("[]");
  });
  auto notifier = std::make_shared<shell::MemoryNotifier>();
  shell::Plugins plugins;
  plugins.notifier = notifier;
  auto built = gtk_test::web_shell(app, bodies, argc, argv, plugins);
  if (!built) return 1;
  shell::GtkApp& shell = *built;
  auto finished = [&] {
    int n = 0;
    for (const auto& s : notifier->shown()) n += s.title == "Téléchargement terminé";
    return n;
  };

  std::thread steps([&] {
    check(calls.wait_for("top"), "the granted page loaded");
    check(calls.wait_for("tried"), "the other origin's frame tried its download");
    // Three downloads of one name, started together by the granted page.
    if (auto w = shell.window(kWebLabel)) (void)w->eval("dl_all();");
    // A hang guard: the downloads end with a notice each.
    for (int i = 0; i < 600 && finished() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    check(finished() == 3, "three downloads finished, and only three (" + std::to_string(finished()) + ")");
    shell.exit(0);
  });
  const int code = gtk_test::run_guarded(shell, std::chrono::seconds(150));
  steps.join();
  check(code == 0, "the shell ended normally");

  std::size_t intact = 0;
  for (const auto& [name, text] : before) intact += read_all(downloads / name) == text;
  check(intact == before.size(), "every file there before is still there, byte for byte (" + std::to_string(intact) +
                                     " of " + std::to_string(before.size()) + ")");
  std::vector<std::string> got = {read_all(downloads / "w (10000).txt"), read_all(downloads / "w (10001).txt"),
                                  read_all(downloads / "w (10002).txt")};
  std::sort(got.begin(), got.end());
  check(got == std::vector<std::string>{"deux", "trois", "un"}, "every download kept, each under a name of its own");
  check(!fs::exists(fs::symlink_status(downloads / "drive-by.desktop")), "the frame's download saved nothing");
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(downloads)) {
    ++entries;
    if (!before.count(e.path().filename().string()))
      std::printf("  new entry %s: %s\n", e.path().filename().c_str(), read_all(e.path()).c_str());
  }
  for (const auto& n : notifier->shown()) std::printf("  notice %s: %s\n", n.title.c_str(), n.body.c_str());
  check(entries == before.size() + 3, "nothing else in the folder (" + std::to_string(entries) + " entries)");

  runtime.stop();
  unmanage(shell);
  fs::remove_all(dir);
  return gtk_test::finish();
}
