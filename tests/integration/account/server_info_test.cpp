// get_server_info: the server's record passed through, compact, nulls kept,
// unknown keys dropped, and a reply that is not a strict ServerInfo refused.
#include "signed_in.hpp"

namespace host_test {
namespace {

// Uses the test server's fault hook to answer with status 200 and a chosen body, so a test
// controls the exact JSON the command has to parse.
void serve_info(ts::TestServer& s, const std::string& body) {
  ts::Fault f;
  f.method = "GET";
  f.path = "/api/server/info";
  f.status = 200;
  f.body = body;
  s.add_fault(f);
}

TEST(ServerInfo, NullsPassThroughCompactly) {
  SignedIn fx;
  auto r = fx.call("get_server_info");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json,
            R"({"login":"alice","display_name":null,"role":"user","version":"1.4.0","used_bytes":0,)"
            R"("quota_bytes":null,"trash_bytes":0,"server":null})");
  // The keys come in another order than the reply's, which stays fixed. The absent display_name,
  // quota_bytes and disk sizes come back as null, `extra` and the nested `more` vanish, and -2
  // passes because used_bytes may be negative.
  serve_info(*fx.server, R"({"extra":1,"trash_bytes":5,"used_bytes":-2,"version":"v","role":"admin","login":"a",)"
                         R"("server":{"uptime_secs":1,"users_active":2,"users_total":3,"devices":4,)"
                         R"("devices_alert":5,"used_bytes":6,"trash_bytes":7,"more":{}}})");
  r = fx.call("get_server_info");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json,
            R"({"login":"a","display_name":null,"role":"admin","version":"v","used_bytes":-2,"quota_bytes":null,)"
            R"("trash_bytes":5,"server":{"uptime_secs":1,"disk_total_bytes":null,"disk_free_bytes":null,)"
            R"("users_active":2,"users_total":3,"devices":4,"devices_alert":5,"used_bytes":6,"trash_bytes":7}})");
}

TEST(ServerInfo, NotAStrictRecordIsAFailure) {
  SignedIn fx;
  // 1.5e9 and 1.0 are whole in value but written with an exponent or a fraction, and "15" is a
  // string: a byte count must be a plain JSON integer.
  for (const char* used : {"1.5e9", "\"15\"", "1.0"}) {
    serve_info(*fx.server, std::string(R"({"login":"a","role":"user","version":"v","trash_bytes":0,"used_bytes":)") +
                               used + "}");
    auto r = fx.call("get_server_info");
    EXPECT_FALSE(r.ok) << used << " " << r.json;
  }
  // A null `server` is accepted, but an object must be complete: the disk sizes may be missing, as
  // shown above, the other counts here may not.
  serve_info(*fx.server, R"({"login":"a","role":"user","version":"v","used_bytes":1,"trash_bytes":0,)"
                         R"("server":{"uptime_secs":1}})");
  EXPECT_FALSE(fx.call("get_server_info").ok);
}

TEST(ServerInfo, SignedOutFailsWithoutRequest) {
  SignedIn fx;
  fs::remove(fx.dir.path() / "client.json");
  // Cleared after the fixture has signed in, so that the final check sees only what the command
  // itself sends.
  fx.server->clear_requests();
  auto r = fx.call("get_server_info");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(ojson::parse(r.json), "ce poste n'est pas connecté");
  EXPECT_TRUE(fx.server->requests().empty());
}

TEST(Permissions, BothUndeterminedAndNothingOpened) {
  SignedIn fx;
  EXPECT_EQ(fx.call("get_permissions").json, R"({"finder":null,"notifications":null})");
  EXPECT_EQ(fx.call("open_permission", R"({"what":"notifications"})").json, R"({"finder":null,"notifications":null})");
  // Without its `what` argument the command fails instead of replying with the permissions.
  auto refused = fx.call("open_permission");
  EXPECT_FALSE(refused.ok);
}

}  // namespace
}  // namespace host_test
