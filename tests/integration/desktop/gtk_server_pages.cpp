// The test server's own files page in the window `web` of the GTK shell under
// Xvfb: opened signed in through the hand-off, the page lists the folder through
// mirror_list and gets its answer; the same page served from another port (a
// second server, outside the grant) is never shown in the window but handed to
// the system browser, and the granted page stays.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "gtk_test.hpp"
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
using gtk_test::check;
using ojson = nlohmann::ordered_json;

namespace {

// Waits in the page until its own script has listed the folder, then hands
// the title on through remove_exclude.
const char* const kReportScript =
    "(function(){var t=setInterval(function(){"
    "if(document.title.indexOf('Ostrel — ')!==0||document.title==='Ostrel — fichiers')return;"
    "clearInterval(t);window.__OSTREL__.invoke('remove_exclude',{pattern:location.origin+' | '+document.title});"
    "},50);})();";


}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = gtk_test::fresh_test_dir("ostrel-gtk-pages");

  ts::TestServer server(gtk_test::server_in(dir / "srv"));
  ts::TestServer other(gtk_test::server_in(dir / "other"));
  if (!gtk_test::save_signed_in_config(server)) return 2;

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
  auto opener = std::make_shared<shell::MemoryOpener>();
  shell::AppOptions options;
  options.args.assign(argv, argv + argc);
  options.plugins.opener = opener;
  options.handlers = host_handlers(app, bodies);
  options.handlers.on_second_instance = nullptr;
  std::string opened_error = "not run";
  const std::string granted = server.base_url();
  const std::string elsewhere = other.base_url() + "/files/";
  std::string stayed_on;
  options.handlers.setup = [&](shell::App&) -> Status {
    auto listed = [&] {
      std::lock_guard lk(mu);
      return listings > 0;
    };
    auto diverted = [opener, elsewhere] { return gtk_test::count_urls(*opener, elsewhere) > 0; };
    spawn_detached(app, [](AppHandle a, std::string* out, std::string elsewhere,
                           std::function<bool()> listed, std::function<bool()> diverted,
                           std::string* stayed) -> Task<void> {
      Status s = co_await open_web_window(a, "/files/");
      *out = s ? "" : s.error().message();
      auto w = a->app().window(kWebLabel);
      if (!w) co_return;
      // The granted page first, then the same page from the other server,
      // which must go to the system browser and leave the window as it was.
      for (int i = 0; i < 400 && !listed(); ++i) co_await sleep_for(*a->clock, std::chrono::milliseconds(50));
      (void)w->load_page(elsewhere);
      for (int i = 0; i < 400 && !diverted(); ++i) co_await sleep_for(*a->clock, std::chrono::milliseconds(50));
      co_await sleep_for(*a->clock, std::chrono::milliseconds(300));
      *stayed = w->url();
      (void)w->eval(kReportScript);
    }(app, &opened_error, elsewhere, listed, diverted, &stayed_on));
    return {};
  };
  auto built = shell::GtkApp::build(std::move(ctx), std::move(options));
  if (!built) {
    std::fprintf(stderr, "cannot start the GTK shell: %s\n", built.error().full().c_str());
    return 1;
  }
  manage(**built, app);
  const int code = gtk_test::run_guarded(**built, std::chrono::seconds(90));

  check(code == 0, "the pages reported back (exit code " + std::to_string(code) + ")");
  check(opened_error.empty(), "the window opened signed in through the hand-off (" + opened_error + ")");
  check(server.handoff_codes().size() == 1, "one hand-off code was asked");
  check(listings == 1, "mirror_list answered the granted server's page once (" + std::to_string(listings) + ")");
  check(gtk_test::count_urls(*opener, elsewhere) == 1, "the other port's page went to the system browser");
  check(stayed_on.rfind(granted + "/files/", 0) == 0, "the window stayed on the granted page (" + stayed_on + ")");
  check(report == granted + " | Ostrel — 3 élément(s)", "the granted page listed the folder (" + report + ")");
  runtime.stop();
  unmanage(**built);
  fs::remove_all(dir);
  return gtk_test::finish();
}
