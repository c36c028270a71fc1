// Messages from the desktop host to one running engine, and what each one does.
//
// The host reaches an engine only through EngineMsg values on the engine's own
// unbounded channel (many senders, one receiver, first in first out). The run
// loop takes them one at a time while it waits, never during a pass or a
// heartbeat, and hands each to handle_message, which finishes it before the
// loop waits again.
//
// What the handlers promise:
//  - SyncNow, Resume and MassDelete set the pass deadline to now (a pass soon);
//  - ConflictResolved removes one conflict pair and, only when there was one,
//    saves the state file, rebuilds the issues and publishes the status;
//  - Suspend logs "mise en veille : annoncée au serveur", shows `sleeping`,
//    sends a heartbeat for at most 3 s, then answers on its reply channel;
//  - Locked sends a heartbeat for at most 3 s when the flag changes, nothing
//    when it repeats the stored value;
//  - the limited heartbeats never end the engine, whatever their outcome, and
//    one cut short by its limit logs nothing;
//  - only a failed save of the state file comes back as an error (it ends the
//    engine).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "engine/publish.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "support/error.hpp"
#include "runtime/select.hpp"

namespace ostrel {

struct Engine;

struct EngineMsg {
  // Sync now, or a conflict resolved by keeping one side.
  struct SyncNow {
    friend bool operator==(const SyncNow&, const SyncNow&) = default;
  };
  // A conflict resolved by keeping both versions: the copy's relative path.
  struct ConflictResolved {
    std::string path;
    friend bool operator==(const ConflictResolved&, const ConflictResolved&) = default;
  };
  // The computer is about to sleep; one unit value goes back on `reply` once the
  // server has been told (or 3 s have passed).
  struct Suspend {
    Sender<Unit> reply;
  };
  // The computer woke up.
  struct Resume {
    friend bool operator==(const Resume&, const Resume&) = default;
  };
  // The session was locked (true) or unlocked (false).
  struct Locked {
    bool locked = false;
    friend bool operator==(const Locked&, const Locked&) = default;
  };
  // The user's answer to the held-back deletions.
  struct MassDelete {
    bool confirm = false;
    friend bool operator==(const MassDelete&, const MassDelete&) = default;
  };

  using Variant = std::variant<SyncNow, ConflictResolved, Suspend, Resume, Locked, MassDelete>;
  Variant msg;

  template <class M>
    requires std::is_constructible_v<Variant, M&&>
  EngineMsg(M&& m) : msg(std::forward<M>(m)) {}  // NOLINT: implicit on purpose
};

using EngineSender = Sender<EngineMsg>;
using EngineReceiver = Receiver<EngineMsg>;

// How long the heartbeats of Suspend and Locked may take.
inline constexpr std::chrono::seconds kMessageHeartbeatLimit{3};

// Handles one message with the loop's engine, status sender and pass deadline.
// The error (a failed save of the state file) ends the run loop.
Task<Status> handle_message(Engine& engine, const StatusSender& status_tx, const Clock& clock,
                            std::optional<MonoTime>& deadline, EngineMsg msg);

// publish_and_heartbeat with a time limit: the status is published at once, the
// heartbeat request is abandoned when it has not finished within `limit`, and
// the outcome is dropped. A failure other than a refused session or the limit is
// logged as publish_and_heartbeat logs it; running out of time logs nothing.
Task<void> publish_and_heartbeat_within(Engine& engine, const StatusSender& status_tx, const Clock& clock,
                                        Duration limit);

}  // namespace ostrel
