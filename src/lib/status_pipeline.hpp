// From the engines' statuses to what the user sees: the latest status of each
// folder kept in Host, their aggregate turned into the tray's status line,
// tooltip and icon state, notifications remembered so that each is shown once,
// a fresh `view` for the settings page, and, when the server refused the
// session, the remote-wipe check or the automatic re-sign-in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "src/lib/host.hpp"

namespace ostrel::desktop {

// Forwards the newest status of one engine until the engine drops its sender.
// `run` is the start of the engines it belongs to.
Task<void> engine_status_task(AppHandle app, WatchReceiver<FolderStatus> statuses, std::uint64_t run);

// Stores one folder's status (for the current start of the engines) and hands
// the aggregate of all folders to on_status_change.
void update_folder_status(const AppHandle& app, FolderStatus status);
// The same for a status of the start `run`; dropped when another start followed it.
void update_folder_status_of_run(const AppHandle& app, FolderStatus status, std::uint64_t run);

void on_status_change(const AppHandle& app, std::optional<FolderStatus> status);

// The tray's status line for an aggregate status (none: not configured).
std::string status_line(const std::optional<FolderStatus>& status);
// The line as the menu item shows it: at most 60 characters, then "…".
std::string cut_status_line(std::string_view line);
TrayState tray_state_for(const std::optional<FolderStatus>& status);

void notify_user(const AppHandle& app, const std::string& title, const std::string& body);
// Nothing while an erase ordered by the server is unfinished (Host::wipe_pending).
void try_auto_relogin(const AppHandle& app);

// Sets the tray's status line (the menu item's text, cut, and the tooltip)
// and logs it without a display, as on_status_change does.
void show_status_line(const AppHandle& app, const std::string& line);

// A session the server refused, met outside the engines (the account lines,
// the notices, a heartbeat): the first refusal of each session (its token)
// starts the remote-wipe check with the loaded configuration; later ones of
// the same session start nothing.
void on_refused_session(const AppHandle& app);

// While an erase ordered by the server is unfinished: starts the remote-wipe
// check again with the loaded configuration (at a start of the engines, at a
// resume, every 10 minutes). Nothing otherwise.
void retry_pending_wipe(const AppHandle& app);

inline constexpr std::string_view kWipeUnfinishedLine = "🔴 Effacement demandé par le serveur inachevé";

inline constexpr std::string_view kConflictTitle = "⚠️ Conflit Ostrel";
inline constexpr std::string_view kBlockedTitle = "🟠 Problème de synchronisation";
inline constexpr std::string_view kLoggedOutTitle = "🔴 Ostrel déconnecté";
inline constexpr std::string_view kLoggedOutBody =
    "La session a expiré ou le compte a été désactivé. Reconnectez-vous.";

}  // namespace ostrel::desktop
