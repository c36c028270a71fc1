/*
 * Carries out the host's messages on the engine between passes. No handler syncs anything itself:
 * each changes the engine's fields, the state or the pass deadline, and leaves the file work to
 * the next pass. Where the state changes it is saved before the handler goes on, and a failed save
 * is returned at once, skipping the steps after it.
 */
#include "engine/messages.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <utility>

#include "api/api_client.hpp"
#include "api/endpoints.hpp"
#include "engine/engine.hpp"
#include "engine/issues.hpp"
#include "engine/engine_log.hpp"
#include "support/log.hpp"

namespace ostrel {

namespace {

// A path no longer among the conflicts, such as a message sent twice, ends here without a save or
// a new status.
Task<Status> conflict_resolved(Engine& engine, const StatusSender& status_tx, const std::string& path) {
  if (engine.state.conflicts.erase(path) == 0) co_return Status{};
  if (Status saved = save_state(engine.state, engine.state_path); !saved) co_return saved;
  build_issues(engine);
  publish_status(engine, status_tx);
  co_return Status{};
}

// Confirming leaves held_back as it is and only raises the flag for the coming pass. Refusing
// empties held_back and drops those paths from the state; the deadline moves only once that is
// saved.
Task<Status> mass_delete(Engine& engine, const Clock& clock, std::optional<MonoTime>& deadline, bool confirm) {
  if (confirm) {
    engine.mass_delete_confirmed = true;
    deadline = clock.now();
    co_return Status{};
  }
  // Forgetting the base versions makes the next pass download these files again
  // instead of deleting them on the server.
  const std::vector<std::string> held = std::exchange(engine.held_back, {});
  for (const auto& path : held) engine.state.files.erase(path);
  if (Status saved = save_state(engine.state, engine.state_path); !saved) co_return saved;
  deadline = clock.now();
  co_return Status{};
}

}  // namespace

// Whichever of the request and the timer finishes first cancels the other, and index 0 means the
// request did. The status is published before the wait, so a slow server does not delay it.
Task<void> publish_and_heartbeat_within(Engine& engine, const StatusSender& status_tx, const Clock& clock,
                                        Duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The same steps as publish_and_heartbeat, with only the request raced
  // against the limit: an abandoned request must not be reported as a failure.
  publish_status(engine, status_tx);
  // Kept in a local so that it stays alive while the request is awaited.
  const Heartbeat hb = summarize_status(engine);
  auto request = send_heartbeat(*engine.api, hb);
  auto timeout = sleep_for(clock, limit);
  auto outcome = co_await (std::move(request) || std::move(timeout));
  if (outcome.index() != 0) co_return;  // out of time: abandoned, nothing said
  const Status& sent = std::get<0>(outcome);
  if (!sent && !is_refused_session(sent.error())) {
    log::warn(kEngineTarget, "heartbeat non envoyé : {}", sent.error().full());
  }
}

// msg is taken by value because the handlers hold pointers and references into it across their
// suspensions; it has to live in this coroutine's frame until they finish.
Task<Status> handle_message(Engine& engine, const StatusSender& status_tx, const Clock& clock,
                            std::optional<MonoTime>& deadline, EngineMsg msg) {
  if (std::holds_alternative<EngineMsg::SyncNow>(msg.msg) || std::holds_alternative<EngineMsg::Resume>(msg.msg)) {
    deadline = clock.now();
    // Set only for these two messages; a MassDelete answer brings the deadline forward without
    // asking for a full pass.
    engine.full_pass_due = true;
    co_return Status{};
  }
  if (auto* m = std::get_if<EngineMsg::ConflictResolved>(&msg.msg)) {
    co_return co_await conflict_resolved(engine, status_tx, m->path);
  }
  if (auto* m = std::get_if<EngineMsg::Suspend>(&msg.msg)) {
    log::info(kEngineTarget, "mise en veille : annoncée au serveur");
    // Set before the call below, which publishes the status first and then summarizes it for the
    // heartbeat.
    engine.status.state = SyncState::sleeping;
    co_await publish_and_heartbeat_within(engine, status_tx, clock, kMessageHeartbeatLimit);
    m->reply.send(Unit{});  // the power callback may have stopped waiting: ignored
    // Lets go of this end of the reply channel right after the answer, rather than when msg is
    // destroyed.
    m->reply = Sender<Unit>();
    co_return Status{};
  }
  if (auto* m = std::get_if<EngineMsg::Locked>(&msg.msg)) {
    if (m->locked == engine.locked) co_return Status{};
    engine.locked = m->locked;
    co_await publish_and_heartbeat_within(engine, status_tx, clock, kMessageHeartbeatLimit);
    co_return Status{};
  }
  if (auto* m = std::get_if<EngineMsg::MassDelete>(&msg.msg)) {
    co_return co_await mass_delete(engine, clock, deadline, m->confirm);
  }
  co_return Status{};
}

}  // namespace ostrel
