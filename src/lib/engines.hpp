// Starting and stopping the sync engines, one per synced folder of client.json,
// and handing messages to them.
//
// start_engines always stops what runs first, then starts from the
// configuration on disk; with nothing to run it only reports the status
// (nothing configured, or the paused state with one heartbeat, sent after the
// lock is released and given at most 3 s). Whole runs of start_engines and
// stop_engines are serialised by one asynchronous lock, so a start waits for
// the one in progress, and a stop first makes any start in progress drop its
// heartbeat, so that neither ever waits on a start's network call. Statuses of engines of an earlier start that arrive after a
// new start are dropped.
#pragma once

#include <string>
#include <vector>

#include "config/client_config.hpp"
#include "src/lib/host.hpp"

namespace ostrel::desktop {

Task<void> start_engines(AppHandle app);
Task<void> stop_engines(AppHandle app);

// start_engines in the host's change lane, for a restart asked from outside
// the commands that hold it (the start of the program, the menu's "sync"):
// it waits for the change in progress to end. Never awaited by a holder of
// the lane.
Task<void> start_engines_in_lane(AppHandle app);

// True when the message was put on an engine's channel: the folder's engine,
// or the only engine when the folder id is empty. Otherwise the message is
// dropped and the result is false.
bool send_to_engine(const AppHandle& app, const std::string& folder, EngineMsg message);

// Deletes the "badges*.json" files of the configuration folder that belong to
// no configured folder. Every file-system error is ignored.
void prune_badge_files(const std::vector<SyncFolder>& folders);

// The full-pass interval: full_interval_secs, at least 10 seconds.
std::chrono::seconds full_pass_interval(const ClientConfig& config);

// The status of a folder whose engine cannot be opened.
FolderStatus blocked_folder_status(const SyncFolder& folder, const Error& error);
// The status shown while the configuration is paused.
FolderStatus paused_status();

}  // namespace ostrel::desktop
