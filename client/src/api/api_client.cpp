// The request layer: building clients and requests, refused replies as ApiError values.
#include "api/api_client.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "api/charset.hpp"
#include "api/device_records.hpp"
#include "json/json.hpp"
#include "text/url.hpp"

namespace ostrel {

std::string format_api_error(const ApiError& e) {
  return e.message + " (" + e.code + ", HTTP " + std::to_string(e.status) + ")";
}

std::string debug_string(const ApiError& e) {
  return "ApiError { status: " + std::to_string(e.status) + ", code: " + json::quoted(e.code) +
         ", message: " + json::quoted(e.message) + " }";
}

Error api_error(ApiError e) {
  // The text has to be made first: the next statement moves `e` into the error, which empties the
  // strings that the formatter reads.
  std::string text = format_api_error(e);
  return Error::with(std::move(text), std::move(e));
}

const ApiError* find_api_error(const Error& e) { return e.find<ApiError>(); }

bool is_refused_session(const Error& e) {
  const ApiError* a = e.find<ApiError>();
  // A 401 with "invalid_credentials" is a failed sign-in, so it does not count. A 401 whose body
  // was not an error record has the code "http" and does count.
  return a && a->status == 401 && a->code != "invalid_credentials";
}

Result<ApiClient> http_client(std::string server, std::optional<std::string> token) {
  return http_client(std::move(server), std::move(token), default_http_options());
}

Result<ApiClient> http_client(std::string server, std::optional<std::string> token, HttpOptions options) {
  auto http = make_http_client(std::move(options));
  if (!http) return std::move(http).error();
  while (!server.empty() && server.back() == '/') server.pop_back();
  return ApiClient{std::move(server), std::move(token), std::move(*http)};
}

HttpRequest api_request(const ApiClient& client, HttpMethod method, std::string_view path) {
  // The two parts are simply joined. `http_client` has removed the trailing '/' from `base`, so
  // `path` must bring its own leading '/', and its segments must already be encoded, as
  // `encode_path` does.
  HttpRequest req(client.http, method, client.base + std::string(path));
  if (client.token) req.authorization("Bearer " + *client.token);
  return req;
}

ApiError api_error_from_body(std::uint16_t status, std::string_view body,
                             std::optional<std::string_view> content_type) {
  std::string text = decode_body_text(body, content_type);
  if (auto parsed = deserialize_api_error_body(text)) {
    return ApiError{status, std::move(parsed->error), std::move(parsed->message)};
  }
  return ApiError{status, "http", std::move(text)};
}

boost::asio::awaitable<Result<HttpResponse>> read_response(HttpResponse reply) {
  std::uint16_t status = reply.status();
  if (status >= 200 && status <= 299) co_return std::move(reply);
  // The body is read up to the cap; a body whose reading fails counts as empty.
  std::string body;
  for (;;) {
    auto piece = co_await reply.chunk();
    if (!piece) {
      // What arrived before the failure is dropped, so half a message is never shown. The caller
      // still gets an ApiError with the status, not the read failure.
      body.clear();
      break;
    }
    // The outer test above catches a failed read; an empty inner value marks the normal end of the
    // body.
    if (!*piece) break;
    // `room` is at least 1 here, because the loop ends as soon as a piece fills it. With 1048000
    // bytes held and a cap of 1048576, `room` is 576: a 600-byte piece adds its first 576 bytes
    // and reading stops.
    std::size_t room = kErrorBodyCap - body.size();
    if ((*piece)->size() >= room) {
      body.append(**piece, 0, room);
      break;
    }
    body += **piece;
  }
  std::optional<std::string_view> ct = reply.header("content-type");
  co_return api_error(api_error_from_body(status, body, ct));
}

boost::asio::awaitable<Result<std::string>> read_body(HttpResponse& reply, std::size_t cap) {
  co_return co_await reply.bytes(cap);
}

Error decode_error(Error e) { return Error("error decoding response body", std::move(e)); }

std::string encode_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    // Segments are encoded one at a time so that the separators stay as they are: "a b/c" gives
    // "a%20b", then '/', then "c". Empty segments are kept, so "/x/" comes out unchanged.
    out += percent_encode_segment(path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    start = slash + 1;
  }
  return out;
}

}  // namespace ostrel
