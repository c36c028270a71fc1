// The pass as the run loop sees it: run_pass shows the pass in the status,
// runs it, turns its outcome into what the user sees, then publishes the status
// and sends the device heartbeat (publish_and_heartbeat).
//
// Both return an error only for a refused session (a 401 whose code is not
// "invalid_credentials"), met by the pass or by the heartbeat; every other
// failure is logged and becomes the folder's state. A pass is never started
// while the local root is missing: that is reported as the missing-folder error
// (nothing is created, nothing is deleted anywhere).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

#include "engine/issues.hpp"
#include "engine/publish.hpp"
#include "support/error.hpp"

namespace ostrel {

struct Engine;

// The sync pass itself, called through this seam.
using SyncPassFn = std::function<boost::asio::awaitable<Result<PassStats>>(Engine&)>;

inline constexpr std::chrono::seconds kStopHeartbeatLimit{3};

// Runs one pass; the result is the pass's `again` flag, or a refused session.
// A pass cut short by the engine's stop request changes neither the state
// shown nor sends a heartbeat (the engine's end does both); the heartbeat that
// follows a pass is abandoned kStopHeartbeatLimit after a stop request (the
// engine's clock measures it; without a clock it is not bounded).
boost::asio::awaitable<Result<bool>> run_pass(Engine& engine, const StatusSender& status_tx,
                                              const SyncPassFn& sync_pass);

// publish_status, summarize_status, then POST /api/devices/heartbeat. Only a
// refused session comes back as an error; other failures are logged as
// "heartbeat non envoyé : {:#}" and dropped.
boost::asio::awaitable<Status> publish_and_heartbeat(Engine& engine, const StatusSender& status_tx);

}  // namespace ostrel
