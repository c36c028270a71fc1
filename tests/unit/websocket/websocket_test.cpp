// The WebSocket transport against a small Beast server on 127.0.0.1, plain and
// over TLS with certificates made for the test by the `openssl` command.
#include "websocket/websocket.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program; run_command passes it on so that the child runs
// with the test's own environment.
extern char** environ;

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace fs = std::filesystem;
using tcp = boost::asio::ip::tcp;
using ostrel::WebSocketClient;

// ---------------------------------------------------------------- certificates

int run_command(std::vector<std::string> args) {
  // The pointers refer to the strings in args, which is taken by value and so stays alive until
  // the child has been waited for. The list must not be empty, since argv[0] names the program,
  // and it has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  // Descriptors 1 and 2 are the child's standard output and standard error, so the command's
  // chatter stays out of the test log.
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  // posix_spawnp returns its error number directly. On failure pid holds nothing usable, so the
  // function must leave before waitpid.
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal has no exit status; it is reported as -1, which callers comparing
  // with 0 take as a failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A throwaway set of keys and certificates in its own temporary folder, removed with the object.
// The paths are filled in even when a command failed, so a test has to check ok before using them.
struct Certs {
  fs::path dir;
  fs::path ca;                      // the test CA
  fs::path good_cert, good_key;     // signed by the CA for IP 127.0.0.1
  fs::path other_cert, other_key;   // signed by the CA for another name only
  fs::path self_cert, self_key;     // self-signed for IP 127.0.0.1, trusted by nobody
  bool ok = false;

  Certs() {
    std::string tmpl = (fs::temp_directory_path() / "ostrel-ws-certs-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, hence the writable string rather than a constant.
    dir = ::mkdtemp(tmpl.data());
    ca = dir / "ca.pem";
    // -nodes leaves the keys unencrypted, so the server can load them without a passphrase; -batch
    // below keeps openssl from asking questions.
    const auto key_args = std::vector<std::string>{"-newkey", "ec", "-pkeyopt",
                                                   "ec_paramgen_curve:prime256v1", "-nodes"};
    auto req = [&](std::vector<std::string> extra) {
      std::vector<std::string> a{"openssl", "req", "-batch"};
      a.insert(a.end(), key_args.begin(), key_args.end());
      a.insert(a.end(), extra.begin(), extra.end());
      return run_command(a) == 0;
    };
    // Makes a key and a signing request, then has the CA sign the request. The subject alternative
    // name goes through the extension file given to the signing step, because the request is
    // created with a subject only.
    auto sign = [&](const std::string& name, const std::string& san) {
      const fs::path ext = dir / (name + ".ext");
      std::ofstream(ext) << "subjectAltName=" << san
                         << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
      return req({"-keyout", (dir / (name + ".key")).string(), "-out",
                  (dir / (name + ".csr")).string(), "-subj", "/CN=" + name}) &&
             run_command({"openssl", "x509", "-req", "-in", (dir / (name + ".csr")).string(),
                          "-CA", ca.string(), "-CAkey", (dir / "ca.key").string(),
                          "-CAcreateserial", "-days", "2", "-extfile", ext.string(), "-out",
                          (dir / (name + ".pem")).string()}) == 0;
    };
    // The order matters: sign() needs ca.key and ca.pem, which the first command writes. The chain
    // stops at the first failure and leaves ok false.
    ok = req({"-x509", "-days", "2", "-subj", "/CN=Ostrel test CA", "-keyout",
              (dir / "ca.key").string(), "-out", ca.string(), "-addext",
              "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}) &&
         sign("good", "IP:127.0.0.1") && sign("other", "DNS:other.example") &&
         req({"-x509", "-days", "2", "-subj", "/CN=127.0.0.1", "-keyout",
              (dir / "self.key").string(), "-out", (dir / "self.pem").string(), "-addext",
              "subjectAltName=IP:127.0.0.1"});
    good_cert = dir / "good.pem", good_key = dir / "good.key";
    other_cert = dir / "other.pem", other_key = dir / "other.key";
    self_cert = dir / "self.pem", self_key = dir / "self.key";
  }
  ~Certs() {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Built on the first call and shared afterwards, so tests that never ask for certificates do not
// run openssl. The folder is deleted when the process exits.
Certs& certs() {
  static Certs c;
  return c;
}

// ---------------------------------------------------------------- test server

struct Frame {
  enum Kind { text, binary, ping } kind;
  std::string data;
};

// What the server does on each connection.
struct Script {
  // Sent in this order as soon as the upgrade is accepted, before `end` takes effect.
  std::vector<Frame> frames;
  // close_frame performs the closing handshake, drop closes the TCP socket underneath it, and
  // read_until_closed keeps reading until the client goes away.
  enum End { close_frame, drop, read_until_closed } end = close_frame;
  // 0 accepts the upgrade. With any other value the session ends after the HTTP response, and
  // frames and end are not used.
  int refuse_status = 0;  // answer the upgrade request with this status instead
};

// What the server saw.
struct Seen {
  std::vector<std::pair<std::string, std::string>> headers;  // request headers, as sent
  std::string target;
  bool tls_failed = false;
  bool sni_sent = false;
  int pongs = 0;
  int messages_from_client = 0;
  // "closed" stands for a complete closing handshake; any other read error leaves its message
  // here, and an exception in the session leaves "exception: ...". It stays empty when the session
  // ends without either.
  std::string end_of_read;  // how the final read ended (read_until_closed)
};

// Accepts connections on a thread of its own and plays the same script on each. A session fills a
// local Seen and publishes it under the mutex only when it is over, so the test thread never looks
// at a half-filled record; the two counters are atomic because the test thread reads them while
// the server runs.
class TestServer {
 public:
  // Port 0 lets the system pick a free port, which port() reads back. The acceptor is already
  // listening once constructed, so a client may connect before the thread gets going. The accept
  // loop is spawned before the thread starts, because run() returns at once on a context without
  // work.
  explicit TestServer(Script script, std::optional<std::pair<fs::path, fs::path>> tls = {})
      : script_(std::move(script)), acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    if (tls) {
      tls_.emplace(ssl::context::tls_server);
      tls_->use_certificate_chain_file(tls->first.string());
      tls_->use_private_key_file(tls->second.string(), ssl::context::pem);
    }
    net::co_spawn(io_, serve(), net::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestServer() {
    // Stopping makes run() return even with sessions still waiting on a client; the join then
    // ensures that no session runs while the members are destroyed.
    io_.stop();
    thread_.join();
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string url(const std::string& scheme, const std::string& path = "/api/ws") const {
    return scheme + "://127.0.0.1:" + std::to_string(port()) + path;
  }

  // Counts accepted TCP connections, including those that later fail the TLS handshake or are
  // refused.
  int connections() const { return connections_; }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Waits (at most 5 s) until `n` connections are over.
  bool wait_done(int n) {
    // 500 waits of 10 ms make the 5 s. done_ rises only after the session's record is stored, so
    // once this returns true, seen() holds at least n entries. With n = 0 it returns at once.
    for (int i = 0; i < 500 && done_ < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done_ >= n;
  }

 private:
  net::awaitable<void> serve() {
    for (;;) {
      tcp::socket sock = co_await acceptor_.async_accept(net::use_awaitable);
      ++connections_;
      // Each session runs detached, so a client that stays connected does not keep the next one
      // from being accepted.
      net::co_spawn(io_, session(std::move(sock)), net::detached);
    }
  }

  net::awaitable<void> session(tcp::socket sock) {
    Seen seen;
    try {
      if (tls_) {
        beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock)), *tls_);
        boost::system::error_code ec;
        // The error is redirected into ec so that a failed handshake is recorded as tls_failed
        // instead of reaching the catch below as an exception.
        co_await stream.async_handshake(ssl::stream_base::server,
                                        net::redirect_error(net::use_awaitable, ec));
        // Read before ec is looked at, so it is recorded for failed handshakes too; a null name
        // means that the client sent none.
        seen.sni_sent = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name) != nullptr;
        if (ec) {
          seen.tls_failed = true;
        } else {
          co_await speak(std::move(stream), seen);
        }
      } else {
        co_await speak(beast::tcp_stream(std::move(sock)), seen);
      }
    } catch (const std::exception& e) {
      seen.end_of_read = std::string("exception: ") + e.what();
    }
    // Taken after the last co_await, so the mutex is never held across a suspension. The record is
    // stored before done_ is raised, which wait_done relies on.
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(seen));
    ++done_;
  }

  // A template so that plain and TLS streams share one conversation. The upgrade request is read
  // as ordinary HTTP first, which lets the server record its headers and refuse it before any
  // WebSocket stream exists.
  template <class Stream>
  net::awaitable<void> speak(Stream stream, Seen& seen) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    co_await http::async_read(stream, buf, req, net::use_awaitable);
    seen.target = std::string(req.target());
    for (const auto& f : req) seen.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    if (script_.refuse_status) {
      http::response<http::string_body> res{static_cast<http::status>(script_.refuse_status), 11};
      res.body() = "no";
      // Sets the Content-Length, so the client can tell where the refusal's body ends.
      res.prepare_payload();
      co_await http::async_write(stream, res, net::use_awaitable);
      co_return;
    }
    websocket::stream<Stream> ws(std::move(stream));
    // Beast invokes this while a read is in progress, which is why the test that counts pongs uses
    // read_until_closed. The captured record lives in session()'s frame and outlasts the stream.
    ws.control_callback([&seen](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ++seen.pongs;
    });
    // Takes the request already read above instead of reading another one from the stream.
    co_await ws.async_accept(req, net::use_awaitable);
    for (const Frame& f : script_.frames) {
      if (f.kind == Frame::ping) {
        co_await ws.async_ping({}, net::use_awaitable);
        continue;
      }
      // Chooses text or binary for the messages that follow, so it is set again before each write.
      ws.text(f.kind == Frame::text);
      co_await ws.async_write(net::buffer(f.data), net::use_awaitable);
    }
    switch (script_.end) {
      case Script::close_frame:
        // Sends the close frame and waits for the client's own, so the session finishes only once
        // the client has answered.
        co_await ws.async_close(websocket::close_code::normal, net::use_awaitable);
        break;
      case Script::drop:
        // Goes past the WebSocket and TLS layers, so the client sees the stream end without a
        // close frame.
        beast::get_lowest_layer(ws).socket().close();
        break;
      case Script::read_until_closed:
        for (;;) {
          beast::flat_buffer in;
          boost::system::error_code ec;
          co_await ws.async_read(in, net::redirect_error(net::use_awaitable, ec));
          if (ec) {
            // Beast reports error::closed after a proper closing handshake; a connection that
            // simply vanishes gives some other error.
            seen.end_of_read = ec == websocket::error::closed ? "closed" : ec.message();
            break;
          }
          ++seen.messages_from_client;
        }
        break;
    }
  }

  Script script_;
  net::io_context io_;
  tcp::acceptor acceptor_;
  std::optional<ssl::context> tls_;
  std::thread thread_;
  std::atomic<int> connections_{0};
  std::atomic<int> done_{0};
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// ---------------------------------------------------------------- client side

class WebSocketTest : public ::testing::Test {
 protected:
  // Runs one awaitable to its end on the client's own context.
  template <class T>
  T run(net::awaitable<T> aw) {
    // co_spawn wants results it can default-construct; Result cannot be.
    std::optional<T> out;
    // After an earlier run() the context counts as stopped. Without the restart, run() would
    // return at once and f.get() would wait forever.
    io_.restart();
    auto f = net::co_spawn(
        io_, [&]() -> net::awaitable<void> { out.emplace(co_await std::move(aw)); }, net::use_future);
    io_.run();
    // Rethrows whatever the awaitable threw; when it returns normally, out has been filled.
    f.get();
    return std::move(*out);
  }

  std::unique_ptr<WebSocketClient> connect_ok(const std::string& url, ostrel::WebSocketOptions opts = {}) {
    // A function that returns a value cannot use ASSERT, so a failure is recorded here and callers
    // check the pointer. The token is the one the handshake test looks for in the Authorization
    // header.
    auto r = run(WebSocketClient::connect(url, "tok-123", std::move(opts)));
    EXPECT_TRUE(r.ok()) << r.error().full();
    return r.ok() ? std::move(r).value() : nullptr;
  }

  // Every text message up to the end of the connection, then "<closed>" or "<error: ...>".
  std::vector<std::string> read_all(WebSocketClient& c) {
    std::vector<std::string> out;
    for (;;) {
      auto r = run(c.read_text());
      if (!r.ok()) {
        out.push_back("<error: " + r.error().full() + ">");
        return out;
      }
      // Tests the optional, not the text: an empty message is still a message and is kept as "",
      // while an empty optional means that the connection was closed.
      if (!r.value()) {
        out.push_back("<closed>");
        return out;
      }
      out.push_back(*r.value());
    }
  }

  net::io_context io_;
};

// The accepted cases cover an upper-case scheme, default and empty ports, a dropped fragment and a
// query without a path, where "?q" becomes "/?q". The host header leaves out a default port, so
// ":80" with ws gives "example.org" but ":9000" is kept. An IPv6 host loses its brackets in host
// and keeps them in the header.
TEST(WebSocketUrl, Parses) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* target;
    const char* host_header;
  } cases[] = {
      {"ws://example.org", false, "example.org", "80", "/", "example.org"},
      {"WSS://example.org/api/ws", true, "example.org", "443", "/api/ws", "example.org"},
      {"wss://example.org:8443/p/api/ws?x=1#frag", true, "example.org", "8443", "/p/api/ws?x=1", "example.org:8443"},
      {"ws://example.org:80/a", false, "example.org", "80", "/a", "example.org"},
      {"ws://example.org:/a", false, "example.org", "80", "/a", "example.org"},
      {"ws://127.0.0.1:9000?q", false, "127.0.0.1", "9000", "/?q", "127.0.0.1:9000"},
      {"ws://[::1]:9000/x", false, "::1", "9000", "/x", "[::1]:9000"},
  };
  for (const auto& c : cases) {
    auto r = ostrel::parse_websocket_url(c.url);
    ASSERT_TRUE(r.ok()) << c.url << ": " << r.error().full();
    EXPECT_EQ(r->tls, c.tls) << c.url;
    EXPECT_EQ(r->host, c.host) << c.url;
    EXPECT_EQ(r->port, c.port) << c.url;
    EXPECT_EQ(r->target, c.target) << c.url;
    EXPECT_EQ(r->host_header, c.host_header) << c.url;
  }
  // Among these, ports 0 and 65536 lie just outside the valid range, "8a" is not a number, and the
  // last two have an unclosed bracket and an invalid IPv6 address.
  for (const char* bad : {"", "example.org/api/ws", "https://example.org/api/ws", "wsx://h",
                          "ws://", "ws:///path", "ws://h:0", "ws://h:65536", "ws://h:8a",
                          "ws://user@h", "ws://[::1", "ws://[zz]:1"}) {
    auto r = ostrel::parse_websocket_url(bad);
    EXPECT_FALSE(r.ok()) << bad;
    if (!r.ok()) {
      EXPECT_NE(r.error().full().find("adresse WebSocket inutilisable"), std::string::npos);
    }
  }
}

TEST_F(WebSocketTest, ReceivesTextFramesInOrderUntilTheServerCloses) {
  TestServer server({{{Frame::ping, ""},
                      {Frame::text, "{\"path\":\"a\"}"},
                      {Frame::binary, "ignored"},
                      {Frame::text, "second"},
                      {Frame::text, ""}},
                     Script::close_frame});
  auto c = connect_ok(server.url("ws"));
  ASSERT_TRUE(c);
  // Five frames give three messages: the ping and the binary frame are passed over without ending
  // the read, and the empty text frame is delivered.
  EXPECT_EQ(read_all(*c), (std::vector<std::string>{"{\"path\":\"a\"}", "second", "", "<closed>"}));
  ASSERT_TRUE(server.wait_done(1));
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  // With close_frame only an exception writes to this field, so an empty value shows that the
  // closing handshake completed.
  EXPECT_EQ(seen[0].end_of_read, "");
}

TEST_F(WebSocketTest, HandshakeCarriesOnlyTheBearerHeader) {
  TestServer server({{}, Script::close_frame});
  auto c = connect_ok(server.url("ws", "/base/api/ws"));
  ASSERT_TRUE(c);
  EXPECT_EQ(read_all(*c).back(), "<closed>");
  ASSERT_TRUE(server.wait_done(1));
  const Seen seen = server.seen().at(0);
  EXPECT_EQ(seen.target, "/base/api/ws");
  std::vector<std::string> names;
  std::string auth, host;
  for (const auto& [name, value] : seen.headers) {
    std::string lower;
    // The cast to unsigned char is needed because tolower has undefined behaviour for negative
    // values other than EOF.
    for (char ch : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    names.push_back(lower);
    if (lower == "authorization") auth = value;
    if (lower == "host") host = value;
  }
  std::sort(names.begin(), names.end());
  // Compared as a whole sorted list, so any additional header sent by the client fails the test,
  // whatever its position.
  EXPECT_EQ(names, (std::vector<std::string>{"authorization", "connection", "host", "sec-websocket-key",
                                             "sec-websocket-version", "upgrade"}));
  EXPECT_EQ(auth, "Bearer tok-123");
  EXPECT_EQ(host, "127.0.0.1:" + std::to_string(server.port()));
}

TEST_F(WebSocketTest, ClientSendsNothingButItsOwnClose) {
  // The ping sits between the two messages, so the client has to get past it to read "two".
  TestServer server({{{Frame::text, "one"}, {Frame::ping, ""}, {Frame::text, "two"}}, Script::read_until_closed});
  auto c = connect_ok(server.url("ws"));
  ASSERT_TRUE(c);
  for (const char* expected : {"one", "two"}) {
    auto r = run(c->read_text());
    ASSERT_TRUE(r.ok() && r.value()) << (r.ok() ? "closed" : r.error().full());
    EXPECT_EQ(*r.value(), expected);
  }
  auto st = run(c->close());
  EXPECT_TRUE(st.ok()) << st.error().full();
  ASSERT_TRUE(server.wait_done(1));
  const Seen seen = server.seen().at(0);
  EXPECT_EQ(seen.messages_from_client, 0);
  EXPECT_EQ(seen.pongs, 1);  // the ping was answered, by the WebSocket layer
  EXPECT_EQ(seen.end_of_read, "closed");
}

TEST_F(WebSocketTest, ConnectionDroppedWithoutCloseIsAnError) {
  TestServer server({{{Frame::text, "only"}}, Script::drop});
  auto c = connect_ok(server.url("ws"));
  ASSERT_TRUE(c);
  auto got = read_all(*c);
  // The message sent before the drop is still delivered; the lost connection shows up only on the
  // next read, as an error and not as "<closed>".
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "only");
  EXPECT_NE(got[1].find("<error: connexion WebSocket interrompue sans fermeture: "), std::string::npos) << got[1];
}

// Each connection attempt fails at a different stage: the HTTP answer, the token, the address and
// the TCP connection.
TEST_F(WebSocketTest, ConnectFailuresAreReadableErrors) {
  TestServer refusing({{}, Script::close_frame, 401});
  auto r401 = run(WebSocketClient::connect(refusing.url("ws"), "tok"));
  ASSERT_FALSE(r401.ok());
  EXPECT_NE(r401.error().full().find("poignée de main WebSocket refusée : HTTP 401"), std::string::npos)
      << r401.error().full();

  TestServer server({{}, Script::close_frame});
  auto bad_token = run(WebSocketClient::connect(server.url("ws"), "tok\r\nx-evil: 1"));
  ASSERT_FALSE(bad_token.ok());
  EXPECT_EQ(bad_token.error().full(), "jeton inutilisable dans un en-tête HTTP");
  // The token is rejected before anything is opened; its line break would otherwise have added a
  // header to the request.
  EXPECT_EQ(server.connections(), 0);

  auto bad_url = run(WebSocketClient::connect("http://127.0.0.1:1/api/ws", "tok"));
  ASSERT_FALSE(bad_url.ok());
  EXPECT_NE(bad_url.error().full().find("adresse WebSocket inutilisable"), std::string::npos);

  // A port nobody listens on any more.
  unsigned short closed_port;
  {
    net::io_context tmp;
    tcp::acceptor a(tmp, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    // The system picked this port, and the acceptor is closed at the end of the block, so a
    // connection to it is refused.
    closed_port = a.local_endpoint().port();
  }
  auto refused = run(WebSocketClient::connect("ws://127.0.0.1:" + std::to_string(closed_port) + "/", "tok"));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().full().find("connexion à 127.0.0.1:" + std::to_string(closed_port) + " impossible: "),
            std::string::npos)
      << refused.error().full();
  // The underlying system error remains reachable inside the readable message.
  EXPECT_NE(refused.error().find<std::error_code>(), nullptr);
}

// The refused rows each break one condition: the CA is not trusted, the certificate is not signed
// by it, or it names another host. The accepted row shows that the same setup works when all three
// hold.
TEST_F(WebSocketTest, TlsChecksTheCertificateAndTheAddress) {
  Certs& ct = certs();
  ASSERT_TRUE(ct.ok) << "openssl could not make the test certificates";
  struct Case {
    const char* name;
    fs::path cert, key;
    bool trust_test_ca;
    bool accepted;
    const char* why;  // OpenSSL's reason when refused
  } cases[] = {
      {"signed by the trusted test CA for 127.0.0.1", ct.good_cert, ct.good_key, true, true, ""},
      {"same certificate, test CA not trusted", ct.good_cert, ct.good_key, false, false,
       "unable to get local issuer certificate"},
      {"self-signed", ct.self_cert, ct.self_key, true, false, "self-signed certificate"},
      {"trusted CA, certificate for another name", ct.other_cert, ct.other_key, true, false,
       "IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server({{{Frame::text, "secure"}}, Script::close_frame}, std::make_pair(c.cert, c.key));
    ostrel::WebSocketOptions opts;
    if (c.trust_test_ca) opts.extra_ca_file = ct.ca;
    auto r = run(WebSocketClient::connect(server.url("wss"), "tok", opts));
    ASSERT_EQ(r.ok(), c.accepted) << (r.ok() ? "accepted" : r.error().full());
    // An accepted connection is still open here, as the server's close waits for the client to
    // read, so there is nothing to wait for. A refused one ends with the failed handshake, and its
    // record is needed below.
    ASSERT_TRUE(server.wait_done(c.accepted ? 0 : 1));
    if (c.accepted) {
      EXPECT_EQ(read_all(*r.value()), (std::vector<std::string>{"secure", "<closed>"}));
      ASSERT_TRUE(server.wait_done(1));
      EXPECT_FALSE(server.seen().at(0).sni_sent);  // no SNI for an IP literal
    } else {
      EXPECT_NE(r.error().full().find("connexion TLS avec 127.0.0.1:"), std::string::npos) << r.error().full();
      EXPECT_NE(r.error().full().find(std::string("certificat refusé : ") + c.why), std::string::npos)
          << r.error().full();
      EXPECT_TRUE(server.seen().at(0).tls_failed);
    }
  }

  // The error names the CA file and not the connection, although the address given is not a test
  // server either.
  auto missing_ca = run(WebSocketClient::connect("wss://127.0.0.1:1/", "tok", {ct.dir / "missing.pem"}));
  ASSERT_FALSE(missing_ca.ok());
  EXPECT_NE(missing_ca.error().full().find("missing.pem"), std::string::npos) << missing_ca.error().full();
}

TEST_F(WebSocketTest, ReadGivesWayToCancellation) {
  using namespace net::experimental::awaitable_operators;
  TestServer server({{}, Script::read_until_closed});

  // Raced against a timer, as a supervisor waits for "whichever comes first".
  auto c = connect_ok(server.url("ws"));
  ASSERT_TRUE(c);
  // Kept in a named variable because a coroutine lambda reaches its captures through the closure
  // object, which must live until the coroutine ends.
  auto read = [&]() -> net::awaitable<void> { (void)co_await c->read_text(); };
  auto raced = run([&]() -> net::awaitable<bool> {
    net::steady_timer t(co_await net::this_coro::executor, std::chrono::milliseconds(50));
    // The operator cancels the side that lost and waits for it to finish. The server sends
    // nothing, so the timer has to win, which is index 1; a read that ignored cancellation would
    // hang here.
    auto which = co_await (read() || t.async_wait(net::use_awaitable));
    co_return which.index() == 1;
  }());
  EXPECT_TRUE(raced);
  c.reset();  // dropped without a closing handshake
  ASSERT_TRUE(server.wait_done(1));
  const Seen seen = server.seen().at(0);
  EXPECT_NE(seen.end_of_read, "closed");
  EXPECT_EQ(seen.messages_from_client, 0);

  // Cancelled through a slot: the read ends with an error value, not an exception.
  auto c2 = connect_ok(server.url("ws"));
  ASSERT_TRUE(c2);
  net::cancellation_signal signal;
  // Stays empty if the read throws, since the detached completion discards the exception;
  // has_value() below therefore tells an error value from an exception.
  std::optional<ostrel::Result<std::optional<std::string>>> got;
  io_.restart();
  net::co_spawn(
      io_, [&]() -> net::awaitable<void> { got.emplace(co_await c2->read_text()); },
      net::bind_cancellation_slot(signal.slot(), net::detached));
  // Fires on the same context once the read is waiting, so the signal reaches an operation in
  // progress.
  net::steady_timer t(io_, std::chrono::milliseconds(50));
  t.async_wait([&](boost::system::error_code) { signal.emit(net::cancellation_type::terminal); });
  io_.run();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->ok());
}

// A stop that arrives while no step is under way (between two reads, or between
// the steps of a connection) is kept: the next step ends at once with an error
// instead of waiting on a server that may never send anything.
TEST_F(WebSocketTest, CancellationBetweenStepsIsNotLost) {
  TestServer server({{}, Script::read_until_closed});
  auto c = connect_ok(server.url("ws"));
  ASSERT_TRUE(c);

  net::cancellation_signal signal;
  std::optional<ostrel::Result<std::unique_ptr<WebSocketClient>>> connected;
  std::optional<ostrel::Result<std::optional<std::string>>> read;
  io_.restart();
  net::co_spawn(
      io_,
      [&]() -> net::awaitable<void> {
        // As after a first step of the client: errors are values from then on.
        co_await net::this_coro::throw_if_cancelled(false);
        // The coroutine emits the signal to itself while it waits on nothing, so there is no
        // operation to interrupt and only its cancellation state records the stop.
        signal.emit(net::cancellation_type::terminal);
        // The address is valid and the server is accepting, so a failure here comes from the stop.
        // The read below uses the client connected earlier and likewise has no other reason to
        // end.
        connected.emplace(co_await WebSocketClient::connect(server.url("ws"), "tok-123"));
        read.emplace(co_await c->read_text());
      },
      net::bind_cancellation_slot(signal.slot(), net::detached));
  // Only a guard against a hang: both steps end at once when the stop is kept.
  io_.run_for(std::chrono::seconds(20));
  ASSERT_TRUE(connected.has_value());
  EXPECT_FALSE(connected->ok()) << "connected after the stop";
  ASSERT_TRUE(read.has_value()) << "the read waited for the server after the stop";
  EXPECT_FALSE(read->ok());
}

}  // namespace
