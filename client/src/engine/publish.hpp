// Publication of an engine's status: to the desktop host on the engine's
// status channel, into the shared per-folder map when several folders run, and
// to status.json in the configuration folder; and the summary of it that goes
// into the device heartbeat.
//
// status.json always holds one FolderStatus, pretty-printed: this folder's
// status with one folder, the combination of the shared map with several. It is
// written in place (no temporary file). With several folders it is written
// while the shared map's lock is held, so two engines never interleave their
// writes and the file never ends up holding an older combination than the map.
// Failures to write are ignored: the channel and the map are updated first.
#pragma once

#include "api/device_records.hpp"
#include "engine/status.hpp"
#include "runtime/channel.hpp"

namespace ostrel {

struct Engine;

using StatusSender = WatchSender<FolderStatus>;

// Stamps updated_at, sends a copy, stores it in the shared map and writes
// status.json with the combination. Never fails.
void publish_status(Engine& engine, const StatusSender& status_tx);

// The heartbeat of this engine: the combined status of all folders when the
// shared map exists (this engine's record stored in it first, updated_at kept),
// else its own; locked is always the engine's own flag. Sends and writes nothing.
Heartbeat summarize_status(Engine& engine);

}  // namespace ostrel
