// The client of one server session and the request layer every API call goes through.
//
// `ApiClient` holds the server's base address (trailing '/' removed), the optional bearer
// token and the shared HTTP client; it never changes once built and may be used by any
// number of tasks at once. Building one sends nothing.
//
// Calling order: `http_client` → `api_request` → query, headers, body → `send` →
// `read_response` → read the 2xx body as the endpoint needs it. `read_response` turns every
// status outside 200..299 into an `ApiError` carried inside the returned `Error` (its text
// is "{message} ({code}, HTTP {status})"; `find<ApiError>()` gives the fields back).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/http.hpp"
#include "support/error.hpp"

namespace ostrel {

struct ApiClient {
  std::string base;                  // the server address without trailing '/'
  std::optional<std::string> token;  // bearer token; absent for sign-in
  HttpClient http;                   // shared: copies share one connection pool
};

// A refused call.
struct ApiError {
  std::uint16_t status = 0;
  std::string code;     // the body's `error`, or "http"
  std::string message;  // the body's `message`, or the whole body as text

  friend bool operator==(const ApiError&, const ApiError&) = default;
};

// "{message} ({code}, HTTP {status})".
std::string format_api_error(const ApiError& e);
// `ApiError { status: 409, code: "changed_on_server", message: "…" }`.
std::string debug_string(const ApiError& e);
// The error value that carries `e`: its message is the text form.
Error api_error(ApiError e);
// The ApiError inside an error chain, if any.
const ApiError* find_api_error(const Error& e);
// A session the server refused: an ApiError 401 whose code is not "invalid_credentials".
bool is_refused_session(const Error& e);

// Limits on reply bodies read whole, so that a broken or hostile server cannot exhaust
// memory: an error body, a small record, a list of records, a tree listing.
inline constexpr std::size_t kErrorBodyCap = 1u << 20;
inline constexpr std::size_t kRecordBodyCap = 4u << 20;
inline constexpr std::size_t kListBodyCap = 64u << 20;
inline constexpr std::size_t kTreeBodyCap = 1024u << 20;

Result<ApiClient> http_client(std::string server, std::optional<std::string> token);
Result<ApiClient> http_client(std::string server, std::optional<std::string> token, HttpOptions options);

// A request to `base` + `path`, with the bearer token when the client holds one.
HttpRequest api_request(const ApiClient& client, HttpMethod method, std::string_view path);

// A 2xx reply comes back unchanged with its body unread; any other is read (up to
// kErrorBodyCap bytes, decoded by its charset) and returned as an ApiError.
boost::asio::awaitable<Result<HttpResponse>> read_response(HttpResponse reply);

// The ApiError that `read_response` makes of a non-2xx status and its raw body.
ApiError api_error_from_body(std::uint16_t status, std::string_view body,
                             std::optional<std::string_view> content_type);

// The whole 2xx body (at most `cap` bytes), as a body error otherwise.
boost::asio::awaitable<Result<std::string>> read_body(HttpResponse& reply, std::size_t cap);
// A reply body that is not the expected JSON: "error decoding response body", cause `e`.
Error decode_error(Error e);

// A server path for the URL: each '/'-separated segment percent-encoded (ASCII letters,
// digits and "-._~" kept, every other byte as %XX upper case), the '/' kept.
std::string encode_path(std::string_view path);

}  // namespace ostrel
