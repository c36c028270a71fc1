/*
 * Opens the mirror page in the web window for a command, a delayed start or a later launch, all
 * going through open_mirror_window. The command hands the outcome back to its caller, while the
 * two launch tasks drop it.
 */
#include "src/desktop/mirror_view.hpp"

#include <cstdlib>

#include "runtime/select.hpp"
#include "src/desktop/web_window.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables (a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::desktop {

namespace {

Task<Result<std::string>> open_mirror_command(AppHandle app, shell::Invocation) {
  Status opened = co_await open_mirror_window(app);
  if (!opened) co_return std::move(opened).error();
  co_return std::string("null");
}

}  // namespace

// With three items listed and one table drawn, the title reads "diag ok:3 /files/ 1", as pathname
// leaves out the query. Without window.__OSTREL__ the outcome stays "no-internals".
std::string diag_probe_script() {
  return "(async function(){var o='no-internals';var b=window.__OSTREL__;"
         "if(b){try{var r=await b.invoke('mirror_list',{path:''});o='ok:'+r.items.length;}"
         "catch(e){o='err:'+String(e);}}"
         "document.title='diag '+o+' '+location.pathname+' '+"
         "document.querySelectorAll('table.mirror').length;})();";
}

Task<Status> open_mirror_window(AppHandle app) {
  go_to_page(app, kMirrorPage);
  Status opened = co_await open_web_window(app, kMirrorPage);
  // Started even when the opening failed, and detached so that the caller does not wait for the
  // probe's delay.
  if (std::getenv("OSTREL_DIAG") != nullptr) spawn_detached(app, diag_probe_task(app));
  co_return opened;
}

Task<void> startup_mirror_task(AppHandle app) {
  co_await sleep_for(*app->clock, std::chrono::seconds(3));
  (void)co_await open_mirror_window(app);
}

Task<void> mirror_launch_task(AppHandle app) { (void)co_await open_mirror_window(app); }

Task<void> diag_probe_task(AppHandle app) {
  co_await sleep_for(*app->clock, std::chrono::seconds(8));
  // Looked up only after the sleep: a window closed meanwhile is skipped.
  if (auto w = app->app().window(kWebLabel)) (void)w->eval(diag_probe_script());
}

void register_mirror_view_commands(CommandBodies& bodies) {
  register_async_command(bodies, "open_mirror", open_mirror_command);
}

}  // namespace ostrel::desktop
