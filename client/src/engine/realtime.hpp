// The realtime channel of one engine: a WebSocket session with the server's
// /api/ws that turns the server's change events into pass requests.
//
// realtime_supervisor keeps one session open at a time for as long as the
// engine runs; realtime_loop is one session. What they promise:
//  - the address is the API base with its first "http" replaced by "ws",
//    followed by "/api/ws"; the handshake carries only `authorization: Bearer`;
//  - after the handshake nothing is sent: the session only reads;
//  - `true` on the connected channel and one trigger right after each
//    handshake; one trigger per text frame that calls for a pass (see
//    change_calls_for_pass); `false` after each session or failed attempt;
//  - between attempts a back-off of 2, 4, 8, 16, 32, then 60 s; it starts again
//    at 2 s after a session that lasted more than 60 s;
//  - the cancellation of the shutdown token ends the supervisor at once, in a
//    session (no `false` then) or in a wait; without a bearer token it ends at
//    once having sent nothing.
// Sends into channels whose receiver is gone are ignored.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/cancel.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "support/error.hpp"
#include "runtime/select.hpp"
#include "websocket/websocket.hpp"

namespace ostrel {

struct ApiClient;

// The base with its first "http" (anywhere) replaced by "ws", then "/api/ws".
std::string realtime_address(std::string_view base);

// Whether one text frame asks for a pass: a frame that is not a ChangeEvent
// counts as a change; an event carrying a notification does not, nor one
// stamped with this computer's own device id (byte for byte).
bool change_calls_for_pass(std::string_view frame, const std::optional<std::string>& device_id);

// One session: connect, announce it, read frames until the server closes in
// order (success) or the connection fails (the error).
Task<Status> realtime_loop(std::string address, std::string token, Sender<bool> connected, Sender<Unit> trigger,
                           std::optional<std::string> device_id, WebSocketOptions options = {});

// Sessions one after another with the back-off between them, until `shutdown`
// is cancelled. The API client's base and token are read once, at start.
Task<void> realtime_supervisor(std::shared_ptr<const ApiClient> api, std::optional<std::string> device_id,
                               Sender<Unit> trigger, Sender<bool> connected, CancelToken shutdown,
                               const Clock& clock, WebSocketOptions options = {});

}  // namespace ostrel
