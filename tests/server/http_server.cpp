// Boost.Beast transport of the test server (the only file of the server that
// includes Beast). See http_server.hpp for what it promises.
#include "server/http_server.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <deque>
#include <set>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace ostrel::test_server {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

// Awaits made with this token yield a tuple whose first element is the error code instead of
// throwing, so a lost connection shows up as an ordinary value that the caller has to test.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kFileChunk = 1 << 20;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template <class Stream>
constexpr bool is_tls = std::is_same_v<Stream, TlsStream>;

// Both stream types have a tcp_stream at the bottom, so this reaches the socket below TLS, where
// the send queue, linger option and shutdown are handled.
template <class Stream>
tcp::socket& raw_socket(Stream& s) {
  return beast::get_lowest_layer(s).socket();
}

// Waits (briefly) until the kernel has sent what was written, so that a reset
// that follows does not throw away bytes the peer is meant to receive.
net::awaitable<void> drain(tcp::socket& sock) {
  net::steady_timer timer(sock.get_executor());
  // SIOCOUTQ counts the bytes in the send queue that the peer has not yet acknowledged. 400 rounds
  // of 5 ms bound the wait to about 2 seconds, so a peer that stops reading cannot hold the
  // coroutine for good.
  for (int i = 0; i < 400; ++i) {
    int pending = 0;
    if (::ioctl(sock.native_handle(), SIOCOUTQ, &pending) != 0 || pending <= 0) co_return;
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(use_tuple);
  }
}

// A TCP reset: SO_LINGER with a zero time-out, then close.
net::awaitable<void> reset_connection(tcp::socket& sock) {
  // The drain has to come first: closing with a zero linger discards whatever is still in the send
  // queue, and the peer would then miss bytes that a fault promised to deliver.
  co_await drain(sock);
  error_code ec;
  sock.set_option(net::socket_base::linger(true, 0), ec);
  sock.close(ec);
}

// Ends the connection with an orderly FIN rather than a reset, after the TLS close_notify where
// there is one. Errors are ignored because the peer may already be gone. The socket is closed on
// return, so the stream can carry nothing more.
template <class Stream>
net::awaitable<void> close_cleanly(Stream& stream) {
  if constexpr (is_tls<Stream>) {
    // close_notify, without waiting long for the peer's own.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
    co_await stream.async_shutdown(use_tuple);
  }
  error_code ec;
  raw_socket(stream).shutdown(tcp::socket::shutdown_send, ec);
  raw_socket(stream).close(ec);
}

std::string str(beast::string_view v) { return std::string(v.data(), v.size()); }

// Builds the head from `length`, not from the size of r.body, because the body may come from a
// file or be cut short on purpose. With a 1000-byte body truncated after 300, the head still
// announces 1000, which lets the client notice the missing 700. Handlers must leave Content-Length
// and Connection out of r.headers, or they would appear twice.
std::string head_text(const Response& r, std::uint64_t length, bool keep_alive) {
  std::string reason = str(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(r.status))));
  // Beast returns this marker for codes it does not know; a neutral word keeps the status line
  // well formed.
  if (reason == "<unknown-status>") reason = "Status";
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason + "\r\n";
  for (const Header& h : r.headers) out += h.name + ": " + h.value + "\r\n";
  // A 204 or 304 has no body and no Content-Length.
  if (r.status != 204 && r.status != 304) out += "Content-Length: " + std::to_string(length) + "\r\n";
  out += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  out += "\r\n";
  return out;
}

// Copies every string out of the message, so the Request does not depend on the parser's lifetime.
// "/a?b?c" gives path "/a" and query "b?c"; without a question mark, find returns npos and substr
// takes the whole target as the path.
template <class Body>
Request make_request(const http::request<Body>& msg) {
  Request req;
  req.method = str(msg.method_string());
  req.target = str(msg.target());
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  for (const auto& f : msg) req.headers.push_back({str(f.name_string()), str(f.value())});
  return req;
}

}  // namespace

// The accept loop starts one coroutine per connection, each on its own strand: run_tls does the
// handshake if TLS is on, run_http then serves requests in a loop, and an upgrade hands the stream
// over to run_websocket for good. Several threads may run the io_context, but the strand keeps the
// steps of one connection from overlapping.
struct HttpServer::Impl {
  Handler& handler;
  // Declared before the io_context so that they outlive it: destroying it
  // destroys the connections' coroutine frames, which still use them.
  std::mutex live_mu;
  std::set<int> live;  // descriptors of open connections, shut down by stop()
  std::optional<net::ssl::context> ssl;
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::vector<std::thread> threads;
  std::mutex stop_mu;
  bool stopped = false;
  std::uint16_t port = 0;

  // Keeps a connection's descriptor in `live` for the life of its coroutine.
  std::shared_ptr<void> track(int fd) {
    {
      std::lock_guard lock(live_mu);
      live.insert(fd);
    }
    // A shared_ptr built with a deleter runs it even for a null pointer, so this acts as a scope
    // guard: the descriptor leaves `live` when the last copy goes, however the coroutine ends.
    return std::shared_ptr<void>(nullptr, [this, fd](void*) {
      std::lock_guard lock(live_mu);
      live.erase(fd);
    });
  }

  Impl(Handler& h, const TransportOptions& o) : handler(h) {
    // TLS needs both files; with just one of them set, the server speaks plain HTTP.
    if (!o.tls_cert.empty() && !o.tls_key.empty()) {
      ssl.emplace(net::ssl::context::tls_server);
      ssl->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                       net::ssl::context::no_sslv3);
      ssl->use_certificate_chain_file(o.tls_cert);
      ssl->use_private_key_file(o.tls_key, net::ssl::context::pem);
    }
    tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), o.port);
    acceptor.open(ep.protocol());
    // Must precede bind. It lets a restarted server take the same port while old connections still
    // linger in TIME_WAIT.
    acceptor.set_option(net::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    // With port 0 the kernel chooses at bind time, so the real number has to be read back from the
    // socket.
    port = acceptor.local_endpoint().port();
  }

  // ---- WebSocket -------------------------------------------------------------

  template <class Stream>
  struct WsSession : WsPeer, std::enable_shared_from_this<WsSession<Stream>> {
    // The stream and the fields below have no lock: they are used on the connection's strand
    // alone. Calls from other threads come in through send_text and close, which post their work
    // there.
    websocket::stream<Stream> ws;
    std::deque<std::string> queue;
    bool writing = false;
    bool close_wanted = false;
    bool closed = false;

    explicit WsSession(Stream&& s) : ws(std::move(s)) {}

    void send_text(std::string text) override {
      // The captured pointer keeps the session alive until the posted step has run, even if the
      // connection's coroutine has ended by then.
      auto self = this->shared_from_this();
      net::post(ws.get_executor(), [self, text = std::move(text)]() mutable {
        self->queue.push_back(std::move(text));
        self->pump();
      });
    }
    void close() override {
      auto self = this->shared_from_this();
      net::post(ws.get_executor(), [self] {
        self->close_wanted = true;
        self->pump();
      });
    }
    // Starts a write loop unless one is running, since Beast allows a single outstanding write per
    // stream. While `writing` is set, new frames just join the queue and the running loop picks
    // them up. Once `closed` is set, nothing more is sent.
    void pump() {
      if (writing || closed) return;
      if (queue.empty() && !close_wanted) return;
      writing = true;
      auto self = this->shared_from_this();
      net::co_spawn(ws.get_executor(), self->write_loop(), [self](std::exception_ptr) {});
    }
    net::awaitable<void> write_loop() {
      auto self = this->shared_from_this();
      while (!queue.empty() && !closed) {
        // The text moves into the coroutine's frame because the buffer given to async_write must
        // stay valid until the write completes, while the queue may change in the meantime.
        std::string text = std::move(queue.front());
        queue.pop_front();
        ws.text(true);
        auto [ec, n] = co_await ws.async_write(net::buffer(text), use_tuple);
        if (ec) {
          closed = true;
          break;
        }
      }
      // Tested after the queue has been emptied, so frames queued before the close request go out
      // ahead of the close frame.
      if (close_wanted && !closed) {
        closed = true;
        co_await ws.async_close(websocket::close_code::normal, use_tuple);
      }
      writing = false;
    }
  };

  template <class Stream, class Body>
  net::awaitable<void> run_websocket(Stream stream, http::request<Body> msg, Request req) {
    // The handler decides before any handshake byte is written, so a refusal can still go out as a
    // plain HTTP response.
    WsDecision d = handler.ws_check(req);
    if (d.delay_ms) {
      net::steady_timer t(stream.get_executor(), std::chrono::milliseconds(d.delay_ms));
      co_await t.async_wait(use_tuple);
    }
    if (d.refuse) {
      std::string head = head_text(*d.refuse, d.refuse->body.size(), false);
      co_await net::async_write(stream, std::array{net::buffer(head), net::buffer(d.refuse->body)}, use_tuple);
      co_await close_cleanly(stream);
      co_return;
    }
    auto session = std::make_shared<WsSession<Stream>>(std::move(stream));
    session->ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "ostrel-test-server"); }));
    // Registered before the handshake so that no change made once the client has
    // its 101 can be missed; frames wait until the handshake is done.
    session->writing = true;
    handler.ws_open(d.login, session);
    auto [ec] = co_await session->ws.async_accept(msg, use_tuple);
    if (ec) {
      session->closed = true;
      co_return;
    }
    session->writing = false;
    session->pump();
    beast::flat_buffer buf;
    // Incoming messages are thrown away, but a read has to stay pending: Beast answers pings and
    // the peer's close frame from within it, and its failure is how the end of the connection is
    // noticed.
    for (;;) {
      auto [rec, n] = co_await session->ws.async_read(buf, use_tuple);
      if (rec) break;
      buf.consume(buf.size());
    }
    session->closed = true;
  }

  // ---- HTTP --------------------------------------------------------------------

  template <class Stream>
  net::awaitable<bool> write_response(Stream& stream, Response& r, bool keep_alive) {
    const bool from_file = !r.file.empty();
    std::uint64_t length = from_file ? r.file_size : r.body.size();
    std::uint64_t limit = length;
    // `limit` is how many body bytes really go out, the smallest of the three values: a 1000-byte
    // body with reset_after 600 and truncate_after 200 sends 200.
    if (r.reset_after) limit = std::min(limit, *r.reset_after);
    if (r.truncate_after) limit = std::min(limit, *r.truncate_after);
    const bool faulted = r.reset_after || r.truncate_after;
    if (faulted) keep_alive = false;
    std::string head = head_text(r, length, keep_alive);
    // Applies to bodies held in memory; a file body ignores trickle_ms. A reply of 200 bytes in
    // all at 10 ms takes at least 2 seconds.
    if (r.trickle_ms && !from_file) {
      // A server slow rather than silent: every byte of the reply in time, each
      // on its own, so that no stall limit ever fires.
      const std::string whole = head + r.body.substr(0, static_cast<std::size_t>(limit));
      for (const char& byte : whole) {
        net::steady_timer t(stream.get_executor(), std::chrono::milliseconds(r.trickle_ms));
        co_await t.async_wait(use_tuple);
        auto [ec, n] = co_await net::async_write(stream, net::buffer(&byte, 1), use_tuple);
        if (ec) co_return false;
      }
      co_return keep_alive && !faulted;
    }

    int fd = -1;
    if (from_file) {
      fd = ::open(r.file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        // The file went away between the decision and now: report it as a server fault.
        Response err;
        err.status = 500;
        err.headers.push_back({"Content-Type", "application/json"});
        err.body = R"({"error":"io","message":"lecture du contenu impossible"})";
        std::string h = head_text(err, err.body.size(), false);
        co_await net::async_write(stream, std::array{net::buffer(h), net::buffer(err.body)}, use_tuple);
        co_return false;
      }
    }
    // Closes the file on each way out, including when the coroutine's frame is destroyed in the
    // middle of a write. It holds -1 for a body from memory.
    struct FdGuard {
      int fd;
      ~FdGuard() {
        if (fd >= 0) ::close(fd);
      }
    } guard{fd};

    auto [ec, n] = co_await net::async_write(stream, net::buffer(head), use_tuple);
    if (ec) co_return false;
    if (from_file) {
      std::vector<char> chunk(kFileChunk);
      std::uint64_t sent = 0;
      while (sent < limit) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunk, limit - sent));
        // Reads at the offset already sent, so a short read just leads to another round. A 2.5 MiB
        // file goes out as 1, 1 and 0.5 MiB if reads are full.
        ssize_t got = ::pread(fd, chunk.data(), want, static_cast<off_t>(sent));
        // The file failed or is shorter than file_size. The head has already announced the full
        // length, so a reset is the one honest way left to tell the client.
        if (got <= 0) {
          co_await reset_connection(raw_socket(stream));
          co_return false;
        }
        auto [wec, wn] = co_await net::async_write(stream, net::buffer(chunk.data(), static_cast<std::size_t>(got)), use_tuple);
        if (wec) co_return false;
        sent += static_cast<std::uint64_t>(got);
      }
    } else if (limit > 0) {
      auto [wec, wn] = co_await net::async_write(stream, net::buffer(r.body.data(), static_cast<std::size_t>(limit)), use_tuple);
      if (wec) co_return false;
    }
    // Strictly less: a fault at or past the end cuts nothing. With reset_after 100 on a 40-byte
    // body, all 40 bytes are sent and the caller closes normally, since keep_alive was cleared
    // above.
    if (r.reset_after && *r.reset_after < length) {
      co_await reset_connection(raw_socket(stream));
      co_return false;
    }
    if (r.truncate_after && *r.truncate_after < length) {
      co_await close_cleanly(stream);
      co_return false;
    }
    co_return keep_alive;
  }

  template <class Stream>
  net::awaitable<void> run_http(Stream stream, std::shared_ptr<void> guard) {
    (void)guard;  // held by the frame: the connection stays tracked while it is served
    // Lives across requests, because a read may bring in the start of the next request along with
    // the current one.
    beast::flat_buffer buf;
    std::vector<char> chunk(kChunk);
    std::vector<char> big(1 << 20);
    for (;;) {
      // A Beast parser handles a single message, so each request gets a new one. `msg` refers into
      // it and is used until the response is chosen.
      http::request_parser<http::buffer_body> parser;
      // Lifts Beast's default limit on request bodies, which would fail large uploads; the head
      // stays limited to 64 KiB.
      parser.body_limit(boost::none);
      parser.header_limit(64 * 1024);
      auto [ec, n] = co_await http::async_read_header(stream, buf, parser, use_tuple);
      if (ec) co_return;
      auto& msg = parser.get();
      Request req = make_request(msg);

      if (websocket::is_upgrade(msg)) {
        // The WebSocket handshake takes a complete request, so the head is copied into one without
        // a body. insert keeps repeated fields, where set would replace them.
        http::request<http::empty_body> up;
        up.method(msg.method());
        up.target(msg.target());
        up.version(msg.version());
        for (const auto& f : msg) up.insert(f.name_string(), f.value());
        co_await run_websocket(std::move(stream), std::move(up), std::move(req));
        co_return;
      }

      // Runs before any body byte is read, and before the 100 Continue below invites the client to
      // send one.
      std::unique_ptr<Exchange> ex = handler.begin(req);
      if (const std::string* expect = req.header("Expect");
          expect && beast::iequals(*expect, "100-continue") && !parser.is_done()) {
        static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [cec, cn] = co_await net::async_write(stream, net::buffer(cont), use_tuple);
        if (cec) {
          ex->abort();
          co_return;
        }
      }
      const auto reset_req = ex->reset_request_after();
      std::uint64_t received = 0;
      // Hands `got` body bytes to the exchange; false once a reset fault fired.
      auto deliver = [&](const char* data, std::size_t got) {
        // With reset_req 100, 90 bytes received and 20 arriving, the exchange gets 10 more and the
        // fault fires. Reaching the mark exactly also fires, so a 100-byte body never gets to
        // finish here. `received` therefore stays below the mark while the loop runs.
        if (reset_req && received + got >= *reset_req) {
          ex->body(data, static_cast<std::size_t>(*reset_req - received));
          return false;
        }
        if (got) ex->body(data, got);
        received += got;
        return true;
      };
      bool cut = false;
      const bool chunked = msg.chunked();
      if (!parser.is_done() && !chunked && parser.content_length()) {
        // A body of known length is read straight from the stream in large reads:
        // first what the head's read already buffered, then the rest.
        std::uint64_t left = *parser.content_length();
        while (left > 0 && !cut) {
          if (buf.size() > 0) {
            // Capped at `left`, so bytes of a following request remain in `buf` for the next
            // parser. The direct read below is capped for the same reason. The parser never sees
            // this body, which is fine as it is dropped after this request.
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
            cut = !deliver(static_cast<const char*>(buf.data().data()), n);
            buf.consume(n);
            left -= n;
            continue;
          }
          std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, big.size()));
          auto [rec, got] = co_await stream.async_read_some(net::buffer(big.data(), want), use_tuple);
          if (rec) {
            ex->abort();
            co_return;
          }
          cut = !deliver(big.data(), got);
          left -= got;
        }
      } else {
        while (!parser.is_done() && !cut) {
          msg.body().data = chunk.data();
          msg.body().size = chunk.size();
          auto [rec, rn] = co_await http::async_read(stream, buf, parser, use_tuple);
          // need_buffer only says that the chunk is full and more body follows; it is not a
          // failure.
          if (rec == http::error::need_buffer) rec = {};
          if (rec) {
            ex->abort();
            co_return;
          }
          // After the read, body().size holds the space left unused, so the difference is what was
          // written: 65536 minus 60000 left means 5536 bytes.
          cut = !deliver(chunk.data(), chunk.size() - msg.body().size);
        }
      }
      if (cut) {
        // An exchange ends with either abort or finish, never both; a cut body takes this way and
        // gets no response.
        ex->abort();
        co_await reset_connection(raw_socket(stream));
        co_return;
      }
      Response resp = ex->finish();
      // The exchange is released before the delay and the write, which can be long; what is sent
      // comes from `resp` alone.
      ex.reset();
      if (resp.delay_ms) {
        net::steady_timer t(stream.get_executor(), std::chrono::milliseconds(resp.delay_ms));
        co_await t.async_wait(use_tuple);
      }
      const bool keep = msg.keep_alive() && !resp.close;
      bool go_on = co_await write_response(stream, resp, keep);
      if (!go_on) {
        // A reset or truncation has already closed the socket, so just the remaining cases need
        // closing here.
        if (raw_socket(stream).is_open()) co_await close_cleanly(stream);
        co_return;
      }
    }
  }

  net::awaitable<void> run_tls(TlsStream stream, std::shared_ptr<void> guard) {
    auto [ec] = co_await stream.async_handshake(net::ssl::stream_base::server, use_tuple);
    if (ec) co_return;
    co_await run_http(std::move(stream), std::move(guard));
  }

  net::awaitable<void> accept_loop() {
    for (;;) {
      // The strand is the socket's executor and stays with it when the socket moves into a stream,
      // so timers and posts made through that stream run on it too.
      tcp::socket sock(net::make_strand(ioc));
      auto [ec] = co_await acceptor.async_accept(sock, use_tuple);
      if (ec) {
        if (!acceptor.is_open()) co_return;
        continue;
      }
      error_code ignore;
      sock.set_option(tcp::no_delay(true), ignore);
      auto exec = sock.get_executor();
      auto guard = track(sock.native_handle());
      // An exception ends its own connection and leaves the others and the accept loop running.
      auto swallow = [](std::exception_ptr) {};
      if (ssl) {
        net::co_spawn(exec, run_tls(TlsStream(beast::tcp_stream(std::move(sock)), *ssl), guard), swallow);
      } else {
        net::co_spawn(exec, run_http(PlainStream(std::move(sock)), guard), swallow);
      }
    }
  }
};

HttpServer::HttpServer(Handler& handler, const TransportOptions& options) {
  try {
    impl_ = std::make_unique<Impl>(handler, options);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("test server: cannot listen: ") + e.what());
  }
  // Spawned before the threads start, because run returns at once when the io_context has no work.
  net::co_spawn(impl_->ioc, impl_->accept_loop(), [](std::exception_ptr) {});
  int n = options.threads > 0 ? options.threads : 1;
  for (int i = 0; i < n; ++i) impl_->threads.emplace_back([this] { impl_->ioc.run(); });
}

HttpServer::~HttpServer() { stop(); }

std::uint16_t HttpServer::port() const { return impl_->port; }

bool HttpServer::tls() const { return impl_->ssl.has_value(); }

// Must not be called from one of the transport's own threads, since a thread cannot join itself.
// The lock is held to the end, so a second caller returns only after the first has finished
// stopping.
void HttpServer::stop() {
  std::lock_guard lock(impl_->stop_mu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  // Only the accept loop touches the acceptor while the threads run, so it is
  // closed once they have been joined.
  impl_->ioc.stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  impl_->threads.clear();
  error_code ec;
  impl_->acceptor.close(ec);
  // Peers see their connections end now; the sockets are closed with the io_context.
  std::lock_guard live_lock(impl_->live_mu);
  for (int fd : impl_->live) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace ostrel::test_server
