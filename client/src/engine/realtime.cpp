/*
 * Keeps a WebSocket session going and turns what it reads into pass triggers. The supervisor takes
 * the address and token once, then races each session, and each wait after it, against the
 * shutdown token. An orderly close and an error lead to the same back-off; only the error is
 * logged.
 */
#include "engine/realtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

#include "api/api_client.hpp"
#include "api/change_event.hpp"
#include "engine/engine_log.hpp"
#include "support/log.hpp"

namespace ostrel {

namespace {

using namespace std::chrono_literals;

constexpr Duration kFirstBackoff = 2s;
constexpr Duration kMaxBackoff = 60s;
// A session that lasted longer than this starts the back-off afresh.
constexpr Duration kStableSession = 60s;

}  // namespace

std::string realtime_address(std::string_view base) {
  std::string out(base);
  // Only the four letters are replaced, so the s of https stays and gives wss.
  if (const auto at = out.find("http"); at != std::string::npos) out.replace(at, 4, "ws");
  out += "/api/ws";
  return out;
}

bool change_calls_for_pass(std::string_view frame, const std::optional<std::string>& device_id) {
  auto parsed = deserialize_change_event(frame);
  if (!parsed) return true;  // an unreadable frame counts as a change
  const ChangeEvent& ev = *parsed;
  if (ev.notification) return false;
  // Both ids must be known: if either is missing, the event cannot be told from another device's
  // and asks for a pass.
  if (ev.device_id && device_id && *ev.device_id == *device_id) return false;
  return true;
}

Task<Status> realtime_loop(std::string address, std::string token, Sender<bool> connected, Sender<Unit> trigger,
                           std::optional<std::string> device_id, WebSocketOptions options) {
  auto ws = co_await WebSocketClient::connect(std::move(address), std::move(token), std::move(options));
  if (!ws) co_return std::move(ws).error();
  connected.send(true);
  // Changes made while no session was open raise no frame here, so each new connection asks for a
  // pass at once.
  trigger.send(Unit{});
  WebSocketClient& client = **ws;
  for (;;) {
    auto frame = co_await client.read_text();
    if (!frame) co_return std::move(frame).error();
    if (!*frame) co_return Status{};  // closed in order
    if (change_calls_for_pass(**frame, device_id)) trigger.send(Unit{});
  }
}

Task<void> realtime_supervisor(std::shared_ptr<const ApiClient> api, std::optional<std::string> device_id,
                               Sender<Unit> trigger, Sender<bool> connected, CancelToken shutdown,
                               const Clock& clock, WebSocketOptions options) {
  using namespace boost::asio::experimental::awaitable_operators;
  const std::string address = realtime_address(api->base);
  if (!api->token) co_return;
  const std::string token = *api->token;
  api.reset();

  Duration backoff = kFirstBackoff;
  for (;;) {
    const MonoTime started = clock.now();
    auto stop = shutdown.wait();
    auto session = realtime_loop(address, token, connected, trigger, device_id, options);
    auto ended = co_await (std::move(stop) || std::move(session));
    // Shutdown may come just as the session ends by itself; asking the token again keeps that case
    // from sending false or starting a wait.
    if (ended.index() == 0 || shutdown.cancelled()) co_return;

    connected.send(false);
    const Status& outcome = std::get<1>(ended);
    if (!outcome) log::debug(kEngineTarget, "temps réel indisponible : {}", outcome.error().full());
    // The time counts from before the connect, handshake included. The reset comes ahead of the
    // wait, so a session of 90 s is followed by a 2 s pause even if the back-off had reached 60 s.
    if (clock.now() - started > kStableSession) backoff = kFirstBackoff;

    auto stop_waiting = shutdown.wait();
    auto pause = sleep_for(clock, backoff);
    auto waited = co_await (std::move(stop_waiting) || std::move(pause));
    if (waited.index() == 0) co_return;
    // Doubled only once the wait has run its course; 32 s would give 64 s and is cut to 60 s.
    backoff = std::min(backoff * 2, kMaxBackoff);
  }
}

}  // namespace ostrel
