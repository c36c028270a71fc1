// The network side of the test server: HTTP/1.1 and WebSocket on 127.0.0.1.
//
// This header is plain C++ on purpose: everything that needs Boost.Beast lives in
// http_server.cpp alone, so that the rest of the server compiles quickly. The
// transport parses requests, streams their bodies into an `Exchange` that the
// `Handler` returns, writes the `Response` back (from memory or streamed from a
// file) and applies the faults a response carries (delay, reset, truncation). It
// binds 127.0.0.1 only and runs its own io_context threads until stopped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::test_server {

struct Header {
  std::string name;
  std::string value;
};

// One received request head. `path` and `query` are the two halves of `target`
// around the first `?`, both still percent-encoded as sent.
struct Request {
  std::string method;
  std::string target;
  std::string path;
  std::string query;
  std::vector<Header> headers;  // in the order received, names as sent

  // The first header of that name (compared without regard to ASCII case).
  const std::string* header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;  // Content-Length and Connection are added by the transport
  std::string body;
  // When set, the body is the content of this file (of `file_size` bytes), streamed.
  std::string file;
  std::uint64_t file_size = 0;

  // Faults carried out by the transport.
  std::uint64_t delay_ms = 0;                   // wait before writing the response
  std::uint64_t trickle_ms = 0;                 // write head and body a byte at a time, this many ms apart
  std::optional<std::uint64_t> reset_after;     // send this many body bytes, then a TCP reset
  std::optional<std::uint64_t> truncate_after;  // send this many body bytes, then close cleanly
  bool close = false;                           // close the connection after this response
};

// One request being served: created from the head, fed the body, then finished.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // When set, the connection is reset once this many request-body bytes arrived.
  virtual std::optional<std::uint64_t> reset_request_after() const { return std::nullopt; }
  virtual void body(const char* data, std::size_t size) = 0;
  // The whole body arrived: the response to send.
  virtual Response finish() = 0;
  // The body could not be read (connection lost, reset fault): nothing is sent.
  virtual void abort() = 0;
};

// One open WebSocket connection, as the handler sees it. Thread-safe.
class WsPeer {
 public:
  virtual ~WsPeer() = default;
  virtual void send_text(std::string text) = 0;
  // Starts the closing handshake (after the frames already queued).
  virtual void close() = 0;
};

struct WsDecision {
  std::optional<Response> refuse;  // when set, the handshake is answered with this
  std::uint64_t delay_ms = 0;
  std::string login;               // the user the connection belongs to
};

// The API logic behind the transport. Called from the transport's threads.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual std::unique_ptr<Exchange> begin(const Request& request) = 0;
  virtual WsDecision ws_check(const Request& request) = 0;
  virtual void ws_open(const std::string& login, std::shared_ptr<WsPeer> peer) = 0;
};

struct TransportOptions {
  std::uint16_t port = 0;  // 0 picks a free port
  std::string tls_cert;    // PEM certificate chain; TLS when both are set
  std::string tls_key;     // PEM private key
  int threads = 2;
};

class HttpServer {
 public:
  // Binds and starts serving at once; throws std::runtime_error when it cannot.
  HttpServer(Handler& handler, const TransportOptions& options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  bool tls() const;
  // Stops accepting, drops every connection and joins the threads. Idempotent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::test_server
