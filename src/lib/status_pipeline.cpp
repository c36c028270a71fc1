/*
 * Turns the folder statuses reported by the engines into what the user sees: the tray's line and
 * state, notifications and the emitted view. A status is stored by folder under one lock, the
 * whole set is aggregated, and on_status_change carries the aggregate to the tray, the
 * notification memory, last_status and the snapshot, in that order. A status that needs a sign-in
 * then leads to the wipe check or to try_auto_relogin, which starts a background sign-in or shows
 * the main window.
 */
#include "src/lib/status_pipeline.hpp"

#include <fmt/format.h>

#include <vector>

#include "config/client_config.hpp"
#include "src/lib/view.hpp"
#include "support/log.hpp"
#include "text/unicode.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables inlined here
// (operator new and delete of the frame are a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::desktop {

// Ends once changed() gives false. The run number travels with each status, so that one from an
// engine run since replaced is dropped when it would be stored.
Task<void> engine_status_task(AppHandle app, WatchReceiver<FolderStatus> statuses, std::uint64_t run) {
  while (co_await statuses.changed()) {
    FolderStatus copy = statuses.borrow_and_update();
    update_folder_status_of_run(app, std::move(copy), run);
  }
}

namespace {

void store_and_aggregate(const AppHandle& app, FolderStatus status, std::optional<std::uint64_t> run) {
  std::vector<FolderStatus> all;
  {
    auto lk = app->host.folder_status.lock();
    // Checked under the lock that also covers the write, so no other run can take over in between.
    // Without a run number the status is always stored.
    if (run && *run != lk->run) return;
    // Copied first, because the next line moves the status away.
    std::string key = status.folder;
    lk->by_folder[key] = std::move(status);
    all.reserve(lk->by_folder.size());
    for (const auto& [id, st] : lk->by_folder) all.push_back(st);
  }
  // Works on the copies with the lock released, so the slow steps that follow (notifications,
  // view) do not hold up other reports.
  FolderStatus agg = aggregate_status(all);
  on_status_change(app, std::move(agg));
}

}  // namespace

void update_folder_status(const AppHandle& app, FolderStatus status) {
  store_and_aggregate(app, std::move(status), std::nullopt);
}

void update_folder_status_of_run(const AppHandle& app, FolderStatus status, std::uint64_t run) {
  store_and_aggregate(app, std::move(status), run);
}

// A needed sign-in wins over whatever the state says; no status at all reads as not configured.
std::string status_line(const std::optional<FolderStatus>& status) {
  if (!status) return "⚪ Non configuré";
  if (status->needs_login) return "🔴 Reconnexion nécessaire";
  switch (status->state) {
    case SyncState::up_to_date:
      return "🟢 À jour";
    case SyncState::syncing:
      return "🔵 Synchronisation…";
    case SyncState::blocked:
      return "🟠 " + status->last_error.value_or("Problème de synchro");
    case SyncState::paused:
      return "⏸ En pause";
    case SyncState::sleeping:
    case SyncState::stopped:
      return "⏹ Arrêté";
  }
  return "⏹ Arrêté";
}

std::string cut_status_line(std::string_view line) {
  std::size_t pos = 0, count = 0;
  while (pos < line.size()) {
    // Counts code points, not bytes, so a character is never split. A line of exactly 60 ends the
    // loop and stays whole; one of 61 keeps its first 60 plus the ellipsis.
    if (count == 60) return std::string(line.substr(0, pos)) + "…";
    (void)next_code_point(line, pos);
    ++count;
  }
  return std::string(line);
}

TrayState tray_state_for(const std::optional<FolderStatus>& status) {
  if (!status) return TrayState::Neutral;
  if (status->needs_login) return TrayState::ReloginNeeded;
  switch (status->state) {
    case SyncState::up_to_date:
      return TrayState::UpToDate;
    case SyncState::syncing:
      return TrayState::Syncing;
    case SyncState::paused:
      return TrayState::Paused;
    case SyncState::blocked:
      return TrayState::Problem;
    case SyncState::sleeping:
    case SyncState::stopped:
      return TrayState::Neutral;
  }
  return TrayState::Neutral;
}

void notify_user(const AppHandle& app, const std::string& title, const std::string& body) {
  // Loaded at each call, so a changed preference applies from the next notification on.
  AppPrefs prefs = app->services.load_app_prefs();
  if (!prefs.notifications) return;
  Status shown = app->app().notifier().notify(title, body);
  if (!shown) log::warn(kLogTarget, "notification impossible : {}", shown.error().message());
}

void show_status_line(const AppHandle& app, const std::string& line) {
  if (app->log_status_line) {
    auto last = app->logged_status_line.lock();
    if (*last != line) {
      *last = line;
      log::info(kLogTarget, "{}", line);
    }
  }
  {
    auto item = app->host.status_item.lock();
    // The item is empty until setup_app has set it. Only the menu text is cut; the tooltip and the
    // log get the full line.
    if (*item) (*item)->set_text(cut_status_line(line));
  }
  if (auto tray = app->app().tray_by_id("main")) (void)tray->set_tooltip(fmt::format("Ostrel — {}", line));
}

void on_status_change(const AppHandle& app, std::optional<FolderStatus> status) {
  Host& host = app->host;
  // A pending wipe replaces the text only; the tray state below still follows the status.
  show_status_line(app, host.wipe_pending.load() ? std::string(kWipeUnfinishedLine) : status_line(status));

  const TrayState tray_state = tray_state_for(status);
  host.tray_state.set(tray_state);
  if (tray_state == TrayState::Syncing) {
    auto since = host.syncing_since.lock();
    // Set only when empty, so successive syncing statuses keep the time of the first.
    if (!*since) *since = app->clock->now();
  }

  if (status) {
    auto memory = host.notified.lock();
    std::vector<const RecentEvent*> conflicts;
    for (const auto& e : status->recent) {
      // Strictly newer: with 100 remembered, events at 100, 105 and 110 give two notifications,
      // and 110 is remembered afterwards.
      if (e.kind == "conflict" && e.ts > memory->last_conflict_at) conflicts.push_back(&e);
    }
    if (!conflicts.empty()) {
      std::int64_t newest = memory->last_conflict_at;
      for (const RecentEvent* e : conflicts) {
        notify_user(app, std::string(kConflictTitle),
                    fmt::format("Fichier modifié des deux côtés. Votre version est gardée sous « {} ».", e->path));
        newest = std::max(newest, e->ts);
      }
      memory->last_conflict_at = newest;
    }
    if (status->state == SyncState::blocked && status->last_error) {
      // The same error notifies once: blocked, syncing, blocked again stays silent, while an
      // up-to-date status in between forgets it and the next block notifies.
      if (memory->last_error != status->last_error) notify_user(app, std::string(kBlockedTitle), *status->last_error);
      memory->last_error = status->last_error;
    } else if (status->state != SyncState::syncing && status->state != SyncState::blocked) {
      // A pass in progress between two blocked passes does not make the same
      // error new again.
      memory->last_error.reset();
    }
    // Notifies only on the change to needing a sign-in, not on each status that repeats it.
    if (status->needs_login && !memory->needs_login)
      notify_user(app, std::string(kLoggedOutTitle), std::string(kLoggedOutBody));
    memory->needs_login = status->needs_login;
  }

  // Read now, since the next line moves the status away.
  const bool needs_login = status && status->needs_login;
  host.last_status.set(std::move(status));

  (void)emit_view(app, build_snapshot(app));

  if (needs_login) {
    auto config = load_config();
    if (config) {
      // With a configuration the sign-in is left to the wipe check, whose default calls
      // try_auto_relogin; without one it is tried directly.
      spawn_detached(app, app->services.remote_wipe_check(app, std::move(config).value()));
    } else {
      try_auto_relogin(app);
    }
  }
}

void on_refused_session(const AppHandle& app) {
  auto config = load_config();
  if (!config) return;
  {
    auto last = app->host.refused_token.lock();
    // One check per refused token: further refusals of the same token stop here until the
    // configuration holds another.
    if (*last == config->token) return;
    *last = config->token;
  }
  spawn_detached(app, app->services.remote_wipe_check(app, std::move(config).value()));
}

void retry_pending_wipe(const AppHandle& app) {
  if (!app->host.wipe_pending.load()) return;
  auto config = load_config();
  if (!config) return;
  spawn_detached(app, app->services.remote_wipe_check(app, std::move(config).value()));
}

void try_auto_relogin(const AppHandle& app) {
  // Signed in again, the engines would fetch anew what the erase removes.
  if (app->host.wipe_pending.load()) return;
  Prefs prefs = app->services.load_login_prefs();
  std::optional<std::string> password;
  if (prefs.remember) password = app->services.load_saved_password(prefs.server, prefs.login);

  bool allowed = false;
  {
    auto last = app->host.last_relogin_at.lock();
    const MonoTime now = app->clock->now();
    // At most one attempt per 300 seconds: after one at 1000 s, a call at 1299 s is turned down
    // and one at 1300 s passes. The time is noted under the same lock, so two simultaneous calls
    // cannot both pass.
    allowed = !*last || (now >= **last && now - **last >= std::chrono::seconds(300));
    if (allowed) *last = now;
  }
  if (password && allowed) {
    spawn_detached(app, app->services.auto_relogin(app, prefs.server, prefs.login, prefs.device, std::move(*password)));
    return;
  }
  password.reset();
  // Reached without a saved password, with remembering off, or too soon after the last attempt:
  // the user has to sign in by hand.
  show_main_window(app);
}

}  // namespace ostrel::desktop
