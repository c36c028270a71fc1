// The HTTP client behind every call to the server: requests, streamed replies, one pool.
//
// An `HttpClient` is a cheap, copyable handle on the process-wide transfer engine: one
// libcurl multi handle driven by a thread of its own, whose connection pool every call
// shares while any handle lives. Calls are awaited from coroutines; completion comes back
// on the awaiting coroutine's executor, and cancelling the await (a timer race, a cancelled
// task) abandons the transfer. No call blocks a thread of the runtime.
//
// What every request gets: `User-Agent` "ostrel-client/0.1.0", `Accept: */*`, no
// `Accept-Encoding`, no cookies, a 10 s connect time-out, no overall time-out but a stall
// limit (a transfer that moves no byte for that long fails), redirects followed up to 10
// (301, 302, 303, 307, 308 with a Location; never from https to http; `Authorization` only
// to the original origin), proxies from the environment, the system's trusted roots with
// host-name checks (plus an optional extra CA file, never fewer checks), idle connections
// kept 90 s, TCP keep-alive every 15 s, HTTP/1.1.
//
// Error texts: "builder error" (the URL does not parse, a header value is unusable),
// "error sending request for url (URL)" (connection, TLS, time-out, a reply that never
// came), "error following redirect for url (URL)", "request or response body error"
// (reading the body failed). The curl or system detail is the cause of each.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace ostrel {

namespace http_detail {
class Engine;
struct Transfer;
}  // namespace http_detail

enum class HttpMethod { Get, Post, Put, Delete };

const char* method_name(HttpMethod m);

// Settings of one HTTP client. The defaults are the product's; tests change the stall
// limit and add the test server's CA.
struct HttpOptions {
  std::chrono::seconds connect_timeout{10};
  // A transfer during which not one byte moves for this long fails (whole seconds).
  std::chrono::seconds stall_limit{std::chrono::minutes(5)};
  // A PEM file of extra trusted roots, in addition to the system's.
  std::optional<std::string> extra_ca_file;
};

// Options used by `make_http_client()` without arguments (and so by `http_client`).
// Tests set them once, before building clients.
void set_default_http_options(HttpOptions options);
HttpOptions default_http_options();

// Lower-cased header name and its value, in the order received or to be sent.
using HttpHeader = std::pair<std::string, std::string>;

// A request body read in pieces on the transfer thread, with its length known up front;
// `read` should be quick, as a file read is. Each read is offered the room left in
// libcurl's upload buffer (up to 256 KiB), so a file body goes out in a few large writes;
// how the body is cut into reads is invisible on the wire.
// `read` fills at most `buf.size()` bytes and returns how many it wrote (0 only at the
// end). Exactly `length` bytes are sent: the reads are never offered room past it, and a
// source that ends sooner fails the send. `rewind` goes back to the start (a redirect
// that keeps the body, or a retry on a fresh connection), and may be empty when the
// source cannot go back.
struct BodySource {
  std::uint64_t length = 0;
  std::function<Result<std::size_t>(std::span<char> buf)> read;
  std::function<Status()> rewind;
  // When set, called on the transfer thread as the request is about to go out (not again
  // for a redirect): an error keeps the request from being sent, and its reply is that
  // error as the cause of "request not sent".
  std::function<Status()> check;
};

// A body held in memory.
BodySource memory_body(std::string bytes);

// A consumer of a reply's body on the transfer thread (see HttpResponse::stream_to). It
// is given each piece of the body in order, as it arrives, and should be quick, as a
// file write is: every other transfer waits meanwhile. It returns whether it takes more:
// false drops the rest of the body, as a reply dropped unread does; an error fails the
// transfer as a body error ("request or response body error"), with the error as its cause.
using BodySink = std::function<Result<bool>(std::span<const char> piece)>;

// The shared handle. Copies share the engine and its pool.
class HttpRequest;
class HttpResponse;
class StartedRequest;
StartedRequest start(HttpRequest request, const StartedRequest* after);

class HttpClient {
 public:
  HttpClient() = default;
  const HttpOptions& options() const { return *options_; }
  bool valid() const { return engine_ != nullptr; }

 private:
  friend Result<HttpClient> make_http_client(HttpOptions);
  friend StartedRequest start(HttpRequest request, const StartedRequest* after);
  friend class HttpRequest;
  friend class HttpResponse;
  std::shared_ptr<http_detail::Engine> engine_;
  std::shared_ptr<const HttpOptions> options_;
  std::shared_ptr<const std::string> ca_blob_;  // system roots plus the extra CA file
};

Result<HttpClient> make_http_client(HttpOptions options);
Result<HttpClient> make_http_client();

class HttpResponse;

// A request under construction.
class HttpRequest {
 public:
  HttpRequest(HttpClient client, HttpMethod method, std::string url);

  HttpMethod method() const { return method_; }
  // The URL text as it will be parsed when sent (query pairs included).
  const std::string& url() const { return url_; }
  const std::vector<HttpHeader>& headers() const { return headers_; }

  // Appends name=value pairs in application/x-www-form-urlencoded form.
  HttpRequest& query(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);
  // Adds one header, after those already added. Names are sent lower-case.
  HttpRequest& header(std::string_view name, std::string value);
  bool has_header(std::string_view name) const;
  // The `Authorization` value, sent only to the origin of the first URL.
  HttpRequest& authorization(std::string value);
  // Redirects are followed only within the origin of the first URL; one to
  // another origin (scheme, host, port) fails as a redirect error.
  HttpRequest& same_origin_redirects();
  // A body in memory; sets `Content-Type` to `content_type` when none was added and
  // `content_type` is not empty.
  HttpRequest& body(std::string bytes, std::string_view content_type = {});
  // A streamed body of known length; no `Content-Type` is added.
  HttpRequest& body(BodySource source);

 private:
  friend StartedRequest start(HttpRequest request, const StartedRequest* after);
  friend struct http_detail::Transfer;
  HttpClient client_;
  HttpMethod method_;
  std::string url_;
  std::vector<HttpHeader> headers_;
  std::optional<std::string> authorization_;
  std::shared_ptr<BodySource> body_;
  bool same_origin_redirects_ = false;
};

// A reply whose status line and headers have arrived; its body is read on demand.
// Dropping a reply whose body is not read to its end abandons it (a short rest is
// drained so that the connection can serve again).
class HttpResponse {
 public:
  HttpResponse() = default;
  HttpResponse(HttpResponse&&) noexcept = default;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;
  ~HttpResponse();

  std::uint16_t status() const { return status_; }
  // The URL of the reply (after redirects).
  const std::string& url() const { return url_; }
  const std::vector<HttpHeader>& headers() const { return headers_; }
  // The first header of that name (case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;

  // The next piece of the body, or none at its end.
  boost::asio::awaitable<Result<std::optional<std::string>>> chunk();
  // The whole (rest of the) body; more than `cap` bytes is a body error.
  boost::asio::awaitable<Result<std::string>> bytes(std::size_t cap);
  // The rest of the body handed to `sink` on the transfer thread, with no copy and no
  // hop between threads per piece. Completes with true once the body ended and the sink
  // took all of it, false once the sink took no more, or the error: the transfer's (a body
  // cut short fails, it never ends as a short success), the sink's, or the cancellation of
  // the await, which abandons the transfer. The sink is never called again once this has
  // completed. Neither chunk() nor bytes() may follow it.
  boost::asio::awaitable<Result<bool>> stream_to(BodySink sink);

 private:
  friend struct http_detail::Transfer;
  friend class http_detail::Engine;
  std::shared_ptr<http_detail::Engine> engine_;
  std::shared_ptr<http_detail::Transfer> transfer_;
  std::uint16_t status_ = 0;
  std::string url_;
  std::vector<HttpHeader> headers_;
};

// The error of a reply body larger than `cap` bytes, as bytes(cap) gives it.
Error body_too_large(std::size_t cap);

// Sends the request and completes once the final reply's headers are in.
boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request);

// A request handed to the transfer engine, whose reply is awaited later (see start).
// Dropping it before its reply was awaited abandons the transfer.
class StartedRequest {
 public:
  StartedRequest() = default;
  StartedRequest(StartedRequest&& other) noexcept = default;
  StartedRequest& operator=(StartedRequest&& other) noexcept;
  StartedRequest(const StartedRequest&) = delete;
  StartedRequest& operator=(const StartedRequest&) = delete;
  ~StartedRequest();

  // Completes once the final reply's headers are in, as send does. Once only.
  boost::asio::awaitable<Result<HttpResponse>> reply();

 private:
  friend StartedRequest start(HttpRequest request, const StartedRequest* after);
  std::shared_ptr<http_detail::Transfer> transfer_;
  std::optional<Error> refused_;  // the request never reached the engine
  bool awaited_ = false;
};

// Hands the request to the transfer engine now; its reply is awaited with reply().
// With `after`, the request is one of a sequence: it goes out only once the exchange
// of `after` has ended with a 2xx reply received whole, and then at once, from the
// transfer thread itself, so two requests of a sequence are never on the wire together
// and the next one costs no hop through the sender. When `after` ends any other way
// (another status, a transfer error, abandoned, itself not sent), this request is never
// sent and its reply is the error `is_not_sent` recognises.
StartedRequest start(HttpRequest request, const StartedRequest* after = nullptr);

// The error of a request of a sequence that was not sent because the one before it failed.
bool is_not_sent(const Error& e);

}  // namespace ostrel
