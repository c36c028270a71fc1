// All of the project's Boost.Beast client code lives in this file: Beast is
// heavy to compile, and the header keeps it out of everyone else's way.
#include "websocket/websocket.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cctype>
#include <charconv>
#include <system_error>
#include <variant>

#include "text/ascii.hpp"

namespace ostrel {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The library's error as the cause of our message, with its code as payload.
Error wrap(std::string message, const error_code& ec) {
  // The cast turns Boost's code into the standard type, so the payload is a std::error_code rather
  // than a Boost one.
  return Error(std::move(message), Error::with(ec.message(), static_cast<std::error_code>(ec)));
}

// Visible ASCII, space and tab: what an HTTP header value may hold without
// changing the shape of the request.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if (c == '\t') continue;
    // CR (0x0d) and LF (0x0a) fall under 0x20, so a value cannot end its header line and begin
    // another; DEL and the bytes of any non-ASCII character fall above 0x7e. An empty value
    // passes.
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// Expects the host without brackets ("::1", not "[::1]"), as parse_websocket_url leaves it.
// connect() uses the answer to choose numeric resolution, the kind of certificate check and
// whether SNI is sent.
bool is_ip_literal(const std::string& host) {
  error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

// The same event shows up under different codes depending on the layer that notices it: a TLS peer
// that drops the connection without its closing alert gives stream_truncated, a plain one eof or a
// reset.
bool ended_without_close(const error_code& ec) {
  return ec == net::error::eof || ec == ssl::error::stream_truncated ||
         ec == net::error::connection_reset || ec == net::error::broken_pipe ||
         ec == http::error::end_of_stream;
}

// The operations turn Asio's exceptions on cancellation off, and with them the
// check Asio makes before it starts each operation: a stop that arrives between
// two steps (after the connection, before the handshake; between two reads)
// would be lost, and the next step would wait on the server as if nothing had
// happened. Each step looks first.
net::awaitable<bool> stop_requested() {
  // The cancellation state is that of the whole chain of awaiting coroutines, so this helper sees
  // a stop aimed at its caller.
  const auto state = co_await net::this_coro::cancellation_state;
  co_return state.cancelled() != net::cancellation_type::none;
}

// Stands in for the result of a step that was not started, so callers see the same code as for an
// operation cancelled midway.
const error_code kAborted = net::error::operation_aborted;

Error read_error(const error_code& ec) {
  if (ended_without_close(ec)) return wrap("connexion WebSocket interrompue sans fermeture", ec);
  return wrap("lecture WebSocket impossible", ec);
}

// Three outcomes: a text message, an empty optional once the connection was closed by the closing
// handshake, or an error. An empty text message comes back as an engaged optional holding "", so
// it is not mistaken for the close.
template <class Ws>
net::awaitable<Result<std::optional<std::string>>> read_on(Ws& ws, beast::flat_buffer& buffer) {
  for (;;) {
    // async_read appends to the buffer: without this, a skipped binary message or the previous
    // text would be prefixed to the next one.
    buffer.clear();
    if (co_await stop_requested()) co_return read_error(kAborted);
    error_code ec;
    co_await ws.async_read(buffer, net::redirect_error(net::use_awaitable, ec));
    if (ec == websocket::error::closed) co_return std::optional<std::string>();
    if (ec) co_return read_error(ec);
    if (!ws.got_text()) continue;  // binary messages carry nothing for us
    co_return std::optional<std::string>(beast::buffers_to_string(buffer.data()));
  }
}

template <class Ws>
net::awaitable<Status> close_on(Ws& ws) {
  if (co_await stop_requested()) co_return wrap("fermeture WebSocket impossible", kAborted);
  error_code ec;
  co_await ws.async_close(websocket::close_code::normal, net::redirect_error(net::use_awaitable, ec));
  // The closed code means the closing handshake is already complete, which is what the caller
  // asked for, so it counts as success.
  if (ec && ec != websocket::error::closed) co_return wrap("fermeture WebSocket impossible", ec);
  co_return Status();
}

// Only `authorization` is added; anything a library would add on its own
// (a user agent) is taken away.
template <class Ws>
void decorate(Ws& ws, const std::string& token) {
  // Must run before the handshake, since the stream calls the decorator while building the upgrade
  // request. The lambda owns its header value, so the token need not outlive this call.
  ws.set_option(websocket::stream_base::decorator([value = "Bearer " + token](websocket::request_type& req) {
    req.erase(http::field::user_agent);
    req.set("authorization", value);
  }));
}

template <class Ws>
net::awaitable<Status> handshake(Ws& ws, const WebSocketUrl& url) {
  if (co_await stop_requested()) co_return wrap("poignée de main WebSocket impossible", kAborted);
  websocket::response_type res;
  error_code ec;
  co_await ws.async_handshake(res, url.host_header, url.target,
                              net::redirect_error(net::use_awaitable, ec));
  // The server answered with something other than a switch of protocols. The response was stored
  // in res, so its status can be shown, which says more than the library's code.
  if (ec == websocket::error::upgrade_declined) {
    co_return Error("poignée de main WebSocket refusée : HTTP " +
                    std::to_string(res.result_int()) + " " + std::string(res.reason()));
  }
  if (ec) co_return wrap("poignée de main WebSocket impossible", ec);
  co_return Status();
}

}  // namespace

struct WebSocketClient::Impl {
  std::unique_ptr<ssl::context> tls;  // outlives the stream that uses it
  // Holds a null PlainWs pointer until connect() has finished its handshake. A WebSocketClient is
  // built only after that, so its methods can dereference the active pointer.
  std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  // Reused from one read to the next, so two reads on the same client must not overlap.
  beast::flat_buffer buffer;
};

Result<WebSocketUrl> parse_websocket_url(std::string_view url) {
  const auto invalid = [&](const char* why) {
    return Error("adresse WebSocket inutilisable : " + std::string(url), Error(why));
  };
  WebSocketUrl out;
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return invalid("schéma manquant");
  const std::string scheme = ascii_lowercase(url.substr(0, sep));
  if (scheme == "ws") out.tls = false;
  else if (scheme == "wss") out.tls = true;
  else return invalid("schéma autre que ws ou wss");

  std::string_view rest = url.substr(sep + 3);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const auto end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // Only the authority is searched; an '@' in the path or query is accepted.
  if (authority.find('@') != std::string_view::npos) return invalid("identifiants dans l'adresse non pris en charge");

  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return invalid("adresse IPv6 mal formée");
    // The brackets are dropped because the resolver and the certificate check want the bare
    // address; shown_host puts them back for the Host header.
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalid("adresse IPv6 mal formée");
      port = after.substr(1);
    }
    error_code ec;
    net::ip::make_address_v6(out.host, ec);
    if (ec) return invalid("adresse IPv6 mal formée");
  } else {
    // Splits at the first colon, so an IPv6 address without brackets fails: "::1" leaves an empty
    // host, and "1:2:80" leaves the port "2:80", refused below.
    const auto colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) return invalid("hôte manquant");

  const char* default_port = out.tls ? "443" : "80";
  if (port.empty()) {
    out.port = default_port;
  } else {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The end pointer check refuses trailing characters such as "80x", which from_chars would
    // otherwise accept as 80.
    if (ec != std::errc() || p != port.data() + port.size() || value == 0 || value > 65535)
      return invalid("port invalide");
    // Written back from the number, so "0443" becomes "443" and still compares equal to the
    // default port below.
    out.port = std::to_string(value);
  }
  const std::string shown_host = out.host.find(':') != std::string::npos ? "[" + out.host + "]" : out.host;
  // The port is named only when it differs from the scheme's default: "::1" with port 8080 over ws
  // gives "[::1]:8080", with port 80 just "[::1]".
  out.host_header = out.port == default_port ? shown_host : shown_host + ":" + out.port;
  out.target = target.empty() ? "/" : (target.front() == '?' ? "/" + std::string(target) : std::string(target));
  return out;
}

WebSocketClient::WebSocketClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocketClient::~WebSocketClient() = default;

net::awaitable<Result<std::unique_ptr<WebSocketClient>>> WebSocketClient::connect(
    std::string url_text, std::string bearer_token, WebSocketOptions options) {
  // A cancelled operation then ends with an error value, never an exception.
  co_await net::this_coro::throw_if_cancelled(false);
  auto parsed = parse_websocket_url(url_text);
  if (!parsed) co_return std::move(parsed).error();
  const WebSocketUrl url = std::move(parsed).value();
  if (!valid_header_value(bearer_token))
    co_return Error("jeton inutilisable dans un en-tête HTTP");

  // TLS is set up before any network traffic: the system's roots (and the
  // extra CA), peer verification always on.
  const std::string tls_what = "connexion TLS avec " + url.host_header + " impossible";
  // Created early so that it owns the TLS context through all the steps below; an early return
  // releases everything.
  auto impl = std::make_unique<Impl>();
  error_code ec;
  if (url.tls) {
    impl->tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    ssl::context& ctx = *impl->tls;
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                    ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    ctx.set_default_verify_paths(ec);
    if (ec) co_return wrap(tls_what, ec);
    // Adds to the system's roots loaded above, rather than replacing them.
    if (options.extra_ca_file) {
      ctx.load_verify_file(options.extra_ca_file->string(), ec);
      if (ec) {
        co_return Error(tls_what, wrap("certificat d'autorité " + options.extra_ca_file->string() +
                                           " illisible", ec));
      }
    }
    ctx.set_verify_mode(ssl::verify_peer, ec);
    if (ec) co_return wrap(tls_what, ec);
  }

  auto ex = co_await net::this_coro::executor;
  const bool ip_literal = is_ip_literal(url.host);

  // Name resolution and TCP connection.
  if (co_await stop_requested()) co_return wrap("résolution de " + url.host + " impossible", kAborted);
  tcp::resolver resolver(ex);
  // With numeric_host the resolver only converts the address and makes no name lookup.
  auto flags = ip_literal ? tcp::resolver::numeric_host : tcp::resolver::flags();
  auto endpoints = co_await resolver.async_resolve(url.host, url.port, flags,
                                                   net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return wrap("résolution de " + url.host + " impossible", ec);
  if (co_await stop_requested()) co_return wrap("connexion à " + url.host_header + " impossible", kAborted);
  beast::tcp_stream tcp_stream(ex);
  // Tries the resolved endpoints in turn until one accepts, so ec reports a failure only when none
  // did.
  co_await tcp_stream.async_connect(endpoints, net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return wrap("connexion à " + url.host_header + " impossible", ec);
  // Sends small messages without waiting to group them. The result is not checked, as the
  // connection works without the option.
  tcp_stream.socket().set_option(tcp::no_delay(true), ec);

  if (!url.tls) {
    auto ws = std::make_unique<PlainWs>(std::move(tcp_stream));
    decorate(*ws, bearer_token);
    if (auto st = co_await handshake(*ws, url); !st) co_return std::move(st).error();
    impl->ws = std::move(ws);
    co_return std::unique_ptr<WebSocketClient>(new WebSocketClient(std::move(impl)));
  }

  // The stream keeps a reference to the context; since impl holds it by pointer, moving impl into
  // the client later does not change its address.
  auto ws = std::make_unique<TlsWs>(std::move(tcp_stream), *impl->tls);
  SSL* handle = ws->next_layer().native_handle();
  // The certificate must name the URL's host: its DNS name, or its IP address.
  if (ip_literal) {
    X509_VERIFY_PARAM* param = SSL_get0_param(handle);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str()) != 1)
      co_return Error(tls_what, Error("adresse IP non vérifiable"));
  } else {
    // A wildcard must fill a whole label: "*.example.org" can match, "w*.example.org" cannot.
    SSL_set_hostflags(handle, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(handle, url.host.c_str()) != 1)
      co_return Error(tls_what, Error("nom d'hôte non vérifiable"));
    // SNI, for a host name only (never for an IP literal).
    if (SSL_set_tlsext_host_name(handle, url.host.c_str()) != 1)
      co_return Error(tls_what, Error("indication du nom de serveur refusée"));
  }
  if (co_await stop_requested()) co_return wrap(tls_what, kAborted);
  // The expected name and SNI must be set before this point, because SNI travels in the first
  // handshake message and the name is checked during verification.
  co_await ws->next_layer().async_handshake(ssl::stream_base::client,
                                            net::redirect_error(net::use_awaitable, ec));
  if (ec) {
    // When the certificate was the cause, the verification result gives the precise reason
    // (expired, wrong host), where ec only says that the handshake failed.
    const long verify = SSL_get_verify_result(handle);
    if (verify != X509_V_OK) {
      co_return Error(tls_what, Error(std::string("certificat refusé : ") +
                                      X509_verify_cert_error_string(verify)));
    }
    co_return wrap(tls_what, ec);
  }
  decorate(*ws, bearer_token);
  if (auto st = co_await handshake(*ws, url); !st) co_return std::move(st).error();
  impl->ws = std::move(ws);
  co_return std::unique_ptr<WebSocketClient>(new WebSocketClient(std::move(impl)));
}

net::awaitable<Result<std::optional<std::string>>> WebSocketClient::read_text() {
  // Set again here because this setting belongs to the running coroutine, which need not be the
  // one that called connect().
  co_await net::this_coro::throw_if_cancelled(false);
  if (auto* p = std::get_if<std::unique_ptr<PlainWs>>(&impl_->ws))
    co_return co_await read_on(**p, impl_->buffer);
  co_return co_await read_on(*std::get<std::unique_ptr<TlsWs>>(impl_->ws), impl_->buffer);
}

net::awaitable<Status> WebSocketClient::close() {
  co_await net::this_coro::throw_if_cancelled(false);
  // The alternative stored by connect() tells plain from TLS; when it is not the plain stream, it
  // must be the TLS one.
  if (auto* p = std::get_if<std::unique_ptr<PlainWs>>(&impl_->ws)) co_return co_await close_on(**p);
  co_return co_await close_on(*std::get<std::unique_ptr<TlsWs>>(impl_->ws));
}

}  // namespace ostrel
