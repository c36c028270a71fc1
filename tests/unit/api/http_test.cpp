// The HTTP layer against a scripted loopback responder: wire form, redirects, errors,
// stalls, cancellation and streaming in bounded memory.
#include "api/http.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <random>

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

// A body source gives exactly the length announced: one that ends sooner fails
// the send at once (the server would wait for the rest until the stall limit),
// and bytes past the length are never sent, so the connection serves again.
TEST(Http, UploadSourceIsHeldToItsAnnouncedLength) {
  Loopback srv([](const RawRequest& r) { return simple_reply(200, r.body); });
  HttpOptions slow_to_stall;
  slow_to_stall.stall_limit = std::chrono::seconds(60);
  ApiClient c = client_for(srv.url(), std::nullopt, slow_to_stall);
  auto source = [](std::string bytes, std::uint64_t length) {
    auto pos = std::make_shared<std::size_t>(0);
    BodySource src;
    src.length = length;
    src.read = [bytes, pos](std::span<char> buf) -> Result<std::size_t> {
      const std::size_t n = std::min(buf.size(), bytes.size() - *pos);
      std::copy_n(bytes.data() + *pos, n, buf.data());
      *pos += n;
      return n;
    };
    return src;
  };
  auto shorter = api_request(c, HttpMethod::Put, "/short");
  shorter.body(source("abcd", 10));
  EXPECT_EQ(exchange(std::move(shorter)).error, "error sending request for url (" + srv.url("/short") +
                                                   "): the request body ended before its announced length");
  auto longer = api_request(c, HttpMethod::Put, "/long");
  longer.body(source("abcdefghij", 4));
  Outcome o = exchange(std::move(longer));
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.body, "abcd");
  Outcome after = exchange(api_request(c, HttpMethod::Get, "/after"));
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(srv.requests().back().target, "/after");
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

// What a body sink was given, and how stream_to ended.
struct Streamed {
  int status = 0;
  std::string result;  // "true", "false" or the error's full text
  std::string bytes;   // what the sink took
  int calls = 0;
  int calls_after_end = 0;  // a sink called once the await completed
  bool on_caller_thread = false;
};

struct SinkScript {
  std::chrono::milliseconds wait_before{0};  // between the head and stream_to
  int fail_at_call = 0;                      // the sink's error on that call (1 = first)
  int stop_at_call = 0;                      // the sink wants no more from that call on
  std::chrono::milliseconds per_call{0};     // a slow sink
};

Streamed stream_reply(const ApiClient& c, const std::string& path, SinkScript script,
                      std::optional<std::chrono::milliseconds> cancel_after = std::nullopt) {
  auto seen = std::make_shared<Streamed>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto calls = std::make_shared<std::atomic<int>>(0);
  const auto caller = std::this_thread::get_id();
  auto sink = [seen, ended, calls, caller, script](std::span<const char> piece) -> Result<bool> {
    const int n = ++*calls;
    if (*ended) ++seen->calls_after_end;
    if (std::this_thread::get_id() == caller) seen->on_caller_thread = true;
    if (script.per_call.count() > 0) std::this_thread::sleep_for(script.per_call);
    if (n == script.fail_at_call) return Error("disque plein");
    if (script.stop_at_call > 0 && n >= script.stop_at_call) return false;
    seen->bytes.append(piece.data(), piece.size());
    return true;
  };
  run_co([](const ApiClient& c, std::string path, SinkScript script, std::optional<std::chrono::milliseconds> cancel_after,
            std::shared_ptr<Streamed> seen, std::shared_ptr<std::atomic<bool>> ended,
            BodySink sink) -> asio::awaitable<bool> {
    auto r = co_await send(api_request(c, HttpMethod::Get, path));
    if (!r) {
      seen->result = r.error().full();
      co_return false;
    }
    seen->status = r->status();
    asio::steady_timer t(co_await asio::this_coro::executor);
    if (script.wait_before.count() > 0) {
      t.expires_after(script.wait_before);
      co_await t.async_wait(asio::use_awaitable);
    }
    if (cancel_after) {
      using namespace boost::asio::experimental::awaitable_operators;
      t.expires_after(*cancel_after);
      auto v = co_await (r->stream_to(std::move(sink)) || t.async_wait(asio::use_awaitable));
      seen->result = v.index() == 1 ? "timer" : "stream";
    } else {
      Result<bool> done = co_await r->stream_to(std::move(sink));
      seen->result = !done ? done.error().full() : *done ? "true" : "false";
    }
    *ended = true;
    // Time for a sink still called after the end to show it.
    t.expires_after(std::chrono::milliseconds(150));
    co_await t.async_wait(asio::use_awaitable);
    co_return true;
  }(c, path, script, cancel_after, seen, ended, std::move(sink)));
  seen->calls = *calls;
  return *seen;
}

// A body of `size` pseudo-random bytes.
std::string body_of(std::size_t size) {
  std::mt19937 rng(static_cast<std::uint32_t>(size));
  std::string b(size, '\0');
  std::generate(b.begin(), b.end(), [&rng] { return static_cast<char>(rng()); });
  return b;
}

Reply streamed_reply(const std::string& body, std::size_t piece, std::chrono::milliseconds pause = {},
                     std::size_t cut_at = std::string::npos) {
  Reply rep;
  rep.custom = [body, piece, pause, cut_at](asio::ip::tcp::socket& s) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    boost::system::error_code ec;
    boost::asio::write(s, asio::buffer(head), ec);
    const std::size_t end = std::min(body.size(), cut_at);
    for (std::size_t at = 0; at < end && !ec; at += piece) {
      boost::asio::write(s, asio::buffer(body.data() + at, std::min(piece, end - at)), ec);
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
  };
  return rep;
}

// The body reaches the sink whole and in order, on the transfer thread, whatever
// came with the head and whether the transfer was paused before the sink came.
TEST(HttpSink, TakesTheWholeBodyOnTheTransferThread) {
  const std::string small = "hello";
  const std::string large = body_of(5u << 20);
  Loopback srv([&](const RawRequest& r) {
    if (r.target == "/small") return simple_reply(200, small);
    return streamed_reply(large, 100000);
  });
  ApiClient c = client_for(srv.url());
  struct Case {
    const char* path;
    std::chrono::milliseconds wait_before;
    const std::string* body;
  };
  for (const Case& k : {Case{"/small", std::chrono::milliseconds(0), &small},
                        Case{"/small", std::chrono::milliseconds(100), &small},
                        Case{"/large", std::chrono::milliseconds(0), &large},
                        // The held buffer fills and the transfer pauses before the sink comes.
                        Case{"/large", std::chrono::milliseconds(300), &large}}) {
    SCOPED_TRACE(std::string(k.path) + " after " + std::to_string(k.wait_before.count()) + " ms");
    Streamed s = stream_reply(c, k.path, SinkScript{k.wait_before});
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.result, "true");
    EXPECT_TRUE(s.bytes == *k.body) << s.bytes.size() << " bytes of " << k.body->size();
    EXPECT_FALSE(s.on_caller_thread);
    EXPECT_EQ(s.calls_after_end, 0);
  }
}

// Requests sent while a sink takes a long body make the transfer step aside for
// a moment (its piece held back, then given again): the body still reaches the
// sink whole, each byte once and in order.
TEST(HttpSink, BodyStaysWholeWhileOtherRequestsComeAndGo) {
  const std::string large = body_of(4u << 20);
  Loopback srv([&](const RawRequest& r) {
    if (r.target == "/small") return simple_reply(200, "ok");
    return streamed_reply(large, 32768, std::chrono::milliseconds(1));
  });
  ApiClient c = client_for(srv.url());
  using namespace boost::asio::experimental::awaitable_operators;
  auto [taken, chatter] = run_co([](ApiClient c) -> asio::awaitable<std::pair<std::string, int>> {
    std::string taken;
    bool ended = false;
    auto stream = [&]() -> asio::awaitable<std::string> {
      auto r = co_await send(api_request(c, HttpMethod::Get, "/large"));
      if (!r) co_return r.error().full();
      auto done = co_await r->stream_to([&taken](std::span<const char> piece) -> Result<bool> {
        taken.append(piece.data(), piece.size());
        return true;
      });
      ended = true;
      co_return !done ? done.error().full() : *done ? "true" : "false";
    };
    auto others = [&]() -> asio::awaitable<int> {
      int ok = 0;
      while (!ended) {
        auto r = co_await send(api_request(c, HttpMethod::Get, "/small"));
        if (r && r->status() == 200 && (co_await r->bytes(16)).ok()) ++ok;
      }
      co_return ok;
    };
    auto [result, ok] = co_await (stream() && others());
    EXPECT_EQ(result, "true");
    co_return std::pair{std::move(taken), ok};
  }(c));
  EXPECT_GT(chatter, 0);
  EXPECT_TRUE(taken == large) << taken.size() << " bytes of " << large.size();
}

// The sink's error fails the transfer as a body error, its text the cause, and
// the sink is not called again; a sink that takes no more ends it with false.
TEST(HttpSink, ErrorOrStopFromTheSinkEndsTheTransfer) {
  const std::string large = body_of(3u << 20);
  Loopback srv([&](const RawRequest& r) {
    if (r.target == "/small") return simple_reply(200, "hello");
    return streamed_reply(large, 65536);
  });
  ApiClient c = client_for(srv.url());
  struct Case {
    const char* path;
    SinkScript script;
    const char* result;
    int calls;
  };
  const auto late = std::chrono::milliseconds(100);  // the whole small reply held before the sink
  for (const Case& k : {Case{"/small", SinkScript{late, 1, 0}, "request or response body error: disque plein", 1},
                        Case{"/large", SinkScript{{}, 3, 0}, "request or response body error: disque plein", 3},
                        Case{"/small", SinkScript{late, 0, 1}, "false", 1},
                        Case{"/large", SinkScript{{}, 0, 2}, "false", 2}}) {
    SCOPED_TRACE(std::string(k.path) + " " + k.result);
    Streamed s = stream_reply(c, k.path, k.script);
    EXPECT_EQ(s.result, k.result);
    EXPECT_EQ(s.calls, k.calls);
    EXPECT_EQ(s.calls_after_end, 0);
  }
  // The client goes on serving requests.
  EXPECT_EQ(exchange(api_request(c, HttpMethod::Get, "/small")).body, "hello");
}

// A sink that stops early leaves a short rest to be drained: the connection serves again.
TEST(HttpSink, StoppedShortReplyKeepsTheConnection) {
  Loopback srv([](const RawRequest&) { return simple_reply(200, std::string(200000, 'x')); });
  ApiClient c = client_for(srv.url());
  Streamed s = stream_reply(c, "/a", SinkScript{{}, 0, 1});
  EXPECT_EQ(s.result, "false");
  EXPECT_EQ(exchange(api_request(c, HttpMethod::Get, "/a")).body.size(), 200000u);
  EXPECT_EQ(srv.connections(), 1);
}

// A body the server cuts short reaches the sink as an error, never as a short
// success: cut before the sink came (the failure already recorded) or while it takes.
TEST(HttpSink, BodyCutByTheServerIsAnError) {
  const std::string large = body_of(2u << 20);
  Loopback srv([&](const RawRequest& r) {
    Reply rep = r.target == "/early" ? streamed_reply(large, 65536, {}, 2) : streamed_reply(large, 65536, {}, 700000);
    return rep;
  });
  ApiClient c = client_for(srv.url());
  for (const auto& [path, wait] : {std::pair{"/early", std::chrono::milliseconds(200)},
                                   std::pair{"/late", std::chrono::milliseconds(0)}}) {
    SCOPED_TRACE(path);
    Streamed s = stream_reply(c, path, SinkScript{wait});
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.result.rfind("request or response body error: ", 0), 0u) << s.result;
    EXPECT_LT(s.bytes.size(), large.size());
    EXPECT_EQ(large.compare(0, s.bytes.size(), s.bytes), 0);
  }
}

// Cancelling the await while a slow sink takes a body that keeps coming abandons
// the transfer at once: the sink is never called once the await completed, and
// the server's writes fail long before the end of its body.
TEST(HttpSink, CancelWhileTheSinkRunsAbandonsTheTransfer) {
  auto server_cut = std::make_shared<std::atomic<int>>(0);  // 1: all sent, 2: cut
  Loopback srv([server_cut](const RawRequest&) {
    Reply rep;
    rep.custom = [server_cut](asio::ip::tcp::socket& s) {
      boost::asio::write(s, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n")));
      const std::string block(4096, 'c');
      boost::system::error_code ec;
      for (int i = 0; i < 2000 && !ec; ++i) {
        boost::asio::write(s, asio::buffer(block), ec);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      *server_cut = ec ? 2 : 1;
    };
    return rep;
  });
  ApiClient c = client_for(srv.url());
  SinkScript slow;
  slow.per_call = std::chrono::milliseconds(20);
  Streamed s = stream_reply(c, "/endless", slow, std::chrono::milliseconds(150));
  EXPECT_EQ(s.result, "timer");
  EXPECT_GT(s.calls, 0);
  EXPECT_EQ(s.calls_after_end, 0);
  while (*server_cut == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(*server_cut, 2) << "the server sent its whole body: the transfer went on";
}

// What the server saw of a sequence, in order: "in /x" as a request's head
// and body came, "out /x" as its reply was about to be written.
struct SequenceLog {
  std::mutex m;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(m);
    events.push_back(std::move(e));
  }
  std::vector<std::string> all() {
    std::lock_guard lock(m);
    return events;
  }
};

// The status and body of a started request's reply, or the error's text
// ("not sent" for a request held back by the one before).
asio::awaitable<std::string> reply_text(StartedRequest& started) {
  auto r = co_await started.reply();
  if (!r) co_return is_not_sent(r.error()) ? std::string("not sent") : r.error().full();
  auto b = co_await r->bytes(1u << 20);
  if (!b) co_return b.error().full();
  co_return std::to_string(r->status()) + " " + *b;
}

// Three PUTs, /a, /b and /d, each started to follow the one before.
struct Sequence {
  explicit Sequence(const ApiClient& c)
      : a(start(api_request(c, HttpMethod::Put, "/a").body("1"))),
        b(start(api_request(c, HttpMethod::Put, "/b").body("2"), &a)),
        d(start(api_request(c, HttpMethod::Put, "/d").body("3"), &b)) {}
  StartedRequest a, b, d;
};

// A request of a sequence goes out once the reply before it has come, on the
// same connection; a reply can be awaited long after it came.
TEST(HttpSequence, EachRequestGoesOutOnceTheOneBeforeHasItsReply) {
  auto log = std::make_shared<SequenceLog>();
  Loopback srv([log](const RawRequest& r) {
    log->add("in " + r.target);
    // A slow first reply: a request sent without waiting for it would come meanwhile.
    if (r.target == "/a") std::this_thread::sleep_for(std::chrono::milliseconds(100));
    log->add("out " + r.target);
    return simple_reply(200, "body of " + r.target);
  });
  ApiClient c = client_for(srv.url());
  auto texts = run_co([](ApiClient c) -> asio::awaitable<std::vector<std::string>> {
    Sequence q(c);
    // The last reply first: the two before it wait, taken, for their turn.
    std::vector<std::string> out;
    out.push_back(co_await reply_text(q.d));
    out.push_back(co_await reply_text(q.a));
    out.push_back(co_await reply_text(q.b));
    co_return out;
  }(c));
  EXPECT_EQ(texts, (std::vector<std::string>{"200 body of /d", "200 body of /a", "200 body of /b"}));
  EXPECT_EQ(log->all(), (std::vector<std::string>{"in /a", "out /a", "in /b", "out /b", "in /d", "out /d"}));
  EXPECT_EQ(srv.connections(), 1);
}

// A request that fails holds back every later request of its sequence: the
// server never sees them, their replies say they were not sent, and a request
// outside the sequence goes out as usual.
TEST(HttpSequence, AFailedRequestHoldsBackTheRestOfItsSequence) {
  struct Case {
    const char* name;
    std::function<Reply()> first_reply;
  };
  auto status = [](int code) { return [code] { return simple_reply(code, "{}"); }; };
  const Case cases[] = {
      {"server error", status(500)},
      {"refused session", status(401)},
      {"redirect without a place", status(302)},
      {"not found", status(404)},
      {"connection closed unanswered",
       [] {
         Reply r;
         r.custom = [](asio::ip::tcp::socket&) {};
         return r;
       }},
      {"body cut short",
       [] {
         Reply r;
         r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab";
         r.close = true;
         return r;
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto log = std::make_shared<SequenceLog>();
    Loopback srv([log, &k](const RawRequest& r) {
      log->add("in " + r.target);
      return r.target == "/a" ? k.first_reply() : simple_reply(200, "ok");
    });
    ApiClient c = client_for(srv.url());
    auto texts = run_co([](ApiClient c) -> asio::awaitable<std::vector<std::string>> {
      Sequence q(c);
      std::vector<std::string> out;
      out.push_back(co_await reply_text(q.d));
      out.push_back(co_await reply_text(q.b));
      (void)co_await reply_text(q.a);
      StartedRequest alone = start(api_request(c, HttpMethod::Get, "/alone"));
      out.push_back(co_await reply_text(alone));
      co_return out;
    }(c));
    EXPECT_EQ(texts, (std::vector<std::string>{"not sent", "not sent", "200 ok"}));
    EXPECT_EQ(log->all(), (std::vector<std::string>{"in /a", "in /alone"}));
  }
}

// A request refused before it reached the engine, kept back by its body's
// check as it was to go out, or dropped unawaited while the server works on
// it, holds back the next one too.
TEST(HttpSequence, ARequestRefusedOrDroppedHoldsBackTheNext) {
  auto log = std::make_shared<SequenceLog>();
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> opened = gate->get_future().share();
  Loopback srv([log, opened](const RawRequest& r) {
    log->add("in " + r.target);
    if (r.target == "/held") opened.wait();  // answered once the test has seen what followed
    return simple_reply(200, "ok");
  });
  ApiClient c = client_for(srv.url());
  auto texts = run_co([](ApiClient c, std::shared_ptr<SequenceLog> log) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    {
      HttpRequest bad = api_request(c, HttpMethod::Put, "/bad");
      bad.header("x-bad", "a\nb");
      StartedRequest refused = start(std::move(bad));
      StartedRequest next = start(api_request(c, HttpMethod::Put, "/after-bad"), &refused);
      out.push_back(co_await reply_text(refused));
      out.push_back(co_await reply_text(next));
    }
    {
      BodySource checked = memory_body("x");
      checked.check = [] { return Status(Error("gone")); };
      StartedRequest refused = start(api_request(c, HttpMethod::Put, "/checked").body(std::move(checked)));
      StartedRequest next = start(api_request(c, HttpMethod::Put, "/after-checked"), &refused);
      out.push_back(co_await reply_text(refused));
      out.push_back(co_await reply_text(next));
    }
    std::optional<StartedRequest> held = start(api_request(c, HttpMethod::Put, "/held"));
    StartedRequest next = start(api_request(c, HttpMethod::Put, "/after-held"), &*held);
    // Dropped once the server has it.
    auto server_has_it = [&log] {
      const auto seen = log->all();
      return std::find(seen.begin(), seen.end(), "in /held") != seen.end();
    };
    for (int i = 0; i < 4000 && !server_has_it(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    held.reset();
    out.push_back(co_await reply_text(next));
    co_return out;
  }(c, log));
  gate->set_value();
  EXPECT_EQ(texts, (std::vector<std::string>{"builder error: failed to parse header value", "not sent",
                                              "request not sent: gone", "not sent", "not sent"}));
  const auto seen = log->all();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "in /held"), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "in /after-held"), 0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "in /after-bad"), 0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "in /checked"), 0);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "in /after-checked"), 0);
}

}  // namespace
}  // namespace ostrel
