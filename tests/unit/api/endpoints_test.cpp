// The endpoints' wire forms against a scripted loopback responder: URLs, queries, headers
// in order, bodies, the statuses that count as success, and decoding errors.
#include "api/endpoints.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "loopback.hpp"
#include "run.hpp"

namespace ostrel {
namespace {

using testing::Loopback;
using testing::RawRequest;
using testing::Reply;
using testing::run_co;
using testing::simple_reply;
namespace asio = boost::asio;

const char* kEntry = R"({"id":"e","path":"Docs/2024 Q1/r&d.txt","name":"r&d.txt","is_dir":false,"size":5,"hash":"h","mtime":7,"version":3})";

// Answers by "METHOD target"; anything else is a 404 ApiErrorBody.
struct Script {
  std::map<std::string, Reply> replies;
  Reply operator()(const RawRequest& r) const {
    auto it = replies.find(r.method + " " + r.target);
    if (it != replies.end()) return it->second;
    return simple_reply(404, R"({"error":"not_found","message":"absent"})");
  }
};

std::vector<std::string> names_after_accept(const RawRequest& r) {
  std::vector<std::string> out;
  bool after = false;
  for (const auto& [n, v] : r.headers) {
    if (after) out.push_back(n);
    if (n == "Accept") after = true;
  }
  return out;
}

class Endpoints : public ::testing::Test {
 protected:
  void serve(std::map<std::string, Reply> replies) {
    srv_ = std::make_unique<Loopback>(Script{std::move(replies)});
    client_ = std::move(http_client(srv_->url() + "/", "tok").value());
  }
  RawRequest last() const { return srv_->requests().back(); }
  std::unique_ptr<Loopback> srv_;
  ApiClient client_;
};

TEST_F(Endpoints, TreeQueryAndDecoding) {
  serve({{"GET /api/tree?path=&recursive=true", simple_reply(200, std::string("[") + kEntry + "]")},
         {"GET /api/tree?path=a+b%2Bc%26d%3De&recursive=false", simple_reply(200, " [] ")},
         {"GET /api/tree?path=obj&recursive=true", simple_reply(200, "{}")}});
  auto all = run_co(get_tree(client_, "", true));
  ASSERT_TRUE(all.ok()) << all.error().full();
  EXPECT_EQ(all->at(0).path, "Docs/2024 Q1/r&d.txt");
  EXPECT_EQ(*last().header("authorization"), "Bearer tok");
  auto odd = run_co(get_tree(client_, "a b+c&d=e", false));
  ASSERT_TRUE(odd.ok()) << odd.error().full();
  EXPECT_TRUE(odd->empty());
  auto obj = run_co(get_tree(client_, "obj", true));
  ASSERT_FALSE(obj.ok());
  EXPECT_EQ(obj.error().message(), "error decoding response body");
  EXPECT_EQ(find_api_error(obj.error()), nullptr);
  auto missing = run_co(get_tree(client_, "nope", true));
  ASSERT_FALSE(missing.ok());
  ASSERT_NE(find_api_error(missing.error()), nullptr);
  EXPECT_EQ(find_api_error(missing.error())->status, 404);
}

TEST_F(Endpoints, UploadStreamsTheFileWithItsHeaders) {
  serve({{"PUT /api/files/Docs/2024%20Q1/r%26d.txt", simple_reply(200, kEntry)},
         {"PUT /api/files/empty", simple_reply(200, kEntry)}});
  std::string path = ::testing::TempDir() + "/upload_src.bin";
  {
    std::ofstream f(path, std::ios::binary);
    f << "hello";
  }
  auto body = file_body(path);
  ASSERT_TRUE(body.ok()) << body.error().full();
  Upload up{"Docs/2024 Q1/r&d.txt", "abc123", -42, "", std::move(*body)};
  auto stored = run_co(upload_file(client_, std::move(up)));
  ASSERT_TRUE(stored.ok()) << stored.error().full();
  EXPECT_EQ(stored->version, 3);
  RawRequest r = last();
  EXPECT_EQ(names_after_accept(r), (std::vector<std::string>{"Authorization", "x-ostrel-hash", "x-ostrel-mtime",
                                                             "content-length", "x-ostrel-base"}));
  EXPECT_EQ(*r.header("x-ostrel-hash"), "abc123");
  EXPECT_EQ(*r.header("x-ostrel-mtime"), "-42");
  EXPECT_EQ(*r.header("content-length"), "5");
  EXPECT_EQ(*r.header("x-ostrel-base"), "");
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.header("content-type"), nullptr);
  EXPECT_EQ(r.header("expect"), nullptr);

  std::string empty = ::testing::TempDir() + "/upload_empty.bin";
  std::ofstream(empty, std::ios::binary).close();
  Upload up0{"empty", "h0", 0, "prev", std::move(file_body(empty).value())};
  ASSERT_TRUE(run_co(upload_file(client_, std::move(up0))).ok());
  EXPECT_EQ(*last().header("content-length"), "0");
  EXPECT_EQ(last().body_length, 0u);
  EXPECT_FALSE(file_body(::testing::TempDir() + "/does-not-exist").ok());
}

TEST_F(Endpoints, FolderCreationAndDeletionStatuses) {
  serve({{"POST /api/dirs/new", simple_reply(201, "")},
         {"POST /api/dirs/exists", simple_reply(409, "anything at all")},
         {"POST /api/dirs/ro", simple_reply(403, R"({"error":"read_only","message":"lecture seule"})")},
         {"DELETE /api/files/gone", simple_reply(404, "")},
         {"DELETE /api/files/old", simple_reply(410, R"({"error":"gone","message":"G"})")},
         {"DELETE /api/files/a%20b", simple_reply(204, "")}});
  EXPECT_TRUE(run_co(create_remote_dir(client_, "new")).ok());
  EXPECT_TRUE(run_co(create_remote_dir(client_, "exists")).ok());
  auto ro = run_co(create_remote_dir(client_, "ro"));
  ASSERT_FALSE(ro.ok());
  EXPECT_EQ(ro.error().message(), "lecture seule (read_only, HTTP 403)");
  EXPECT_TRUE(run_co(delete_remote_file(client_, "gone", std::string("h"))).ok());
  auto old = run_co(delete_remote_file(client_, "old", std::nullopt));
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(find_api_error(old.error())->status, 410);
  EXPECT_EQ(last().header("x-ostrel-base"), nullptr);
  EXPECT_TRUE(run_co(delete_remote_file(client_, "a b", std::string("base1"))).ok());
  EXPECT_EQ(*last().header("x-ostrel-base"), "base1");
}

TEST_F(Endpoints, SmallCallsWireForms) {
  std::string user = R"({"id":"u","login":"jo","role":"user","status":"active","auth_source":"local","created_at":1})";
  serve({
      {"POST /api/auth/login", simple_reply(200, R"({"token":"T","user":)" + user + R"(,"instance_id":"I"})")},
      {"POST /api/auth/logout", simple_reply(204, "")},
      {"GET /api/me", simple_reply(200, user)},
      {"GET /api/devices", simple_reply(200, "[]")},
      {"POST /api/devices/d%2F..%2Fx/answer", simple_reply(200, "")},
      {"GET /api/notifications?after=123&limit=50", simple_reply(200, "[]")},
      {"GET /api/notifications?after=0&limit=50", simple_reply(200, "[]")},
      {"GET /api/avatars/jo.b-c_d", simple_reply(200, "PNG")},
      {"GET /api/avatars/a%20b%40c%2Fd", simple_reply(200, "JPG")},
      {"POST /api/auth/handoff", simple_reply(200, R"({"code":"once"})")},
      {"GET /api/devices/wipe", simple_reply(200, R"({"wipe":true})")},
      {"POST /api/devices/wiped", simple_reply(200, "")},
      {"POST /api/devices/heartbeat", simple_reply(200, "ignored")},
      {"GET /api/server/info",
       simple_reply(200, R"({"login":"jo","role":"user","version":"1","used_bytes":1,"trash_bytes":0})")},
  });
  ApiClient anon = std::move(http_client(srv_->url(), std::nullopt).value());
  LoginRequest q;
  q.login = "jo";
  q.password = "pw";
  q.device_name = "pc";
  auto login = run_co(login_call(anon, q));
  ASSERT_TRUE(login.ok()) << login.error().full();
  EXPECT_EQ(login->token, "T");
  RawRequest lr = last();
  EXPECT_EQ(lr.header("authorization"), nullptr);
  EXPECT_EQ(*lr.header("content-type"), "application/json");
  EXPECT_EQ(lr.body,
            R"({"login":"jo","password":"pw","device_name":"pc","platform":"linux","client_version":"0.1.0",)"
            R"("device_id":null,"web":false})");

  EXPECT_TRUE(run_co(logout_call(client_)).ok());
  EXPECT_EQ(run_co(get_me(client_))->login, "jo");
  EXPECT_TRUE(run_co(get_devices(client_))->empty());
  // A device id from the server stays one path segment.
  EXPECT_TRUE(run_co(answer_device_question(client_, "d/../x", "oui")).ok());
  EXPECT_EQ(last().body, R"({"answer":"oui"})");
  EXPECT_EQ(*last().header("content-type"), "application/json");
  EXPECT_TRUE(run_co(get_notifications(client_, 123)).ok());
  EXPECT_TRUE(run_co(get_notifications(client_, 0)).ok());
  EXPECT_EQ(*run_co(get_avatar(client_, "jo.b-c_d")), "PNG");
  EXPECT_EQ(*run_co(get_avatar(client_, "a b@c/d")), "JPG");
  EXPECT_EQ(*run_co(auth_handoff(client_)), "once");
  EXPECT_TRUE(run_co(get_wipe(client_))->wipe);
  EXPECT_TRUE(run_co(send_wiped(client_)).ok());
  EXPECT_EQ(run_co(get_server_info_call(client_))->version, "1");
  Heartbeat hb;
  hb.state = SyncState::sleeping;
  EXPECT_TRUE(run_co(send_heartbeat(client_, hb)).ok());
  EXPECT_EQ(last().body, R"({"state":"sleeping","pending_count":0,"last_sync_ok_at":null,"last_error":null,)"
                         R"("client_version":"0.1.0","locked":false})");
}

TEST_F(Endpoints, DownloadIsAStream) {
  std::string big(3u << 20, 'd');
  serve({{"GET /api/files/f%C3%A9", simple_reply(200, big)}});
  auto got = run_co([](ApiClient c) -> asio::awaitable<Result<std::uint64_t>> {
    auto r = co_await download_file(c, "fé");
    if (!r) co_return std::move(r).error();
    std::uint64_t n = 0;
    for (;;) {
      auto piece = co_await r->chunk();
      if (!piece) co_return std::move(piece).error();
      if (!*piece) break;
      n += (*piece)->size();
    }
    co_return n;
  }(client_));
  ASSERT_TRUE(got.ok()) << got.error().full();
  EXPECT_EQ(*got, big.size());
  auto missing = run_co(download_file(client_, "nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "absent (not_found, HTTP 404)");
}

}  // namespace
}  // namespace ostrel
