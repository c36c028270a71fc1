// The contracts of the test server that the client relies on, over real sockets:
// the base check of uploads, deletions and folder creations with their statuses,
// a realtime frame after a server-side change, and a download reset mid-body.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/test_server.hpp"
#include "hash/blake3.hpp"

// POSIX leaves this declaration to the program; the last test passes it on so that the spawned
// server inherits this process's environment.
extern char** environ;

namespace ostrel::test_server {
namespace {

namespace fs = std::filesystem;

// `rc` is curl's verdict on the transfer, `status` the HTTP answer. A download cut halfway has
// both a 200 and an error in `rc`, so the two are checked apart.
struct Reply {
  CURLcode rc = CURLE_OK;
  long status = 0;
  std::string body;
};

// curl may call this several times for one body, hence the append. Returning fewer bytes than were
// handed over would make curl abort the transfer with a write error.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Sends one blocking request on a fresh handle, so no option or connection carries over from one
// call to the next.
Reply http(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
           const std::string& body = {}) {
  Reply r;
  CURL* c = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  // A name with nothing after the colon makes curl leave that header out, so a large body is not
  // held back waiting for a 100 Continue.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Besides naming DELETE, this keeps PUT a PUT: CURLOPT_POSTFIELDS alone would send a POST.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  if (method == "PUT" || method == "POST") {
    // curl keeps only the pointer, so `body` must outlive the transfer. The explicit size lets
    // contents hold zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  r.rc = curl_easy_perform(c);
  // Stays 0 when no response came at all.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return r;
}

// Gives each test its own server and data folder, with alice already signed in. A failed assertion
// in SetUp skips the test's body, but TearDown still runs.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep apart tests running at the same time; the removal
    // then clears what an earlier run under the same id left behind.
    dir_ = fs::temp_directory_path() / ("ostrel-server-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    ServerOptions o;
    o.data_dir = dir_.string();
    o.users = {{"alice", "secret"}};
    server_ = std::make_unique<TestServer>(o);
    auto t = server_->sign_in("alice", "poste", &device_);
    ASSERT_TRUE(t.ok());
    auth_ = "Authorization: Bearer " + *t;
  }
  void TearDown() override {
    // The server goes first, since its threads may use the folder until it is destroyed.
    server_.reset();
    fs::remove_all(dir_);
  }
  std::string url(const std::string& path) const { return server_->base_url() + path; }

  // The path goes into the URL as it is, so the caller percent-encodes it. `base` is the hash of
  // the content the client believes it replaces, empty when it believes there is none.
  Reply upload(const std::string& encoded_path, const std::string& content, const std::string& base) {
    return http("PUT", url("/api/files/" + encoded_path),
                {auth_, "x-ostrel-hash: " + blake3_hex(content), "x-ostrel-mtime: 1700000000000",
                 // "name;" is how curl sends a header with an empty value.
                 base.empty() ? std::string("x-ostrel-base;") : "x-ostrel-base: " + base},
                content);
  }

  fs::path dir_;
  std::unique_ptr<TestServer> server_;
  std::string device_;
  std::string auth_;
};

TEST_F(ServerTest, UploadHonoursTheBaseVersion) {
  ASSERT_TRUE(server_->put_file("alice", "Docs/r&d.txt", "v1", 1000).ok());
  const std::string v1 = blake3_hex("v1");
  // A null base stands for the hash of "v1", known only at run time. The rows run in order on one
  // file: the third turns "v1" into "v2", which makes the same base stale in the fourth.
  struct Case {
    const char* base;
    long status;
  } cases[] = {
      {"", 409},                            // the client believed there was no file
      {"0000000000000000000000000000000000000000000000000000000000000000", 409},
      {nullptr, 200},                       // the current version: replaced
      {nullptr, 409},                       // the same base again is now stale
  };
  for (const Case& c : cases) {
    std::string base = c.base ? c.base : v1;
    Reply r = upload("Docs/r%26d.txt", "v2", base);
    ASSERT_EQ(r.rc, CURLE_OK);
    EXPECT_EQ(r.status, c.status) << "base " << base;
    if (c.status == 409) {
      EXPECT_EQ(r.body, R"({"error":"changed_on_server","message":"le fichier a été modifié sur le serveur"})");
    } else {
      // The reply gives the decoded path: r%26d.txt was sent, r&d.txt comes back.
      EXPECT_NE(r.body.find(R"("path":"Docs/r&d.txt","name":"r&d.txt","is_dir":false,"size":2,"hash":")" +
                            blake3_hex("v2") + "\""),
                std::string::npos)
          << r.body;
      // put_file made version 1 and this upload version 2; a refused upload that raised the number
      // would show here.
      EXPECT_NE(r.body.find(R"("version":2,)"), std::string::npos) << r.body;
    }
  }
  EXPECT_EQ(server_->file_content("alice", "Docs/r&d.txt"), "v2");

  // A new file with an empty base is stored, its parents made on the way.
  Reply fresh = upload("New/sub/%C3%A9t%C3%A9.txt", "", "");
  EXPECT_EQ(fresh.status, 200) << fresh.body;
  ASSERT_TRUE(server_->entry("alice", "New/sub").has_value());
  EXPECT_TRUE(server_->entry("alice", "New/sub")->is_dir);
  // Entries are looked up by decoded name: %C3%A9 in the URL is é here.
  EXPECT_EQ(server_->entry("alice", "New/sub/été.txt")->hash, blake3_hex(""));

  // The request log keeps the headers in order and the body's length and hash.
  auto log = server_->requests();
  // Fatal, because back() on an empty vector is undefined; the null check of the header below is
  // fatal for a like reason.
  ASSERT_FALSE(log.empty());
  const LoggedRequest& last = log.back();
  EXPECT_EQ(last.method, "PUT");
  EXPECT_EQ(last.path, "/api/files/New/sub/%C3%A9t%C3%A9.txt");
  ASSERT_NE(last.header("x-ostrel-base"), nullptr);
  EXPECT_EQ(*last.header("x-ostrel-base"), "");
  EXPECT_EQ(last.body_length, 0u);
  EXPECT_EQ(last.body_hash, blake3_hex(""));
  EXPECT_EQ(last.status, 200);
}

TEST_F(ServerTest, DeletionAndFolderCreationStatuses) {
  ASSERT_TRUE(server_->put_file("alice", "a/b.txt", "x", 1).ok());
  struct Case {
    const char* method;
    const char* path;
    long status;
  } cases[] = {
      {"DELETE", "/api/files/missing.txt", 404},
      {"DELETE", "/api/files/a/missing", 404},
      {"POST", "/api/dirs/a", 409},       // exists as a folder
      {"POST", "/api/dirs/a/b.txt", 409}, // a file holds the name
      {"POST", "/api/dirs/a/c", 201},
      {"POST", "/api/dirs/a/c", 409},
      {"DELETE", "/api/files/a/b.txt", 204},
      {"DELETE", "/api/files/a/b.txt", 404},
      {"DELETE", "/api/files/a", 204},
  };
  for (const Case& c : cases) {
    Reply r = http(c.method, url(c.path), {auth_});
    ASSERT_EQ(r.rc, CURLE_OK);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
  }
  // a/c was still there when a was deleted, so an empty tree shows that the deletion took the
  // folder's contents too.
  EXPECT_TRUE(server_->entries("alice").empty());

  // A deletion with a stale base is refused and keeps the file.
  ASSERT_TRUE(server_->put_file("alice", "f.txt", "new", 1).ok());
  // The deletions above sent no base and went through. Here one is sent, the hash of "old", while
  // the file holds "new".
  Reply stale = http("DELETE", url("/api/files/f.txt"), {auth_, "x-ostrel-base: " + blake3_hex("old")});
  EXPECT_EQ(stale.status, 409);
  EXPECT_TRUE(server_->entry("alice", "f.txt").has_value());
}

// A bare WebSocket client: the handshake and the frames the server sends.
class WsClient {
 public:
  // Each failure just returns and leaves response_ empty or partial, so the caller's check of the
  // status line is what reports it.
  explicit WsClient(std::uint16_t port, const std::string& token) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    std::string req = "GET /api/ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: " + key + "\r\nauthorization: Bearer " + token + "\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) return;
    // Reads a byte at a time to stop right after the blank line: a frame that follows at once
    // stays in the socket for next_text().
    while (response_.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (!read_exact(&c, 1)) return;
      response_ += c;
    }
  }
  ~WsClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& response() const { return response_; }

  // The next text frame, or nullopt when the connection ends or nothing came in a
  // generous while (a bound against hanging, not a timing check).
  std::optional<std::string> next_text() {
    // Frames that are neither text nor close, such as pings, are read whole and passed over, which
    // keeps the stream aligned on the next header.
    for (;;) {
      unsigned char h[2];
      if (!read_exact(reinterpret_cast<char*>(h), 2)) return std::nullopt;
      // Drops the mask bit; a server sends its frames unmasked, so the payload is used as read.
      std::uint64_t len = h[1] & 0x7F;
      if (len == 126 || len == 127) {
        unsigned char ext[8];
        int n = len == 126 ? 2 : 8;
        if (!read_exact(reinterpret_cast<char*>(ext), n)) return std::nullopt;
        // The extended length is big-endian: 126 followed by the bytes 01 2C gives 1 * 256 + 44 =
        // 300.
        len = 0;
        for (int i = 0; i < n; ++i) len = (len << 8) | ext[i];
      }
      std::string payload(len, '\0');
      if (len && !read_exact(payload.data(), len)) return std::nullopt;
      // The low four bits are the opcode: 1 is text, 8 is close.
      if ((h[0] & 0x0F) == 0x1) return payload;
      if ((h[0] & 0x0F) == 0x8) return std::nullopt;
    }
  }

 private:
  // recv may give fewer bytes than asked, hence the loop. The 20 seconds bound each wait, not the
  // whole read.
  bool read_exact(char* p, std::size_t n) {
    while (n > 0) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 20000) <= 0) return false;
      ssize_t got = ::recv(fd_, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  int fd_ = -1;
  std::string response_;
};

TEST_F(ServerTest, ServerSideChangeSendsAChangeEvent) {
  auto token = auth_.substr(std::string("Authorization: Bearer ").size());
  WsClient ws(server_->port(), token);
  // rfind from position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(ws.response().rfind("HTTP/1.1 101", 0), 0u) << ws.response();
  // RFC 6455's sample key and its accept value.
  EXPECT_NE(ws.response().find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);

  // The socket is already open, so the event has a connection to go to.
  ASSERT_TRUE(server_->put_file("alice", "Photos/a b.jpg", "jpeg", 5, std::string("dev-other")).ok());
  EXPECT_EQ(ws.next_text(), R"({"path":"Photos/a b.jpg","device_id":"dev-other","notification":null})");

  // A change made through the API carries the device of the token that made it.
  ASSERT_EQ(http("POST", url("/api/dirs/Nouveau"), {auth_}).status, 201);
  EXPECT_EQ(ws.next_text(), R"({"path":"Nouveau","device_id":")" + device_ + R"(","notification":null})");

  // Without a token the handshake is refused.
  WsClient anonymous(server_->port(), "");
  // The authorization header was sent here too, with nothing after "Bearer ".
  EXPECT_EQ(anonymous.response().rfind("HTTP/1.1 401", 0), 0u) << anonymous.response();
}

TEST_F(ServerTest, FaultResetsADownloadMidBody) {
  std::string content(200000, '\0');
  // The bytes vary with position (0, 7, 14, ... modulo 256), so a piece sent from a slightly wrong
  // offset would not compare equal.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(server_->put_file("alice", "big.bin", content, 1).ok());
  Fault f;
  f.method = "GET";
  f.path = "/api/files/*";
  f.reset_after = 70000;
  server_->add_fault(f);

  Reply cut = http("GET", url("/api/files/big.bin"), {auth_});
  // A reset surfaces as a receive error; a clean early close would be reported as a partial file
  // instead. The status is still 200 because the headers had already arrived.
  EXPECT_EQ(cut.rc, CURLE_RECV_ERROR);
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(cut.body, content.substr(0, 70000));

  // The rule was used up: the next download is whole.
  Reply whole = http("GET", url("/api/files/big.bin"), {auth_});
  EXPECT_EQ(whole.rc, CURLE_OK);
  // Comparing hashes keeps a failure's output to two short strings instead of 200000 raw bytes.
  EXPECT_EQ(blake3_hex(whole.body), blake3_hex(content));
}

TEST(ServerBinary, PrintsItsAddressAndStopsOnSigterm) {
  fs::path data = fs::temp_directory_path() / ("ostrel-server-bin-" + std::to_string(::getpid()));
  fs::remove_all(data);
  std::string exe = std::string(OSTREL_BINARY_DIR) + "/tests/server/ostrel-test-server";
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's standard output becomes the pipe, from which the test learns the port that the
  // system picked for "--port 0".
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<std::string> args = {exe, "--port", "0", "--data", data.string(), "--user", "bob:pw"};
  std::vector<char*> argv;
  // These point into the strings of `args`, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);

  // The parent has closed its own write end, so a child that dies early ends the read instead of
  // blocking it, and the prefix check then fails.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  ASSERT_EQ(line.rfind("listening on http://127.0.0.1:", 0), 0u) << line;

  // "listening on " is 13 characters long, so what remains is the base URL.
  Reply bad = http("POST", line.substr(13) + "/api/auth/login", {"Content-Type: application/json"},
                   R"({"login":"bob","password":"nope","device_name":"pc","platform":"windows",)"
                   R"("client_version":"0.1.0","device_id":null,"web":false})");
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.body, R"({"error":"invalid_credentials","message":"identifiant ou mot de passe incorrect"})");

  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // True only for a normal exit: a process killed by SIGTERM's default action would fail here, so
  // the binary has to handle the signal and return 0.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  fs::remove_all(data);
}

}  // namespace
}  // namespace ostrel::test_server
