// A tiny scripted HTTP/1.1 responder on 127.0.0.1 for tests of the HTTP layer: it records
// each request as received (head and headers in order, body length and a checksum) and
// answers with what the test's handler returns, on blocking sockets, one thread per
// connection.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ostrel::testing {

// Plays the server side of HTTP exchanges so that a test can script replies and then look at what
// its client sent. The constructor starts listening; from then on an accept thread hands each
// accepted socket to a thread of its own, which parses a request, calls the handler, stores the
// request and writes the reply, over and over on the same connection. The lists of requests,
// sockets and threads are shared between those threads under one mutex. Destruction stops the
// accept thread first, then unblocks and joins the connection threads.
struct RawRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;                                          // kept up to 1 MiB
  std::uint64_t body_length = 0;
  std::uint64_t body_sum = 0;  // sum of all body bytes, for big uploads
  int port = 0;                // the port of the server that got it

  // The name is compared without regard to case and the first match wins when a header is
  // repeated. The pointer, null when nothing matches, points into this request's headers and lives
  // no longer than they do.
  const std::string* header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return &v;
    }
    return nullptr;
  }
};

// What to answer: the raw bytes of a reply, or a function that writes on the socket itself.
struct Reply {
  std::string raw;
  // When set, raw is ignored and the connection is closed afterwards, whatever close says.
  std::function<void(boost::asio::ip::tcp::socket&)> custom;
  bool close = false;  // close the connection after answering
};

// Text in extra_headers goes in verbatim, so each header in it must end with its own CRLF, as in
// "X-A: 1\r\n".
inline Reply simple_reply(int status, std::string body, std::string extra_headers = {}) {
  Reply r;
  r.raw = "HTTP/1.1 " + std::to_string(status) + " X\r\n" + extra_headers +
          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return r;
}

class Loopback {
 public:
  using Handler = std::function<Reply(const RawRequest&)>;

  explicit Loopback(Handler handler) : handler_(std::move(handler)), acceptor_(io_) {
    using boost::asio::ip::tcp;
    // Port 0 lets the system pick a free port, read back below once bound.
    tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~Loopback() {
    // Set before the wake-up connection, so that the accept loop sees it when accept returns.
    stopping_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    // Wake the acceptor with a connection of our own.
    {
      boost::asio::ip::tcp::socket s(io_);
      s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<boost::asio::ip::port_type>(port_)}, ec);
    }
    // Once this thread has ended, no socket or thread can be added to the lists walked below.
    accept_thread_.join();
    {
      std::lock_guard lock(m_);
      for (auto& s : sockets_) {
        // Ends a read that a connection thread is blocked in, so that serve returns and can be
        // joined.
        s->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        s->close(ec);
      }
    }
    // Joined with the mutex released, since serve may still need it to store a request.
    for (auto& t : threads_) t.join();
  }

  int port() const { return port_; }
  std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::vector<RawRequest> requests() const {
    std::lock_guard lock(m_);
    return requests_;
  }
  int connections() const { return connections_.load(); }

 private:
  void accept_loop() {
    for (;;) {
      auto sock = std::make_shared<boost::asio::ip::tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*sock, ec);
      // The destructor's own connection ends here, neither counted nor served.
      if (ec || stopping_) return;
      ++connections_;
      std::lock_guard lock(m_);
      sockets_.push_back(sock);
      threads_.emplace_back([this, sock] { serve(*sock); });
    }
  }

  void serve(boost::asio::ip::tcp::socket& s) {
    // Lives across requests, because read_until may take in bytes past the blank line: the start
    // of the body, or the next request.
    boost::asio::streambuf buf;
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = boost::asio::read_until(s, buf, "\r\n\r\n", ec);
      if (ec) return;
      std::string head(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_begin(buf.data()) + n);
      buf.consume(n);
      RawRequest req;
      req.port = port_;
      std::size_t line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      auto sp1 = first.find(' ');
      auto sp2 = first.find(' ', sp1 + 1);
      req.method = first.substr(0, sp1);
      // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4,
      // "/a".
      req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      std::size_t pos = line_end + 2;
      std::uint64_t length = 0;
      while (pos < head.size()) {
        std::size_t e = head.find("\r\n", pos);
        if (e == pos) break;
        std::string line = head.substr(pos, e - pos);
        pos = e + 2;
        auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        req.headers.emplace_back(name, value);
      }
      // Without this header the length stays 0 and no body is read.
      if (auto* cl = req.header("content-length")) length = std::stoull(*cl);
      std::uint64_t left = length;
      char tmp[65536];
      while (left > 0) {
        std::size_t take = 0;
        if (buf.size() > 0) {
          // Capped at what the body still lacks, so bytes of a following request stay in the
          // buffer.
          take = std::min<std::size_t>(buf.size(), left);
          const char* p = static_cast<const char*>(buf.data().data());
          absorb(req, p, take);
          buf.consume(take);
        } else {
          take = s.read_some(boost::asio::buffer(tmp, std::min<std::uint64_t>(sizeof tmp, left)), ec);
          if (ec) return;
          absorb(req, tmp, take);
        }
        left -= take;
      }
      // Runs on the connection's thread without the mutex held, so handlers of different
      // connections can overlap.
      Reply reply = handler_(req);
      {
        std::lock_guard lock(m_);
        // Stored before the reply goes out, so a client that has its answer finds the request in
        // requests().
        requests_.push_back(req);
      }
      if (reply.custom) {
        reply.custom(s);
      } else {
        boost::asio::write(s, boost::asio::buffer(reply.raw), ec);
      }
      if (ec || reply.close || reply.custom) {
        s.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        return;
      }
    }
  }

  static void absorb(RawRequest& req, const char* p, std::size_t n) {
    req.body_length += n;
    for (std::size_t i = 0; i < n; ++i) req.body_sum += static_cast<unsigned char>(p[i]);
    // Only the kept text is capped: with 1,000,000 bytes held, a block of 65,536 adds 48,576 here
    // but counts in full in the length and sum.
    if (req.body.size() < (1u << 20)) req.body.append(p, std::min<std::size_t>(n, (1u << 20) - req.body.size()));
  }

  Handler handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread accept_thread_;
  mutable std::mutex m_;
  std::vector<RawRequest> requests_;
  std::list<std::shared_ptr<boost::asio::ip::tcp::socket>> sockets_;
  std::vector<std::thread> threads_;
};

}  // namespace ostrel::testing
