// The API client against the local test server: what goes on the wire (from the server's
// request log), refused replies as ApiError values, the statuses that count as success,
// TLS trust, big transfers in bounded memory and a stalled reply.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "api/endpoints.hpp"
#include "run.hpp"
#include "server/test_server.hpp"
#include "hash/blake3.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using testing::run_co;
using test_server::Fault;
using test_server::LoggedRequest;
using test_server::ServerOptions;
using test_server::TestServer;

// Every test here builds an ApiClient with http_client, runs an endpoint coroutine to its end with
// run_co, and checks the Result, often next to what the server logged or stored. The ApiServer
// fixture gives each of its tests a fresh server, an empty data folder and a signed-in client_.
// The TLS test sets up its own server, because the certificate files have to exist before that
// server is built. A fault must be added before the call it is meant to affect, and last_request()
// must be read before another request reaches the log.
fs::path scratch_dir(const std::string& name) {
  fs::path p = fs::path(::testing::TempDir()) / ("ostrel_api_" + name + "_" + std::to_string(::getpid()));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// A self-signed certificate for `san` (e.g. "IP:127.0.0.1"), as cert.pem and key.pem in dir.
bool make_certificate(const fs::path& dir, const std::string& san) {
  return test_server::make_self_signed_certificate(dir.string(), san);
}

// Reads the high-water mark of resident memory, which never goes down during the process, so
// callers compare two readings. With the address sanitizer both readings are 0 and the difference
// passes any positive limit.
long peak_rss_kib() {
#if defined(__SANITIZE_ADDRESS__)
  return 0;  // quarantined blocks make the figure meaningless
#else
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
#endif
}

// Lists, lowercased and in wire order, the headers that follow Accept. The flag is set only after
// the push, so Accept itself is left out, as is whatever comes before it.
std::vector<std::string> names_after_accept(const LoggedRequest& r) {
  std::vector<std::string> out;
  bool after = false;
  for (const auto& [n, v] : r.headers) {
    std::string name = n;
    // The cast to unsigned char matters: tolower is undefined for negative values other than EOF.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (after) out.push_back(name);
    if (name == "accept") after = true;
  }
  return out;
}

// Fixture for the plain HTTP tests. The server keeps its data under dir_, and client_ holds the
// token that sign_in gave for the device in device_id_.
class ApiServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_dir("plain");
    ServerOptions o;
    o.data_dir = (dir_ / "data").string();
    o.users = {{"jo", "secret"}};
    server_ = std::make_unique<TestServer>(o);
    auto token = server_->sign_in("jo", "pc", &device_id_);
    ASSERT_TRUE(token.ok()) << token.error().full();
    // The base URL is given with a trailing slash, yet the logged targets are expected to start
    // with a single one, as in "/api/tree".
    client_ = std::move(http_client(server_->base_url() + "/", *token).value());
  }
  void TearDown() override {
    // The server goes first, since its data folder lies inside the tree removed next.
    server_.reset();
    fs::remove_all(dir_);
  }
  // Returns a copy, so a caller can keep it while later calls add to the log. At least one request
  // must have been logged.
  LoggedRequest last_request() const { return server_->requests().back(); }

  fs::path dir_;
  std::unique_ptr<TestServer> server_;
  std::string device_id_;
  ApiClient client_;
};

TEST_F(ApiServer, SignInThenTreeListing) {
  ApiClient anon = std::move(http_client(server_->base_url(), std::nullopt).value());
  LoginRequest q;
  q.login = "jo";
  q.password = "secret";
  q.device_name = "portable";
  auto login = run_co(login_call(anon, q));
  ASSERT_TRUE(login.ok()) << login.error().full();
  EXPECT_EQ(login->user.login, "jo");
  EXPECT_EQ(login->instance_id, server_->instance_id());
  LoggedRequest lr = last_request();
  EXPECT_EQ(lr.header("authorization"), nullptr);

  q.password = "wrong";
  auto refused = run_co(login_call(anon, q));
  ASSERT_FALSE(refused.ok());
  ASSERT_NE(find_api_error(refused.error()), nullptr);
  EXPECT_EQ(find_api_error(refused.error())->status, 401);
  EXPECT_EQ(find_api_error(refused.error())->code, "invalid_credentials");
  // A wrong password is a 401 too, but it must not be taken for a refused session; a revoked
  // token, tested further down, must be.
  EXPECT_FALSE(is_refused_session(refused.error()));

  ASSERT_TRUE(server_->put_file("jo", "Docs/2024 Q1/r&d.txt", "abc", 1700000000000).ok());
  auto tree = run_co(get_tree(client_, "", true));
  ASSERT_TRUE(tree.ok()) << tree.error().full();
  LoggedRequest tr = last_request();
  // An empty path is still sent as a parameter rather than dropped.
  EXPECT_EQ(tr.target, "/api/tree?path=&recursive=true");
  EXPECT_EQ(*tr.header("user-agent"), "ostrel-client/0.1.0");
  EXPECT_EQ(*tr.header("accept"), "*/*");
  EXPECT_EQ(tr.header("accept-encoding"), nullptr);
  bool found = false;
  for (const Entry& e : *tree) found = found || (e.path == "Docs/2024 Q1/r&d.txt" && *e.hash == blake3_hex("abc"));
  EXPECT_TRUE(found);

  auto sub = run_co(get_tree(client_, "Docs/2024 Q1", false));
  ASSERT_TRUE(sub.ok()) << sub.error().full();
  // Query values use form encoding: the slash becomes %2F and the space a plus sign. Paths in the
  // URL itself are encoded differently, as the upload test shows.
  EXPECT_EQ(last_request().target, "/api/tree?path=Docs%2F2024+Q1&recursive=false");
}

TEST_F(ApiServer, UploadWireFormAndStoredContent) {
  fs::path src = dir_ / "r&d.txt";
  // The temporary stream is destroyed at the end of this statement, which flushes the file before
  // file_body opens it.
  std::ofstream(src, std::ios::binary) << "rapport";
  Upload up{"Docs/2024 Q1/r&d.txt", blake3_hex("rapport"), 1700000000123, "", std::move(file_body(src.string()).value())};
  auto stored = run_co(upload_file(client_, std::move(up)));
  ASSERT_TRUE(stored.ok()) << stored.error().full();
  EXPECT_EQ(stored->hash, blake3_hex("rapport"));
  LoggedRequest r = last_request();
  EXPECT_EQ(r.method, "PUT");
  // In a URL path the slashes stay as separators, while the space becomes %20 and the ampersand
  // %26.
  EXPECT_EQ(r.path, "/api/files/Docs/2024%20Q1/r%26d.txt");
  // The comparison covers order as well as presence, so an added, missing or moved header after
  // Accept fails it.
  EXPECT_EQ(names_after_accept(r), (std::vector<std::string>{"authorization", "x-ostrel-hash", "x-ostrel-mtime",
                                                             "content-length", "x-ostrel-base"}));
  // An empty base must travel as a header with an empty value, not be left out. The ASSERT also
  // guards the dereference that follows.
  ASSERT_NE(r.header("x-ostrel-base"), nullptr);
  EXPECT_EQ(*r.header("x-ostrel-base"), "");
  EXPECT_EQ(*r.header("x-ostrel-mtime"), "1700000000123");
  EXPECT_EQ(r.header("expect"), nullptr);
  EXPECT_EQ(r.header("content-type"), nullptr);
  EXPECT_EQ(server_->file_content("jo", "Docs/2024 Q1/r&d.txt"), "rapport");

  // A second upload naming a stale base is refused by the server: nothing is stored.
  std::ofstream(src, std::ios::binary) << "v2";
  // The stored file has the hash of "rapport", so a base hash taken from "other" cannot match and
  // the server answers 409.
  Upload stale{"Docs/2024 Q1/r&d.txt", blake3_hex("v2"), 1, blake3_hex("other"), std::move(file_body(src.string()).value())};
  auto conflict = run_co(upload_file(client_, std::move(stale)));
  ASSERT_FALSE(conflict.ok());
  ASSERT_NE(find_api_error(conflict.error()), nullptr);
  EXPECT_EQ(find_api_error(conflict.error())->status, 409);
  EXPECT_EQ(find_api_error(conflict.error())->code, "changed_on_server");
  EXPECT_EQ(server_->file_content("jo", "Docs/2024 Q1/r&d.txt"), "rapport");
}

// Creating a folder that exists (409) and deleting a file that is absent (404) both come back as
// success, because the wanted state already holds. The log is checked to prove that the server
// really sent those statuses.
TEST_F(ApiServer, StatusesThatCountAsSuccess) {
  EXPECT_TRUE(run_co(create_remote_dir(client_, "Nouveau dossier")).ok());
  EXPECT_TRUE(run_co(create_remote_dir(client_, "Nouveau dossier")).ok());
  EXPECT_EQ(last_request().status, 409);
  EXPECT_EQ(last_request().path, "/api/dirs/Nouveau%20dossier");
  EXPECT_TRUE(run_co(delete_remote_file(client_, "absent.txt", std::nullopt)).ok());
  EXPECT_EQ(last_request().status, 404);
  EXPECT_EQ(last_request().method, "DELETE");
}

TEST_F(ApiServer, RefusedRepliesBecomeApiErrors) {
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    std::string code;
    std::string message;
  };
  // A JSON body gives its own code and message only when both fields are there: {"error":"boom"}
  // falls back to code "http" with the whole body as message. The last two cases send the same
  // byte E9: with the ISO-8859-1 charset it reads as é, without a charset it becomes the
  // replacement character U+FFFD.
  std::vector<Case> cases = {
      {409, R"({"error":"changed_on_server","message":"M","extra":1})", "application/json", "changed_on_server", "M"},
      {502, "<html><body>Bad gateway</body></html>", "text/html", "http", "<html><body>Bad gateway</body></html>"},
      {500, R"({"error":"boom"})", "application/json", "http", R"({"error":"boom"})"},
      {400, "caf\xE9", "text/plain; charset=ISO-8859-1", "http", "café"},
      {400, "caf\xE9", "text/plain", "http", "caf\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    Fault f;
    f.method = "GET";
    f.path = "/api/server/info";
    f.status = c.status;
    f.body = c.body;
    f.content_type = c.content_type;
    // All cases use the same path, so the loop relies on the fault just added being the one that
    // answers.
    server_->add_fault(f);
    auto info = run_co(get_server_info_call(client_));
    ASSERT_FALSE(info.ok());
    const ApiError* e = find_api_error(info.error());
    ASSERT_NE(e, nullptr) << info.error().full();
    EXPECT_EQ(e->status, c.status);
    EXPECT_EQ(e->code, c.code);
    EXPECT_EQ(e->message, c.message);
    // The first case, for example, reads "M (changed_on_server, HTTP 409)".
    EXPECT_EQ(info.error().message(), c.message + " (" + c.code + ", HTTP " + std::to_string(c.status) + ")");
  }
  // A refused token is a refused session.
  server_->revoke_tokens("jo");
  auto me = run_co(get_me(client_));
  ASSERT_FALSE(me.ok());
  EXPECT_TRUE(is_refused_session(me.error()));
}

TEST_F(ApiServer, HeartbeatBodyReachesTheServer) {
  Heartbeat hb;
  hb.state = SyncState::up_to_date;
  hb.last_sync_ok_at = 1700000000;
  ASSERT_TRUE(run_co(send_heartbeat(client_, hb)).ok());
  auto dev = server_->device(device_id_);
  ASSERT_TRUE(dev.has_value());
  ASSERT_FALSE(dev->heartbeats.empty());
  // The body is compared with heartbeat_json of the same value, so this checks delivery, not the
  // field names.
  EXPECT_EQ(dev->heartbeats.back(), heartbeat_json(hb));
  EXPECT_EQ(*last_request().header("content-type"), "application/json");
}

TEST_F(ApiServer, StalledReplyTimesOut) {
  HttpOptions o;
  // The limit of 1 second is well below the 4 second delay set on the reply, so the client gives
  // up first.
  o.stall_limit = std::chrono::seconds(1);
  ApiClient slow = std::move(http_client(client_.base, client_.token, o).value());
  Fault f;
  f.path = "/api/server/info";
  f.delay_ms = 4000;
  server_->add_fault(f);
  auto info = run_co(get_server_info_call(slow));
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().message(), "error sending request for url (" + server_->base_url() + "/api/server/info)");
  // No status was received, so the failure must not look like an answer from the server.
  EXPECT_EQ(find_api_error(info.error()), nullptr);
}

TEST_F(ApiServer, HundredMegabytesUpAndDownInBoundedMemory) {
  const std::uint64_t size = 100u << 20;
  fs::path src = dir_ / "big.bin";
  Blake3 h;
  {
    std::ofstream out(src, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::uint64_t i = 0; i < size / block.size(); ++i) {
      // Writes one byte in every 4096, with values shifted by the block number, so neighbouring
      // blocks differ and a swapped or repeated block changes the hash.
      for (std::size_t j = 0; j < block.size(); j += 4096) block[j] = static_cast<char>(i + j / 4096);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      h.update(block);
    }
  }
  std::string hash = h.finalize_hex();
  // Taken after the source file is written and hashed, so that work is already part of the
  // baseline.
  long before = peak_rss_kib();
  Upload up{"big.bin", hash, 5, "", std::move(file_body(src.string()).value())};
  auto stored = run_co(upload_file(client_, std::move(up)));
  ASSERT_TRUE(stored.ok()) << stored.error().full();
  EXPECT_EQ(stored->size, static_cast<std::int64_t>(size));
  EXPECT_EQ(stored->hash, hash);

  // The client is a parameter rather than a capture: parameters are copied into the coroutine
  // frame, while captures would live in the temporary lambda object.
  auto got = run_co([](ApiClient c) -> asio::awaitable<Result<std::pair<std::uint64_t, std::string>>> {
    auto r = co_await download_file(c, "big.bin");
    if (!r) co_return std::move(r).error();
    Blake3 d;
    std::uint64_t n = 0;
    for (;;) {
      // Two layers are checked: a failed Result is a transfer error, and an empty optional inside
      // a good one marks the end of the body.
      auto piece = co_await r->chunk();
      if (!piece) co_return std::move(piece).error();
      if (!*piece) break;
      n += (*piece)->size();
      d.update(**piece);
    }
    co_return std::pair{n, d.finalize_hex()};
  }(client_));
  ASSERT_TRUE(got.ok()) << got.error().full();
  EXPECT_EQ(got->first, size);
  EXPECT_EQ(got->second, hash);
  // The limit is 65536 KiB, or 64 MiB, so holding the whole 100 MiB file at once would exceed it.
  EXPECT_LT(peak_rss_kib() - before, 64 * 1024) << "a transfer was held in memory";
}

TEST(ApiTls, CertificatesAreCheckedAndATestCaCanBeTrusted) {
  fs::path dir = scratch_dir("tls");
  // The name in the certificate has to match the address in base_url(), which is 127.0.0.1.
  ASSERT_TRUE(make_certificate(dir, "IP:127.0.0.1"));
  fs::path other = dir / "other";
  fs::create_directories(other);
  ASSERT_TRUE(make_certificate(other, "DNS:elsewhere.example"));
  ServerOptions o;
  o.data_dir = (dir / "data").string();
  o.users = {{"jo", "secret"}};
  o.tls_cert = (dir / "cert.pem").string();
  o.tls_key = (dir / "key.pem").string();
  TestServer server(o);
  // rfind with position 0 is a prefix test; the port after it varies.
  ASSERT_EQ(server.base_url().rfind("https://127.0.0.1:", 0), 0u);
  auto token = server.sign_in("jo", "pc");
  ASSERT_TRUE(token.ok());

  // Not trusted: refused, before any request reaches the server.
  ApiClient plain = std::move(http_client(server.base_url(), *token).value());
  auto refused = run_co(get_server_info_call(plain));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "error sending request for url (" + server.base_url() + "/api/server/info)");

  // Trusted through the test CA setting.
  HttpOptions trusting;
  // The certificate is self-signed, so it serves as its own CA.
  trusting.extra_ca_file = (dir / "cert.pem").string();
  ApiClient ok = std::move(http_client(server.base_url(), *token, trusting).value());
  auto info = run_co(get_server_info_call(ok));
  ASSERT_TRUE(info.ok()) << info.error().full();
  EXPECT_EQ(info->login, "jo");

  // A trusted certificate for another host name is still refused.
  HttpOptions wrong_host;
  wrong_host.extra_ca_file = (other / "cert.pem").string();
  ApiClient mismatch = std::move(http_client(server.base_url(), *token, wrong_host).value());
  EXPECT_FALSE(run_co(get_server_info_call(mismatch)).ok());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ostrel
