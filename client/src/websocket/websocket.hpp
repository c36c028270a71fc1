// WebSocket client transport (ws:// and wss://) for the realtime channel.
//
// What it promises:
//  - connect() resolves the host, opens TCP, runs TLS for wss:// and the
//    opening handshake; the handshake carries the standard headers plus only
//    `authorization: Bearer <token>` (no user agent);
//  - TLS always verifies the server's certificate against the system's roots
//    (plus, optionally, one more CA file) and the host name or IP address of
//    the URL; SNI is sent for a host name, not for an IP literal; there is no
//    way to turn the checks off;
//  - after the handshake the client sends nothing of its own: it only reads.
//    Pings are answered with pongs and a close frame of the server with the
//    closing reply, which the WebSocket layer does by itself;
//  - no time limit of its own anywhere;
//  - every failure is an ostrel::Error with a readable French message and
//    the library's text as its cause.
// The operations are awaitables on the caller's executor and honour Asio
// per-operation cancellation (e.g. `||` of awaitable operators): a cancelled
// operation ends with an error value (never an exception) and leaves the
// connection unusable. A cancellation that comes between two steps (between the
// stages of connect(), between two reads) ends the next step at once. Destroying the client drops the connection without a
// closing handshake.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace ostrel {

struct WebSocketOptions {
  // One more CA certificate file (PEM) trusted beside the system's roots.
  std::optional<std::filesystem::path> extra_ca_file;
};

// The parts of a ws:// or wss:// URL that the connection needs.
struct WebSocketUrl {
  bool tls = false;
  std::string host;    // without brackets for an IPv6 literal
  std::string port;    // explicit or the scheme's default ("80", "443")
  std::string target;  // path and query, at least "/"
  std::string host_header;  // host, with ":port" when not the default
};

// Parses a ws:// or wss:// URL (scheme case-insensitive; no user info; the
// fragment is dropped). The error says what is wrong with it.
Result<WebSocketUrl> parse_websocket_url(std::string_view url);

class WebSocketClient {
 public:
  // Connects and runs the opening handshake. An answer other than
  // 101 Switching Protocols is an error carrying the HTTP status in its text.
  static boost::asio::awaitable<Result<std::unique_ptr<WebSocketClient>>> connect(
      std::string url, std::string bearer_token, WebSocketOptions options = {});

  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // The next text message. Binary messages are skipped. No value: the server
  // closed the connection in order (closing handshake done). An error: the
  // connection broke, including when it ended without a closing handshake.
  boost::asio::awaitable<Result<std::optional<std::string>>> read_text();

  // Closing handshake started by this side (normal closure).
  boost::asio::awaitable<Status> close();

  struct Impl;

 private:
  explicit WebSocketClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel
