// The window `web` in the GTK shell under Xvfb, against the local test server:
// it opens signed in through the hand-off page onto a server page; a
// cross-origin frame inside that granted page finds no message handler to post
// sync_now to, while the top page's own call goes through; and the
// diagnostic probe writes its title from the listing and the page's tables.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "gtk_test.hpp"
#include "linux/gtk_shell.hpp"
#include "manifest/generated_context.hpp"
#include "server/test_server.hpp"
#include "src/desktop/desktop_registry.hpp"
#include "src/desktop/mirror_view.hpp"
#include "src/desktop/web_window.hpp"
#include "src/lib/run.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables (a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

using namespace ostrel;
using namespace ostrel::desktop;
namespace fs = std::filesystem;
namespace ts = ostrel::test_server;
using gtk_test::check;
using ojson = nlohmann::ordered_json;

namespace {

// The top page: one mirror table and a frame from another origin (same
// server, other host name). When the frame says it posted, the page makes its
// own calls; when the probe has set the title, the page hands it back.
std::string top_page(std::uint16_t port) {
  return R"(<!doctype html><html><head><meta charset="utf-8"><title>fichiers</title></head><body>
<table class="mirror"></table>
<script>
window.addEventListener('message', function (e) {
  var b = window.__OSTREL__;
  b.invoke('sync_folders', { report: String(e.data) }).then(function () { return b.invoke('sync_now', {}); });
});
setInterval(function () {
  if (document.title.indexOf('diag ') === 0 && !window.sent) {
    window.sent = true;
    window.__OSTREL__.invoke('remove_exclude', { pattern: document.title });
  }
}, 50);
</script>
<iframe src="http://localhost:)" + std::to_string(port) + R"(/frame/"></iframe>
</body></html>)";
}

const char kFrame[] = R"(<!doctype html><html><body><script>
var mh = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ostrel;
var b = window.__OSTREL__;
if (mh) mh.postMessage(JSON.stringify({ kind: 'invoke', id: 1, cmd: 'sync_now', args: {} }));
parent.postMessage((mh ? 'posted' : 'no-handler') + (b ? '+bridge' : ''), '*');
</script></body></html>)";

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = gtk_test::fresh_test_dir("ostrel-gtk-web");

  ts::TestServer server(gtk_test::server_in(dir / "srv"));
  server.set_page("/files/", top_page(server.port()));
  server.set_page("/frame/", kFrame);
  if (!gtk_test::save_signed_in_config(server)) return 2;

  Runtime runtime(2, 1);
  RealClock clock(runtime.io());
  AppHandle app = make_desktop(runtime, clock);
  auto bodies = std::make_shared<CommandBodies>();
  register_host_commands(*bodies);

  // Stand-ins for the folder commands the page calls, registered before the
  // desktop's guard wraps them.
  std::mutex mu;
  int top_sync_calls = 0;
  std::string report, title;
  register_async_command(*bodies, "sync_now", [&](AppHandle a, shell::Invocation) -> Task<Result<std::string>> {
    {
      std::lock_guard lk(mu);
      ++top_sync_calls;
    }
    if (auto w = a->app().window(kWebLabel)) (void)w->eval(diag_probe_script());
    co_return std::string("null");
  });
  register_sync_command(*bodies, "sync_folders", [&](const AppHandle&, const shell::Invocation& inv) -> Result<std::string> {
    std::lock_guard lk(mu);
    report = ojson::parse(inv.raw("report")).get<std::string>();
    return std::string("[]");
  });
  register_async_command(*bodies, "mirror_list", [](AppHandle, shell::Invocation) -> Task<Result<std::string>> {
    ojson items = ojson::array();
    for (int i = 0; i < 12; ++i) items.push_back(ojson::object());
    co_return ojson{{"items", items}}.dump();
  });
  register_async_command(*bodies, "remove_exclude", [&](AppHandle a, shell::Invocation inv) -> Task<Result<std::string>> {
    {
      std::lock_guard lk(mu);
      title = ojson::parse(inv.raw("pattern")).get<std::string>();
    }
    a->app().exit(0);
    co_return std::string("null");
  });
  register_desktop_commands(*bodies);

  manifest::Context ctx;
  manifest::generated_context(ctx, manifest::Assets{});
  shell::AppOptions options;
  options.args.assign(argv, argv + argc);
  options.handlers = host_handlers(app, bodies);
  options.handlers.on_second_instance = nullptr;
  std::string opened_error = "not run";
  options.handlers.setup = [&](shell::App&) -> Status {
    spawn_detached(app, [](AppHandle a, std::string* out) -> Task<void> {
      Status s = co_await open_web_window(a, "/files/");
      *out = s ? "" : s.error().message();
    }(app, &opened_error));
    return {};
  };
  auto built = shell::GtkApp::build(std::move(ctx), std::move(options));
  if (!built) {
    std::fprintf(stderr, "cannot start the GTK shell: %s\n", built.error().full().c_str());
    return 1;
  }
  manage(**built, app);
  const int code = gtk_test::run_guarded(**built, std::chrono::seconds(90));

  check(code == 0, "the page went through to the probe (exit code " + std::to_string(code) + ")");
  check(opened_error.empty(), "the window opened signed in (" + opened_error + ")");
  check(server.handoff_codes().size() == 1, "one hand-off code was asked");
  check(report == "no-handler", "the frame found neither the message handler nor the bridge (" + report + ")");
  check(top_sync_calls == 1, "only the top page's sync_now ran (" + std::to_string(top_sync_calls) + ")");
  check(title == "diag ok:12 /files/ 1", "the probe's title (" + title + ")");

  runtime.stop();
  unmanage(**built);
  fs::remove_all(dir);
  return gtk_test::finish();
}
