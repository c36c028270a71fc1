// Smoke test of the GTK shell, run under Xvfb: the settings window loads an
// application page, the page's invoke reaches a native handler and the reply
// comes back, refused commands reject with their exact text, an event reaches
// the page's listener, the page's security policy forbids eval, and a
// download in a remote window goes where the window's hook says.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>
#include <set>

#include "linux/gtk_shell.hpp"
#include "manifest/generated_context.hpp"

using namespace ostrel;
using json = nlohmann::ordered_json;

namespace {

// The page's script sits in a second embedded file, so loading the page also exercises fetching
// one asset from another.
const char kIndex[] =
    "<!doctype html><html lang=\"fr\"><head><meta charset=\"utf-8\"><title>smoke</title>"
    "<script src=\"smoke.js\"></script></head><body>smoke</body></html>";

// Each step has its own try, so one failed call still leaves the others reported in `out`. The
// listener must be registered before `default_device` is invoked, because that command's handler
// emits the event; in the other order it could pass unheard. The report travels back as the
// argument of `home_dir`, sent by the listener, or by the final catch as `fatal` when something
// unexpected throws, so the loop need not wait for the guard.
const char kScript[] = R"JS(
(async function () {
  const out = { bridge: typeof window.__OSTREL__ };
  try { out.reply = await window.__OSTREL__.invoke('get_view', { probe: 42, text: 'é' }); }
  catch (e) { out.replyError = String(e); }
  try { await window.__OSTREL__.invoke('set_folder', {}); out.refused = 'resolved'; }
  catch (e) { out.refused = e; }
  try { await window.__OSTREL__.invoke('plugin:window|set_title', { title: 'x' }); out.refusedShell = 'resolved'; }
  catch (e) { out.refusedShell = e; }
  try { out.title = await window.__OSTREL__.invoke('plugin:window|title', {}); }
  catch (e) { out.title = 'error: ' + e; }
  try { eval('1'); out.evalAllowed = true; } catch (e) { out.evalAllowed = false; }
  await window.__OSTREL__.listen('smoke-event', function (payload) {
    out.event = payload;
    window.__OSTREL__.invoke('home_dir', { result: out });
  });
  await window.__OSTREL__.invoke('default_device', {});
})().catch(function (e) { window.__OSTREL__.invoke('home_dir', { result: { fatal: String(e) } }); });
)JS";

int failures = 0;
int passes = 0;

// A failed check is counted and the run goes on; the total decides the exit status at the end of
// main.
void check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  (ok ? passes : failures)++;
}

}  // namespace

int main(int argc, char** argv) {
  // `sizeof` counts the literal's closing NUL, which is not part of the page, hence the `- 1`. The
  // count passed to `from_embedded` below must follow the number of entries here.
  static const EmbeddedFile files[] = {
      {"index.html", reinterpret_cast<const unsigned char*>(kIndex), sizeof kIndex - 1, ""},
      {"smoke.js", reinterpret_cast<const unsigned char*>(kScript), sizeof kScript - 1, ""}};
  manifest::Context ctx;
  manifest::generated_context(ctx, manifest::Assets::from_embedded(files, 2));

  // The handlers write to these locals by reference, and main reads them after the loop has ended.
  std::set<std::string> dispatched;
  json result;
  // The handlers are written before the app exists, so they capture this pointer by reference; it
  // is filled in after the build and before `run()`.
  shell::GtkApp* app_ptr = nullptr;
  // The loop ends once the page reported and the download of the second window finished.
  bool page_done = false, download_done = false;
  // The report and the download finish in either order. Both call this, and whichever comes second
  // ends the loop with code 0.
  auto maybe_exit = [&] {
    if (page_done && download_done) app_ptr->exit(0);
  };
  // mkdtemp replaces the X's in place, so the template has to be a writable array.
  char dl_template[] = "/tmp/ostrel-gtk-smoke-XXXXXX";
  const std::string dl_dir = mkdtemp(dl_template);
  std::string proposed, downloaded_to;
  bool download_ok = false;

  shell::AppOptions options;
  options.args.assign(argv, argv + argc);
  // Names are recorded before any is compared, so a refused command that slipped through to this
  // handler would show up in `dispatched` even though it is not answered here.
  options.handlers.invoke_handler = [&](shell::Invocation inv) {
    dispatched.insert(inv.command());
    if (inv.command() == "get_view") {
      json reply = json::object();
      // The arguments are sent back whole: `{probe: 42, text: 'é'}` returns under `echo`, which
      // checks both directions and the non-ASCII text.
      reply["echo"] = json::parse(inv.args_json());
      reply["window"] = inv.window_label();
      reply["local"] = inv.origin().local;
      inv.resolve(reply.dump());
      return true;
    }
    if (inv.command() == "default_device") {
      (void)app_ptr->emit("smoke-event", R"({"n":1})");
      inv.resolve_text("poste");
      return true;
    }
    // The page's last call. It is answered before `maybe_exit`, which may end the loop.
    if (inv.command() == "home_dir") {
      result = json::parse(inv.raw("result"));
      inv.resolve_null();
      page_done = true;
      maybe_exit();
      return true;
    }
    return false;
  };
  // Menus and the tray are built as the host's setup does, items changed from another thread.
  bool setup_ok = false;
  // Any step that fails returns its error at once, so `setup_ok` stays false unless everything
  // down to the last line succeeded.
  options.handlers.setup = [&](shell::App& app) -> Status {
    using namespace shell;
    auto quit = MenuItem::create("app:quit", "Quitter Ostrel", true, "CmdOrCtrl+Q");
    auto menu = Menu::make(
        {MenuEntry::sub("Ostrel", Menu::make({MenuEntry::about_item("À propos d'Ostrel", {"Ostrel", "0.1.25", "Kestrun"}),
                                              MenuEntry::separator(),
                                              MenuEntry::predefined_item(Predefined::Services, "Services"),
                                              MenuEntry::separator(), MenuEntry::of(quit)})),
         MenuEntry::sub("Édition", Menu::make({MenuEntry::predefined_item(Predefined::Copy, "Copier")}))});
    if (Status s = app.set_app_menu(menu); !s) return s;
    // Four bytes per pixel: 40 × 40 × 4 = 6400 bytes, which must agree with the width and height
    // that follow.
    Image account{std::vector<std::uint8_t>(40 * 40 * 4, 200), 40, 40};
    auto status = MenuItem::create("status", "⚪ Démarrage…", false);
    TrayOptions tray;
    tray.id = "main";
    tray.icon = Image{std::vector<std::uint8_t>(44 * 44 * 4, 255), 44, 44};
    tray.tooltip = "Ostrel";
    tray.menu = Menu::make({MenuEntry::of(MenuItem::create("web", "Ostrel", true, std::nullopt, account)),
                            MenuEntry::separator(), MenuEntry::of(status)});
    auto made = app.create_tray(tray);
    if (!made) return std::move(made).error();
    // The join holds setup until both changes return, so neither call may wait for the thread that
    // setup runs on.
    std::thread([status, &app] {
      status->set_text("🟢 À jour");
      (void)app.tray_by_id("main")->set_tooltip("Ostrel — 🟢 À jour");
    }).join();
    // A remote window whose page starts a download: the window's hook picks the file.
    WindowOptions web;
    web.label = "web";
    web.external = true;
    // The link's data decodes to `hello world`, and its `download` attribute supplies the name
    // proposed to the hook. No server is needed.
    web.url = "data:text/html,<a id=a href='data:application/octet-stream,hello%20world' download='rapport.pdf'>x</a>";
    // The click waits for DOMContentLoaded because the link does not exist yet when the script is
    // injected.
    web.init_scripts = {"document.addEventListener('DOMContentLoaded',function(){document.getElementById('a').click();});"};
    // Called first with the proposed destination, which it overwrites, and later with the outcome.
    // The new name differs from `rapport.pdf`, so a file saved under the proposed name cannot pass
    // the check.
    web.on_download = [&](DownloadEvent& e) {
      if (e.kind == DownloadEvent::Kind::Requested) {
        proposed = e.destination;
        e.destination = dl_dir + "/rapport (2).pdf";
      } else {
        download_ok = e.success;
        downloaded_to = e.destination;
        download_done = true;
        maybe_exit();
      }
      return true;
    };
    auto made_web = app.create_window(web);
    if (!made_web) return std::move(made_web).error();
    setup_ok = true;
    return {};
  };
  // Closing a window only hides it; the window itself stays.
  options.handlers.on_window_event = [](shell::App& app, shell::WindowEvent& e) {
    if (e.kind == shell::WindowEvent::Kind::CloseRequested) {
      e.prevent_close();
      if (auto w = app.window(e.label)) (void)w->hide();
    }
  };

  auto built = shell::GtkApp::build(std::move(ctx), std::move(options));
  if (!built) {
    std::fprintf(stderr, "cannot start the GTK shell: %s\n", built.error().full().c_str());
    return 1;
  }
  // `built` keeps ownership; this pointer is valid as long as `built` is in scope, which covers
  // the checks made after the loop.
  app_ptr = built.value().get();
  // A hang guard, not a timing check: give up if the page never reports.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // The predicate covers spurious wakeups and the case where `done` is set before the wait begins.
  // On a timeout the loop ends with code 3, which fails the first check.
  std::thread guard([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(90), [&] { return done; })) {
      std::fprintf(stderr, "the page did not report\n");
      app_ptr->exit(3);
    }
  });
  const int code = built.value()->run();
  {
    // `done` changes under the mutex so the guard cannot test it, miss the notification and then
    // sleep for the full 90 seconds.
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  guard.join();
  check(code == 0, "the page reported back (loop exit code " + std::to_string(code) + ")");
  std::printf("page result: %s\n", result.dump().c_str());
  check(setup_ok, "setup built the application menu and the tray");
  // Without a report `result` is still null, and `value()` throws on anything but an object, so
  // these checks run only after a normal end.
  if (code == 0) {
    check(result.value("bridge", "") == "object", "the global script interface is installed");
    // `contains` comes first because `[]` on a mutable object would insert a missing key.
    check(result.contains("reply") && result["reply"]["echo"]["probe"] == 42 && result["reply"]["echo"]["text"] == "é",
          "invoke reached the native handler with its arguments and the reply came back");
    check(result.contains("reply") && result["reply"]["window"] == "main" && result["reply"]["local"] == true,
          "the call came from the window main with local content");
    check(result.value("refused", "") == "Command set_folder not allowed by ACL", "set_folder is refused");
    check(result.value("refusedShell", "") == "Command plugin:window|set_title not allowed by ACL",
          "setting the window title is refused");
    check(result.value("title", "") == "Réglages — Ostrel", "reading the window title is granted");
    // The default is true, so a report without this field fails the check.
    check(result.value("evalAllowed", true) == false, "the content security policy applies (no eval)");
    check(result.contains("event") && result["event"] == json::parse(R"({"n":1})"), "the event reached the page");
    // The rejection the page saw is not enough: this shows that the native side never received the
    // command either.
    check(!dispatched.count("set_folder") && !dispatched.count("plugin:window|set_title"),
          "no handler ran for a refused command");
  }
  {
    // The file is read back from disk, so the hook's own account of the download is not taken as
    // proof. This has to come before the directory is removed.
    std::ifstream in(dl_dir + "/rapport (2).pdf");
    const std::string content{std::istreambuf_iterator<char>(in), {}};
    check(proposed == "rapport.pdf" && download_ok && downloaded_to == dl_dir + "/rapport (2).pdf" &&
              content == "hello world",
          "the download hook chose where the file went (" + proposed + " -> " + downloaded_to + ")");
  }
  std::filesystem::remove_all(dl_dir);
  {
    // The loop has ended: calls from another thread that need the UI thread fail
    // instead of waiting for it (a thread left hanging past the limit fails the check).
    auto returned = std::make_shared<std::promise<std::vector<bool>>>();
    auto fut = returned->get_future();
    std::thread([returned, app_ptr] {
      std::vector<bool> failed;
      // Each entry is true when the call failed, so three refusals give `{true, true, true}`.
      failed.push_back(!app_ptr->set_app_menu(shell::Menu::make({})).ok());
      shell::TrayOptions tray;
      tray.id = "late";
      failed.push_back(!app_ptr->create_tray(tray).ok());
      shell::WindowOptions late;
      late.label = "late";
      failed.push_back(!app_ptr->create_window(late).ok());
      returned->set_value(failed);
    }).detach();
    const bool in_time = fut.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    check(in_time, "after the loop, set_app_menu, create_tray and create_window return");
    // `get()` would block on a thread that is still hanging, so it is called only once the result
    // is ready.
    if (in_time) {
      check(fut.get() == std::vector<bool>{true, true, true}, "after the loop, they fail");
      check(app_ptr->window("late") == nullptr, "after the loop, no window was created");
    }
  }
  std::printf("%d passed, %d failed\n", passes, failures);
  return failures == 0 ? 0 : 1;
}
