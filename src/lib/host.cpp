/*
 * Builds the application handle and ties it to a shell through a process-wide map guarded by one
 * mutex. The handle is made first, with no shell; manage gives it one and makes it findable by
 * that shell's address until unmanage erases the entry. Looking a shell up outside that span
 * throws.
 */
#include "src/lib/host.hpp"

#include <mutex>
#include <stdexcept>

#include "support/log.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables inlined here
// (operator new and delete of the frame are a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::desktop {

namespace {
std::mutex registry_mu;
std::map<shell::App*, AppHandle>& registry() {
  static std::map<shell::App*, AppHandle> r;
  return r;
}
}  // namespace

shell::App& Desktop::app() const {
  if (!shell) throw std::logic_error("state() called before manage() for ostrel_desktop_lib::Host");
  return *shell;
}

AppHandle make_desktop(Runtime& runtime, const Clock& clock) {
  auto d = std::make_shared<Desktop>();
  d->runtime = &runtime;
  d->clock = &clock;
  d->engines = EngineOps::library(runtime.blocking());
  d->services = Services::defaults();
  return d;
}

void manage(shell::App& app, AppHandle handle) {
  // Set before the entry exists, so a handle found through desktop_of already has its shell.
  handle->shell = &app;
  std::lock_guard lk(registry_mu);
  registry()[&app] = std::move(handle);
}

void unmanage(shell::App& app) {
  // Declared before the lock, so destroyed after it: if this is the last handle, Desktop is torn
  // down with registry_mu already released.
  AppHandle dropped;
  std::lock_guard lk(registry_mu);
  auto it = registry().find(&app);
  if (it == registry().end()) return;
  dropped = std::move(it->second);
  registry().erase(it);
}

AppHandle desktop_of(shell::App& app) {
  std::lock_guard lk(registry_mu);
  auto it = registry().find(&app);
  if (it == registry().end()) throw std::logic_error("state() called before manage() for ostrel_desktop_lib::Host");
  return it->second;
}

// The temporary handle dies on return; the reference stays valid because the map keeps its own
// copy until unmanage.
Host& host_state(shell::App& app) { return desktop_of(app)->host; }

void show_main_window(const AppHandle& app) {
  auto w = app->app().window("main");
  if (!w) return;
  (void)w->show();
  (void)w->unminimize();
  (void)w->set_focus();
}

void spawn_detached(const AppHandle& app, Task<void> task) { (void)ostrel::spawn(app->runtime->io(), std::move(task)); }

}  // namespace ostrel::desktop
