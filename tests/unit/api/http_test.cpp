// The HTTP layer against a scripted loopback responder: wire form, redirects, errors,
// stalls, cancellation and streaming in bounded memory.
#include "api/http.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/api_client.hpp"
#include "loopback.hpp"
#include "run.hpp"
#include "runtime/runtime.hpp"

namespace ostrel {
namespace {

using testing::Loopback;
using testing::RawRequest;
using testing::Reply;
using testing::run_co;
using testing::simple_reply;
namespace asio = boost::asio;

ApiClient client_for(const std::string& base, std::optional<std::string> token = std::nullopt,
                     HttpOptions options = {}) {
  auto c = http_client(base, std::move(token), std::move(options));
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

// Sends and reads the whole reply: status and body, or the error's full text.
struct Outcome {
  int status = 0;
  std::string body;
  std::string error;
  std::vector<HttpHeader> headers;
};

Outcome exchange(HttpRequest req) {
  return run_co([](HttpRequest req) -> asio::awaitable<Outcome> {
    Outcome o;
    auto r = co_await send(std::move(req));
    if (!r) {
      o.error = r.error().full();
      co_return o;
    }
    o.status = r->status();
    o.headers = r->headers();
    auto b = co_await r->bytes(1u << 30);
    if (!b) o.error = b.error().full();
    else o.body = std::move(*b);
    co_return o;
  }(std::move(req)));
}

std::vector<std::string> header_names(const RawRequest& r) {
  std::vector<std::string> out;
  for (const auto& [n, v] : r.headers) out.push_back(n);
  return out;
}

TEST(Http, GetSendsIdentityAcceptAndBearerInOrder) {
  Loopback srv([](const RawRequest&) { return simple_reply(200, "[]"); });
  // Trailing slashes of the server address are dropped; the token follows "Bearer ".
  ApiClient c = client_for(srv.url("/base//"), "T0k");
  EXPECT_EQ(c.base, srv.url("/base"));
  auto req = api_request(c, HttpMethod::Get, "/api/tree");
  req.query({{"path", ""}, {"recursive", "true"}});
  Outcome o = exchange(std::move(req));
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(o.body, "[]");
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const RawRequest& r = reqs[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/base/api/tree?path=&recursive=true");
  EXPECT_EQ(header_names(r), (std::vector<std::string>{"Host", "User-Agent", "Accept", "Authorization"}));
  EXPECT_EQ(*r.header("user-agent"), "ostrel-client/0.1.0");
  EXPECT_EQ(*r.header("accept"), "*/*");
  EXPECT_EQ(*r.header("authorization"), "Bearer T0k");
}

TEST(Http, ClientWithoutTokenSendsNoAuthorization) {
  Loopback srv([](const RawRequest&) { return simple_reply(204, ""); });
  Outcome o = exchange(api_request(client_for(srv.url()), HttpMethod::Post, "/api/auth/logout"));
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.status, 204);
  auto r = srv.requests().at(0);
  EXPECT_EQ(r.header("authorization"), nullptr);
  EXPECT_EQ(r.header("content-type"), nullptr);
  EXPECT_EQ(r.header("expect"), nullptr);
  EXPECT_EQ(r.body_length, 0u);
}

TEST(Http, JsonBodyCarriesTypeAndLength) {
  Loopback srv([](const RawRequest&) { return simple_reply(200, "{}"); });
  auto req = api_request(client_for(srv.url()), HttpMethod::Post, "/api/devices/heartbeat");
  req.body(R"({"a":1})", "application/json");
  ASSERT_EQ(exchange(std::move(req)).error, "");
  auto r = srv.requests().at(0);
  EXPECT_EQ(r.body, R"({"a":1})");
  EXPECT_EQ(*r.header("content-type"), "application/json");
  EXPECT_EQ(*r.header("content-length"), "7");
}

TEST(Http, StreamedUploadKeepsHeaderOrderWithoutExpectOrType) {
  Loopback srv([](const RawRequest&) { return simple_reply(200, "{}"); });
  const std::size_t size = 3u << 20;  // past the size at which curl would add Expect
  BodySource src;
  src.length = size;
  auto sent = std::make_shared<std::size_t>(0);
  auto biggest = std::make_shared<std::size_t>(0);
  src.read = [sent, biggest, size](std::span<char> buf) -> Result<std::size_t> {
    std::size_t n = std::min(buf.size(), size - *sent);
    for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<char>((*sent + i) % 251);
    *sent += n;
    *biggest = std::max(*biggest, n);
    return n;
  };
  src.rewind = [sent]() -> Status {
    *sent = 0;
    return {};
  };
  auto req = api_request(client_for(srv.url(), "t"), HttpMethod::Put, "/api/files/a");
  req.header("x-ostrel-hash", "h");
  req.header("x-ostrel-mtime", "-5");
  req.header("content-length", std::to_string(size));
  req.header("x-ostrel-base", "");
  req.body(std::move(src));
  ASSERT_EQ(exchange(std::move(req)).error, "");
  auto r = srv.requests().at(0);
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(header_names(r), (std::vector<std::string>{"Host", "User-Agent", "Accept", "Authorization",
                                                       "x-ostrel-hash", "x-ostrel-mtime", "content-length",
                                                       "x-ostrel-base"}));
  EXPECT_EQ(*r.header("x-ostrel-base"), "");
  EXPECT_EQ(r.body_length, size);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < size; ++i) sum += (i % 251);
  EXPECT_EQ(r.body_sum, sum);
  // The source fills large blocks, not small pieces: a few reads per megabyte.
  EXPECT_GE(*biggest, 64u * 1024);
}

TEST(Http, HeaderValueWithControlCharacterIsRefusedBeforeSending) {
  Loopback srv([](const RawRequest&) { return simple_reply(200, ""); });
  auto req = api_request(client_for(srv.url()), HttpMethod::Get, "/x");
  req.header("x-ostrel-base", "a\r\nInjected: 1");
  Outcome o = exchange(std::move(req));
  EXPECT_EQ(o.error.rfind("builder error", 0), 0u) << o.error;
  EXPECT_TRUE(srv.requests().empty());
}

TEST(Http, UnusableAddressFailsWithoutTraffic) {
  for (std::string server : {"", "not a url", "http://:80"}) {
    ApiClient c = client_for(server);
    Outcome o = exchange(api_request(c, HttpMethod::Get, "/api/tree"));
    EXPECT_EQ(o.error.rfind("builder error: ", 0), 0u) << server << " -> " << o.error;
  }
}

TEST(Http, RefusedConnectionNamesTheUrl) {
  int port;
  {
    Loopback srv([](const RawRequest&) { return simple_reply(200, ""); });
    port = srv.port();
  }
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto req = api_request(client_for(base), HttpMethod::Get, "/api/tree");
  req.query({{"path", "a b"}, {"recursive", "false"}});
  Outcome o = exchange(std::move(req));
  EXPECT_EQ(o.error.rfind("error sending request for url (" + base + "/api/tree?path=a+b&recursive=false): ", 0), 0u)
      << o.error;
}

// Answers /r/N with a redirect to /r/N-1 and /r/0 with 200.
Reply redirect_chain(const RawRequest& r) {
  if (r.target.starts_with("/r/")) {
    int n = std::stoi(r.target.substr(3));
    if (n == 0) return simple_reply(200, "end");
    return simple_reply(302, "", "Location: /r/" + std::to_string(n - 1) + "\r\n");
  }
  return simple_reply(404, "");
}

TEST(Http, TenRedirectsAreFollowedTheEleventhFails) {
  Loopback srv(redirect_chain);
  ApiClient c = client_for(srv.url());
  Outcome ok = exchange(api_request(c, HttpMethod::Get, "/r/10"));
  EXPECT_EQ(ok.error, "");
  EXPECT_EQ(ok.body, "end");
  Outcome bad = exchange(api_request(c, HttpMethod::Get, "/r/11"));
  EXPECT_EQ(bad.error.rfind("error following redirect for url (" + srv.url("/r/1") + ")", 0), 0u) << bad.error;
}

TEST(Http, RedirectRulesOnMethodBodyAndStatus) {
  Loopback srv([](const RawRequest& r) {
    if (r.target == "/see-other") return simple_reply(303, "", "Location: /dest\r\n");
    if (r.target == "/temp") return simple_reply(307, "", "Location: /dest\r\n");
    if (r.target == "/multiple") return simple_reply(300, "choose", "Location: /dest\r\n");
    return simple_reply(200, r.method + ":" + r.body);
  });
  ApiClient c = client_for(srv.url());
  auto post = [&](const char* path) {
    auto req = api_request(c, HttpMethod::Post, path);
    req.body("payload", "application/json");
    return exchange(std::move(req));
  };
  EXPECT_EQ(post("/see-other").body, "GET:");
  EXPECT_EQ(post("/temp").body, "POST:payload");
  Outcome m = post("/multiple");
  EXPECT_EQ(m.status, 300);
  EXPECT_EQ(m.body, "choose");
}

TEST(Http, AuthorizationStaysWithItsOrigin) {
  Loopback other([](const RawRequest&) { return simple_reply(200, "other"); });
  Loopback srv([&](const RawRequest& r) {
    if (r.target == "/away") return simple_reply(302, "", "Location: " + other.url("/landing") + "\r\n");
    if (r.target == "/here") return simple_reply(302, "", "Location: /landing\r\n");
    return simple_reply(200, "same");
  });
  ApiClient c = client_for(srv.url(), "secret");
  EXPECT_EQ(exchange(api_request(c, HttpMethod::Get, "/away")).body, "other");
  EXPECT_EQ(other.requests().at(0).header("authorization"), nullptr);
  EXPECT_EQ(exchange(api_request(c, HttpMethod::Get, "/here")).body, "same");
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 3u);
  ASSERT_NE(reqs[2].header("authorization"), nullptr);
  EXPECT_EQ(*reqs[2].header("authorization"), "Bearer secret");
}

TEST(Http, NoCookiesAndBodiesReadAsSent) {
  Loopback srv([](const RawRequest&) {
    return simple_reply(200, "\x1f\x8b raw", "Set-Cookie: session=1; Path=/\r\nContent-Encoding: gzip\r\n");
  });
  ApiClient c = client_for(srv.url());
  EXPECT_EQ(exchange(api_request(c, HttpMethod::Get, "/a")).body, "\x1f\x8b raw");
  EXPECT_EQ(exchange(api_request(c, HttpMethod::Get, "/a")).body, "\x1f\x8b raw");
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].header("cookie"), nullptr);
  EXPECT_EQ(reqs[1].header("accept-encoding"), nullptr);
}

TEST(Http, ConnectionsAreReused) {
  Loopback srv([](const RawRequest&) { return simple_reply(200, "x"); });
  ApiClient c = client_for(srv.url());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(exchange(api_request(c, HttpMethod::Get, "/a")).body, "x");
  ApiClient d = client_for(srv.url());  // another client shares the same pool
  EXPECT_EQ(exchange(api_request(d, HttpMethod::Get, "/a")).body, "x");
  // A reply dropped with its short body unread leaves the connection usable.
  for (int i = 0; i < 2; ++i) {
    auto status = run_co([](ApiClient c) -> asio::awaitable<int> {
      auto r = co_await send(api_request(c, HttpMethod::Post, "/a"));
      co_return r ? r->status() : 0;
    }(c));
    EXPECT_EQ(status, 200);
  }
  EXPECT_EQ(exchange(api_request(d, HttpMethod::Get, "/a")).body, "x");
  EXPECT_EQ(srv.requests().size(), 7u);
  EXPECT_EQ(srv.connections(), 1);
}

// Headers, then the body stalls: the stall limit ends the read.
TEST(Http, StalledReplyTimesOut) {
  Loopback srv([](const RawRequest& r) {
    Reply rep;
    bool head = r.target == "/head";
    rep.custom = [head](asio::ip::tcp::socket& s) {
      if (head) boost::asio::write(s, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab")));
      char c;
      boost::system::error_code ec;
      s.read_some(asio::buffer(&c, 1), ec);  // until the client gives up
    };
    return rep;
  });
  HttpOptions o;
  o.stall_limit = std::chrono::seconds(1);
  ApiClient c = client_for(srv.url(), std::nullopt, o);
  Outcome body = exchange(api_request(c, HttpMethod::Get, "/head"));
  EXPECT_EQ(body.status, 200);
  EXPECT_EQ(body.error.rfind("request or response body error: ", 0), 0u) << body.error;
  Outcome nothing = exchange(api_request(c, HttpMethod::Get, "/none"));
  EXPECT_EQ(nothing.error.rfind("error sending request for url (" + srv.url("/none") + "): ", 0), 0u)
      << nothing.error;
}

// The head, part of the body and the end of the connection arrive together: the
// reply still comes with its status, and what fails is its body.
TEST(Http, ReplyCutShortRightAfterItsHeadFailsAsABodyError) {
  Loopback srv([](const RawRequest&) {
    Reply rep;
    rep.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab";
    rep.close = true;
    return rep;
  });
  ApiClient c = client_for(srv.url());
  Outcome o = exchange(api_request(c, HttpMethod::Get, "/cut"));
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(o.error.rfind("request or response body error: ", 0), 0u) << o.error;
}

TEST(Http, CancelledAwaitAbandonsTheTransfer) {
  Loopback srv([](const RawRequest&) {
    Reply rep;
    rep.custom = [](asio::ip::tcp::socket& s) {
      char c;
      boost::system::error_code ec;
      s.read_some(asio::buffer(&c, 1), ec);
    };
    return rep;
  });
  ApiClient c = client_for(srv.url());
  using namespace boost::asio::experimental::awaitable_operators;
  bool timer_won = run_co([](ApiClient c) -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    auto v = co_await (send(api_request(c, HttpMethod::Get, "/hang")) || t.async_wait(asio::use_awaitable));
    co_return v.index() == 1;
  }(c));
  EXPECT_TRUE(timer_won);
}

// Proxies come from the environment, in upper or lower case, and NO_PROXY is obeyed.
TEST(Http, ProxiesFromTheEnvironment) {
  Loopback proxy([](const RawRequest& r) { return simple_reply(200, "via proxy " + r.target); });
  const std::string target = "http://127.0.0.1:9/x";  // nothing listens there
  struct Case {
    const char* var;
    const char* no_proxy;
    bool proxied;
  };
  for (const Case& c : {Case{"HTTP_PROXY", nullptr, true}, Case{"http_proxy", nullptr, true},
                        Case{"ALL_PROXY", nullptr, true}, Case{"http_proxy", "127.0.0.1", false}}) {
    ::setenv(c.var, proxy.url().c_str(), 1);
    if (c.no_proxy) ::setenv("NO_PROXY", c.no_proxy, 1);
    Outcome o = exchange(HttpRequest(client_for(target).http, HttpMethod::Get, target));
    ::unsetenv(c.var);
    ::unsetenv("NO_PROXY");
    if (c.proxied) {
      EXPECT_EQ(o.body, "via proxy " + target) << c.var << " " << o.error;
    } else {
      EXPECT_EQ(o.error.rfind("error sending request for url (" + target + ")", 0), 0u) << o.error;
    }
  }
}

// Peak resident memory in KiB. Under AddressSanitizer freed blocks stay quarantined, so
// the figure says nothing there and reads as 0.
long peak_rss_kib() {
#if defined(__SANITIZE_ADDRESS__)
  return 0;
#else
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
#endif
}

TEST(Http, LargeDownloadStreamsInBoundedMemory) {
  const std::uint64_t size = 100u << 20;
  Loopback srv([size](const RawRequest&) {
    Reply rep;
    rep.custom = [size](asio::ip::tcp::socket& s) {
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
      boost::asio::write(s, asio::buffer(head));
      std::string block(1 << 16, 'z');
      for (std::uint64_t sent = 0; sent < size; sent += block.size()) {
        boost::system::error_code ec;
        boost::asio::write(s, asio::buffer(block), ec);
        if (ec) return;
      }
    };
    return rep;
  });
  long before = peak_rss_kib();
  ApiClient c = client_for(srv.url());
  auto [total, biggest] = run_co([](ApiClient c) -> asio::awaitable<std::pair<std::uint64_t, std::size_t>> {
    auto r = co_await send(api_request(c, HttpMethod::Get, "/big"));
    std::uint64_t total = 0;
    std::size_t biggest = 0;
    if (!r) co_return std::pair{total, biggest};
    for (;;) {
      auto piece = co_await r->chunk();
      if (!piece || !*piece) break;
      total += (*piece)->size();
      biggest = std::max(biggest, (*piece)->size());
    }
    co_return std::pair{total, biggest};
  }(c));
  EXPECT_EQ(total, size);
  EXPECT_LE(biggest, 1u << 20);
  EXPECT_LT(peak_rss_kib() - before, 40 * 1024) << "download held in memory";
}

TEST(Http, LargeUploadStreamsInBoundedMemory) {
  const std::uint64_t size = 100u << 20;
  Loopback srv([](const RawRequest&) { return simple_reply(200, "{}"); });
  long before = peak_rss_kib();
  BodySource src;
  src.length = size;
  auto sent = std::make_shared<std::uint64_t>(0);
  src.read = [sent, size](std::span<char> buf) -> Result<std::size_t> {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - *sent));
    std::fill(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n), 'u');
    *sent += n;
    return n;
  };
  auto req = api_request(client_for(srv.url()), HttpMethod::Put, "/up");
  req.body(std::move(src));
  EXPECT_EQ(exchange(std::move(req)).error, "");
  EXPECT_EQ(srv.requests().at(0).body_length, size);
  EXPECT_LT(peak_rss_kib() - before, 40 * 1024) << "upload held in memory";
}

TEST(Http, UploadSourceErrorFailsTheSend) {
  Loopback srv([](const RawRequest&) { return simple_reply(200, "{}"); });
  BodySource src;
  src.length = 10;
  src.read = [](std::span<char>) -> Result<std::size_t> { return Error("disque illisible"); };
  auto req = api_request(client_for(srv.url()), HttpMethod::Put, "/up");
  req.body(std::move(src));
  Outcome o = exchange(std::move(req));
  EXPECT_EQ(o.error, "error sending request for url (" + srv.url("/up") + "): disque illisible");
}

// A runtime that ends as soon as its reply came in: the transfer thread may
// still hold copies of the runtime's executor from the post of that reply, and
// the runtime must not go before it let them go (a strand released after its
// io_context went locks freed memory: seen as a hang of the next request).
TEST(Http, RuntimeEndingRightAfterItsReply) {
  Loopback srv([](const RawRequest&) { return simple_reply(200, "ok"); });
  const ApiClient c = client_for(srv.url(""));
  for (int i = 0; i < 2000; ++i) {
    Runtime rt(1, 1);
    const std::string body = rt.block_on([](HttpRequest req) -> Task<std::string> {
      auto r = co_await send(std::move(req));
      if (!r) co_return r.error().full();
      auto b = co_await r->bytes(1024);
      co_return b ? *b : b.error().full();
    }(api_request(c, HttpMethod::Get, "/x")));
    ASSERT_EQ(body, "ok") << i;
  }
}

}  // namespace
}  // namespace ostrel
