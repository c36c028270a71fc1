// A redirect from https to http is refused, over a real TLS connection on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/ssl.hpp>
#include <filesystem>
#include <thread>

#include "api/api_client.hpp"
#include "loopback.hpp"
#include "run.hpp"
#include "server/test_server.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;

// Runs a TLS server for a single connection on a thread, which answers with a 302 to a plain HTTP
// server, and checks that the client stops there. The client must fail with the redirect error,
// and the plain server must have seen no request.
TEST(ApiTlsRedirect, HttpsNeverFollowsToHttp) {
  fs::path dir = fs::path(::testing::TempDir()) / ("ostrel_api_redir_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ASSERT_TRUE(test_server::make_self_signed_certificate(dir.string()));
  // It would answer 200, so a client that followed the redirect would succeed and fail the test.
  testing::Loopback plain([](const testing::RawRequest&) { return testing::simple_reply(200, "downgraded"); });

  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  ctx.use_certificate_chain_file((dir / "cert.pem").string());
  ctx.use_private_key_file((dir / "key.pem").string(), asio::ssl::context::pem);
  // Port 0 lets the system choose a free port. The acceptor listens from here on, so the client
  // may connect before the thread reaches accept.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  int port = acceptor.local_endpoint().port();
  std::thread server([&] {
    asio::ssl::stream<tcp::socket> s(io, ctx);
    boost::system::error_code ec;
    acceptor.accept(s.next_layer(), ec);
    if (ec) return;
    s.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    asio::streambuf buf;
    asio::read_until(s, buf, "\r\n\r\n", ec);
    std::string reply = "HTTP/1.1 302 Found\r\nLocation: " + plain.url("/x") + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    asio::write(s, asio::buffer(reply), ec);
    s.next_layer().close(ec);
  });

  HttpOptions o;
  // Without this trust the handshake would fail and the redirect would never be reached.
  o.extra_ca_file = (dir / "cert.pem").string();
  std::string base = "https://127.0.0.1:" + std::to_string(port);
  ApiClient c = std::move(http_client(base, "secret", o).value());
  auto r = testing::run_co(send(api_request(c, HttpMethod::Get, "/r")));
  // Joined before the assertions: a failing ASSERT returns at once, and destroying a joinable
  // thread ends the process.
  server.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "error following redirect for url (" + base + "/r): redirect from https to http refused");
  EXPECT_TRUE(plain.requests().empty());
  fs::remove_all(dir);
}


}  // namespace
}  // namespace ostrel
