// The test server's own files page in the window `web` of the GTK shell under
// Xvfb: opened signed in through the hand-off, the page lists the folder through
// mirror_list and gets its answer; the same page served from another port (a
// second server, outside the grant) gets no answer but a refusal.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "config/client_config.hpp"
#include "linux/gtk_shell.hpp"
#include "manifest/generated_context.hpp"
#include "server/test_server.hpp"
#include "src/desktop/desktop_registry.hpp"
#include "src/desktop/web_window.hpp"
#include "src/lib/run.hpp"
#include "runtime/select.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables (a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

using namespace ostrel;
using namespace ostrel::desktop;
namespace fs = std::filesystem;
namespace ts = ostrel::test_server;
using ojson = nlohmann::ordered_json;

namespace {

int failures = 0;
void check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  if (!ok) ++failures;
}

// Waits in the page until its own script has set the title, then hands it on:
// from the granted server through remove_exclude; from the other one by going
// back to the granted page with the title in the address.
std::string report_script(const std::string& granted_base) {
  return "(function(){var t=setInterval(function(){"
         "if(document.title.indexOf('Ostrel — ')!==0||document.title==='Ostrel — fichiers')return;"
         "clearInterval(t);var seen=new URLSearchParams(location.search).get('seen');"
         "if(location.origin==='" + granted_base + "'){"
         "if(seen!==null)window.__OSTREL__.invoke('remove_exclude',{pattern:seen+' | '+document.title});}"
         "else{location.href='" + granted_base + "/files/?seen='+encodeURIComponent(document.title);}"
         "},50);})();";
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = fs::temp_directory_path() / ("ostrel-gtk-pages-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "client");
  ::setenv("OSTREL_CLIENT_DIR", (dir / "client").c_str(), 1);

  ts::ServerOptions so;
  so.data_dir = (dir / "srv").string();
  so.users = {{"alice", "secret"}};
  ts::TestServer server(so);
  ts::ServerOptions other_options;
  other_options.data_dir = (dir / "other").string();
  other_options.users = {{"alice", "secret"}};
  ts::TestServer other(other_options);
  std::string device;
  auto token = server.sign_in("alice", "poste-test", &device);
  ClientConfig config;
  config.server = server.base_url();
  config.login = "alice";
  config.token = token ? *token : "";
  config.device_id = device;
  config.instance_id = server.instance_id();
  config.device_name = "poste-test";
  if (!save_config(config)) return 2;

  Runtime runtime(2, 1);
  RealClock clock(runtime.io());
  AppHandle app = make_desktop(runtime, clock);
  auto bodies = std::make_shared<CommandBodies>();
  register_host_commands(*bodies);

  // A stand-in for the folder listing, and the report's way back, registered
  // before the desktop's guard wraps them.
  std::mutex mu;
  int listings = 0;
  std::string report;
  register_async_command(*bodies, "mirror_list", [&](AppHandle, shell::Invocation) -> Task<Result<std::string>> {
    {
      std::lock_guard lk(mu);
      ++listings;
    }
    ojson items = ojson::array();
    for (const char* name : {"Bienvenue.txt", "Documents", "photo.jpg"}) {
      items.push_back(ojson{{"name", name}, {"path", name}, {"is_dir", std::string(name) == "Documents"},
                            {"status", "synced"}});
    }
    co_return ojson{{"items", items}}.dump();
  });
  register_async_command(*bodies, "remove_exclude", [&](AppHandle a, shell::Invocation inv) -> Task<Result<std::string>> {
    {
      std::lock_guard lk(mu);
      report = ojson::parse(inv.raw("pattern")).get<std::string>();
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
  const std::string granted = server.base_url();
  const std::string elsewhere = other.base_url() + "/files/";
  options.handlers.setup = [&](shell::App&) -> Status {
    auto listed = [&] {
      std::lock_guard lk(mu);
      return listings > 0;
    };
    spawn_detached(app, [](AppHandle a, std::string* out, std::string granted, std::string elsewhere,
                           std::function<bool()> listed) -> Task<void> {
      Status s = co_await open_web_window(a, "/files/");
      *out = s ? "" : s.error().message();
      auto w = a->app().window(kWebLabel);
      if (!w) co_return;
      // The granted page first, then the same page from the other server.
      for (int i = 0; i < 400 && !listed(); ++i) co_await sleep_for(*a->clock, std::chrono::milliseconds(50));
      (void)w->eval("location.href = '" + elsewhere + "';");
      for (int i = 0; i < 400 && w->url().rfind(elsewhere, 0) != 0; ++i) co_await sleep_for(*a->clock, std::chrono::milliseconds(50));
      (void)w->eval(report_script(granted));
      for (int i = 0; i < 400 && w->url().find("seen=") == std::string::npos; ++i) co_await sleep_for(*a->clock, std::chrono::milliseconds(50));
      (void)w->eval(report_script(granted));
    }(app, &opened_error, granted, elsewhere, listed));
    return {};
  };
  auto built = shell::GtkApp::build(std::move(ctx), std::move(options));
  if (!built) {
    std::fprintf(stderr, "cannot start the GTK shell: %s\n", built.error().full().c_str());
    return 1;
  }
  manage(**built, app);
  std::condition_variable cv;
  bool done = false;
  std::thread guard([&] {  // a hang guard, not a timing check
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(90), [&] { return done; })) (*built)->exit(3);
  });
  const int code = (*built)->run();
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  guard.join();

  check(code == 0, "the pages reported back (exit code " + std::to_string(code) + ")");
  check(opened_error.empty(), "the window opened signed in through the hand-off (" + opened_error + ")");
  check(server.handoff_codes().size() == 1, "one hand-off code was asked");
  check(listings == 2, "mirror_list answered the granted server's page only, once per visit (" +
                           std::to_string(listings) + ")");
  const std::string refused = "Ostrel — refusé: Command mirror_list not allowed by ACL";
  check(report == refused + " | Ostrel — 3 élément(s)",
        "the other port's page was refused and the granted page listed the folder (" + report + ")");
  runtime.stop();
  unmanage(**built);
  fs::remove_all(dir);
  std::printf("%d failed\n", failures);
  return failures == 0 ? 0 : 1;
}
