// The periodic update check.
#include "runtime/select.hpp"
#include "src/lib/status_pipeline.hpp"
#include "src/updates/updates.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables (a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::desktop {

namespace {

constexpr Duration kFirstPassAfter = std::chrono::seconds(60);
constexpr Duration kPassEvery = std::chrono::seconds(3600);

// One pass; silent unless a release is found.
Task<void> watcher_pass(const AppHandle& app, const FindUpdate& find) {
  // Read again on each pass: switching the preference off skips the check but keeps the loop
  // running, and switching it on counts from the next pass.
  if (!app->services.load_app_prefs().auto_update) co_return;
  {
    // The inner block releases the lock before the check suspends at co_await. A busy phase or a
    // ready installer is left untouched.
    auto store = update_store().lock();
    if (is_busy_phase(store->state.phase) || store->state.phase == "ready") co_return;
  }
  auto found = co_await find(app);
  if (!found || !*found) co_return;
  const updates::Release& release = **found;
  bool new_to_user;
  {
    auto store = update_store().lock();
    // Compared before it is overwritten: with 1.5.0 already announced, finding it again refreshes
    // the pending release and the state without a second notification.
    new_to_user = store->announced_version != release.version;
    store->announced_version = release.version;
    store->pending_update = release;
  }
  publish_update_state(app, [&](UpdateState& s) { s = whole_state("available", release.version, release.notes); });
  if (new_to_user) {
    notify_user(app, "Mise à jour d'Ostrel disponible",
                "La version " + release.version + " est prête à être téléchargée : ouvrez Ostrel pour l'installer.");
  }
}

}  // namespace

Task<void> update_watcher(AppHandle app) { co_await update_watcher_with(app, find_update); }

// `find` is taken by value so that it lives in this coroutine's frame while watcher_pass, which
// holds it by reference, is suspended.
Task<void> update_watcher_with(AppHandle app, FindUpdate find) {
  const Clock& clock = *app->clock;
  co_await sleep_for(clock, kFirstPassAfter);
  for (;;) {
    co_await watcher_pass(app, find);
    co_await sleep_for(clock, kPassEvery);
  }
}

void spawn_update_watcher(AppHandle app) { spawn_detached(app, update_watcher(app)); }

}  // namespace ostrel::desktop
