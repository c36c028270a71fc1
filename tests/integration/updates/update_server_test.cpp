// The update check and download against the local test server over HTTPS:
// the order in which the manifests are asked, and what a download accepts.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "api/http.hpp"
#include "server/test_server.hpp"
#include "signing.hpp"
#include "update_fixture.hpp"

namespace update_test {
namespace {

namespace fs = std::filesystem;
using test_server::Fault;
using test_server::TestServer;


// Makes the certificate directory on the first call and returns the same one afterwards, as the
// static is initialised once. That first call also sets the process-wide HTTP options, so the
// client accepts the self-signed certificate; without it the HTTPS requests to the test server
// would fail. The process id in the name keeps test programs running side by side apart.
const fs::path& tls_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("ostrel-update-tls-" + std::to_string(::getpid()));
    fs::create_directories(d);
    EXPECT_TRUE(test_server::make_self_signed_certificate(d.string()));
    HttpOptions o;
    o.extra_ca_file = (d / "cert.pem").string();
    set_default_http_options(o);
    return d;
  }();
  return dir;
}

// The first literal is split after \x7f because E is a hex digit and would otherwise join the
// escape. The explicit length 11 keeps the bytes after the embedded NUL, where a plain C string
// would end at 7. With the padding the installer is 3011 bytes long.
const std::string kInstaller = std::string("\x7f" "ELF\x02\x01\x01\0AI\x02", 11) + std::string(3000, 'i');

class UpdateServer : public ::testing::Test {
 protected:
  void SetUp() override {
    test_server::ServerOptions o;
    // GoogleTest builds a new fixture object for each test, so the counter is static; a plain
    // member would restart at 0 and the tests would share a data directory.
    o.data_dir = (tls_dir() / ("data-" + std::to_string(counter_++))).string();
    o.tls_cert = (tls_dir() / "cert.pem").string();
    o.tls_key = (tls_dir() / "key.pem").string();
    server_ = std::make_unique<TestServer>(o);
    base_ = server_->base_url();
  }

  // The application's updater settings point the maker's host at the test server.
  manifest::Context context() const {
    manifest::Context ctx = host_test::test_context();
    nlohmann::ordered_json settings;
    // The tests expect the maker's request at /updates/ostrel/latest.json, not at the path given
    // here, so it is the host of this setting that counts.
    settings["endpoints"] = {base_ + "/updates/latest.json"};
    settings["pubkey"] = key_.pubkey_setting();
    ctx.config.plugins["updater"] = settings.dump();
    return ctx;
  }

  // Saves a client configuration that names a server, which makes the check ask that server after
  // the maker. A test that skips this call runs signed out.
  void signed_in(const std::string& server) {
    ClientConfig c = host_test::config_with({});
    c.server = server;
    host_test::save(c);
  }

  // Answers GET requests for a path through a fault rule, so the test server needs no update
  // routes of its own. Such requests still reach the request log that asked() reads.
  void serve(const std::string& path, int status, std::string body, std::string type = "application/json") {
    Fault f;
    f.method = "GET";
    f.path = path;
    f.times = -1;
    f.status = status;
    f.body = std::move(body);
    f.content_type = std::move(type);
    if (status == 204) f.truncate_after = 0;  // no body, and the connection closed after it
    server_->add_fault(f);
  }

  // Builds a release manifest for the one platform key these tests use. dump() without an indent
  // gives compact text ending in the closing brace, which the nesting test relies on when it cuts
  // off the last character. Inside the class, manifest::Context still names the namespace, since a
  // name before :: is not looked up among functions.
  std::string manifest(const std::string& version, const std::string& signature,
                       const std::string& download = "/dl/ostrel.AppImage") const {
    nlohmann::ordered_json m;
    m["version"] = version;
    m["notes"] = "Corrections";
    m["pub_date"] = "2025-06-30T09:00:00Z";
    m["platforms"]["linux-x86_64-appimage"] = {{"url", base_ + download}, {"signature", signature}};
    return m.dump();
  }

  // Paths in the order the server logged them, without query strings, so a test can compare the
  // exact sequence of endpoints.
  std::vector<std::string> asked() const {
    std::vector<std::string> out;
    for (const auto& r : server_->requests()) out.push_back(r.path);
    return out;
  }

  static inline int counter_ = 0;
  TestKey key_ = TestKey::make();
  std::unique_ptr<TestServer> server_;
  std::string base_;
};

// Pins down which answers of the maker end the check. A 404 or a JSON object that is no manifest
// moves on to the user's server; a 204, a body that is not JSON or a version that is not newer
// settles it at once. When both fail, the maker's parse error is the one reported, and two 404s
// give the general message.
TEST_F(UpdateServer, EndpointOrder) {
  const std::string maker = "/updates/ostrel/latest.json", own = "/updates/latest.json";
  struct Case {
    const char* what;
    int maker_status;
    std::string maker_body;
    bool own_newer;  // the user's server serves a newer release (else 404)
    std::string phase, message;
    std::vector<std::string> asked;
  };
  // The leading v is there on purpose: the state must show 0.2.0.
  const std::string newer = manifest("v0.2.0", "sig");
  const Case cases[] = {
      {"maker 404, own newer", 404, "", true, "available", "", {maker, own}},
      {"maker 204", 204, "", true, "uptodate", "", {maker}},
      {"maker not JSON", 200, "<html>maintenance</html>", true, "error",
       "Vérification impossible : error decoding response body", {maker}},
      {"maker not newer", 200, manifest("0.1.25", "sig"), true, "uptodate", "", {maker}},
      {"maker not a manifest, own 404", 200, R"({"version":"0.2.0"})", false, "error",
       "Vérification impossible : the `url` field was not set on the updater response", {maker, own}},
      {"both 404", 404, "", false, "error",
       "Vérification impossible : Could not fetch a valid release JSON from the remote", {maker, own}},
  };
  for (const Case& c : cases) {
    server_->clear_faults();
    server_->clear_requests();
    UpdateFixture f(context());
    // The extra slashes check that the server address is trimmed before the manifest path is
    // added; otherwise the logged path would differ from the expected one.
    signed_in(base_ + "///");
    serve(maker, c.maker_status, c.maker_body);
    serve(own, c.own_newer ? 200 : 404, c.own_newer ? newer : "");
    f.runtime.block_on(check_for_update(f.desktop));
    UpdateState s = update_state_snapshot();
    EXPECT_EQ(f.phases(), (std::vector<std::string>{"checking", c.phase})) << c.what;
    EXPECT_EQ(s.message.value_or(""), c.message) << c.what;
    EXPECT_EQ(asked(), c.asked) << c.what;
    if (c.phase == "available") {
      EXPECT_EQ(s.version, "0.2.0") << c.what;
      EXPECT_EQ(s.notes, "Corrections") << c.what;
      EXPECT_EQ(update_store().lock()->pending_update->download_url, base_ + "/dl/ostrel.AppImage");
    }
    if (c.phase == "uptodate") {
      EXPECT_EQ(s.version, "0.1.25") << c.what;
    }
  }
  // The log is cleared at the start of each case, so these are the requests of the last case, and
  // the first of them went to the maker.
  const auto requests = server_->requests();
  ASSERT_FALSE(requests.empty());
  ASSERT_TRUE(requests.front().header("accept"));
  EXPECT_EQ(*requests.front().header("accept"), "application/json");
}

// A newer, otherwise valid manifest with an ignored key nested far too deep is
// refused as a whole (copying or destroying such a value would recurse once
// per level and overflow the stack); a moderately nested one is accepted.
TEST_F(UpdateServer, ADeeplyNestedManifestIsRefused) {
  struct Case {
    const char* what;
    std::size_t depth;
    std::string phase;
  };
  const Case cases[] = {
      {"nested 150000 deep", 150'000, "error"},
      {"nested 100 deep", 100, "available"},
  };
  for (const Case& c : cases) {
    server_->clear_faults();
    UpdateFixture f(context());
    std::string body = manifest("0.2.0", "sig");
    body.pop_back();  // the closing brace
    // Reopens the object and adds the nested arrays: a depth of 3 gives ,"extra":[[[]]]} after the
    // other keys. The brackets balance, so the text is well-formed JSON and depth is the sole
    // reason to refuse it.
    body += R"(,"extra":)" + std::string(c.depth, '[') + std::string(c.depth, ']') + "}";
    serve("/updates/ostrel/latest.json", 200, body);
    f.runtime.block_on(check_for_update(f.desktop));
    UpdateState s = update_state_snapshot();
    EXPECT_EQ(s.phase, c.phase) << c.what;
    if (c.phase == "error") {
      EXPECT_EQ(s.message.value_or(""), "Vérification impossible : error decoding response body") << c.what;
    }
  }
}

// Runs the fixture's runtime until the task ends (replies come from the HTTP
// thread), for a while at most.
template <class Handle>
bool finishes(UpdateFixture& f, Handle& h) {
  // At most 500 rounds with a 10 ms pause, so about 5 seconds of waiting. One run_until_idle is
  // not enough: it returns when nothing is ready, while a reply may still be on its way from the
  // HTTP thread.
  for (int i = 0; i < 500 && !h.finished(); ++i) {
    f.runtime.run_until_idle();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return h.finished();
}

// A server that holds its answer does not hold the update steps: the check
// and the download fail at their deadlines (on the desktop's clock) and leave
// the steps free for the next one.
TEST_F(UpdateServer, ServersThatHoldTheirAnswerMeetTheDeadlines) {
  UpdateFixture f(context());
  Fault held;
  held.method = "GET";
  held.path = "/updates/ostrel/latest.json";
  held.status = 200;
  held.body = manifest("0.2.0", key_.sign(kInstaller, "timestamp:1"));
  held.delay_ms = 5000;
  // Added before the lasting rule for the same path, so the first request meets the delay and the
  // second check gets its answer without one.
  server_->add_fault(held);  // once; then answered at once
  serve(held.path, 200, held.body);
  auto check = f.spawn(check_for_update(f.desktop));
  // Steps to one second before the deadline, where the check must still be waiting, then over it.
  // The clock is the fixture's, so the 60 seconds pass without real waiting.
  f.clock.advance(kCheckDeadline - std::chrono::seconds(1));
  EXPECT_EQ(update_state_snapshot().phase, "checking");
  f.clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(finishes(f, check));
  EXPECT_EQ(update_state_snapshot().phase, "error");
  EXPECT_EQ(update_state_snapshot().message.value_or(""), "Vérification impossible : les serveurs de mise à jour n'ont pas répondu dans les 60 secondes");

  // A second check that succeeds shows that the timed-out one no longer occupies the update steps.
  f.runtime.block_on(check_for_update(f.desktop));
  ASSERT_EQ(update_state_snapshot().phase, "available");
  held.path = "/dl/ostrel.AppImage";
  held.body = kInstaller;
  held.content_type = "application/octet-stream";
  server_->add_fault(held);
  auto download = f.spawn(update_download(f.desktop));
  // The server has sent nothing yet, so no size is known and the allowance is the one for 0 bytes,
  // 60 seconds.
  f.clock.advance(download_time_allowed(0) - std::chrono::seconds(1));
  EXPECT_EQ(update_state_snapshot().phase, "downloading");
  f.clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(finishes(f, download));
  EXPECT_EQ(update_state_snapshot().phase, "error");
  EXPECT_EQ(update_state_snapshot().message.value_or(""),
            "Téléchargement impossible : le téléchargement était trop lent et a été abandonné");
}

// The allowance is 60 seconds plus one second per 64 KiB: 100 such blocks give 160 seconds, and 1
// GiB, which is 16384 blocks, gives 16444.
TEST(UpdateDeadlines, TheDownloadIsAllowedTimeForItsSize) {
  EXPECT_EQ(download_time_allowed(0), std::chrono::seconds(60));
  EXPECT_EQ(download_time_allowed(64 * 1024 * 100), std::chrono::seconds(160));
  EXPECT_EQ(download_time_allowed(std::uint64_t{1} << 30), std::chrono::seconds(60 + 16384));
}

// The user's server has a newer release ready, so asking it would end in "available"; the error
// shows that it was left out.
TEST_F(UpdateServer, SignedOutAsksTheMakerOnly) {
  UpdateFixture f(context());
  serve("/updates/ostrel/latest.json", 404, "");
  serve("/updates/latest.json", 200, manifest("0.2.0", "sig"));
  f.runtime.block_on(check_for_update(f.desktop));
  EXPECT_EQ(asked(), std::vector<std::string>{"/updates/ostrel/latest.json"});
  EXPECT_EQ(update_state_snapshot().phase, "error");
}

// An http address in the configuration fails the check before a request is sent, so the maker is
// not asked either.
TEST_F(UpdateServer, PlainHttpServerFailsTheCheck) {
  UpdateFixture f(context());
  signed_in("http://127.0.0.1:" + std::to_string(server_->port()));
  f.runtime.block_on(check_for_update(f.desktop));
  EXPECT_EQ(update_state_snapshot().message,
            "Vérification impossible : The configured updater endpoint must use a secure protocol like `https`.");
  EXPECT_TRUE(asked().empty());
}

// Checks the signature rules on otherwise equal releases. The signed comment is a tab-separated
// list: a version in it must equal the announced one, with a leading v allowed, and a comment
// without a version passes. The key and the bytes must match as well.
TEST_F(UpdateServer, DownloadVerification) {
  const TestKey foreign = TestKey::make();
  std::string tampered = kInstaller;
  // Byte 2000 lies in the padding, so 'i' (0x69) becomes 'I' (0x49): the length stays 3011 and the
  // signature alone can reveal the change.
  tampered[2000] ^= 0x20;
  struct Case {
    const char* what;
    std::string signature;
    int status;
    std::string served;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {"good", key_.sign(kInstaller, "timestamp:1751274000\tversion:v0.2.0"), 200, kInstaller, ""},
      {"good, no version part", key_.sign(kInstaller, "timestamp:1751274000\tfile:ostrel.AppImage"), 200, kInstaller,
       ""},
      {"tampered byte", key_.sign(kInstaller, "timestamp:1"), 200, tampered,
       "Téléchargement impossible : The signature verification failed"},
      {"foreign key", foreign.sign(kInstaller, "timestamp:1"), 200, kInstaller,
       "Téléchargement impossible : The signature was created with a different key than the one provided"},
      {"signed for another version", key_.sign(kInstaller, "timestamp:1\tversion:0.2.1"), 200, kInstaller,
       "Téléchargement impossible : The update was signed for version 0.2.1 but the update endpoint announced "
       "version 0.2.0. The endpoint response may have been tampered with to force installing a different release."},
      {"404", key_.sign(kInstaller, "timestamp:1"), 404, "",
       "Téléchargement impossible : `Download request failed with status: 404 Not Found`"},
  };
  for (const Case& c : cases) {
    server_->clear_faults();
    UpdateFixture f(context());
    serve("/updates/ostrel/latest.json", 200, manifest("0.2.0", c.signature));
    serve("/dl/ostrel.AppImage", c.status, c.served, "application/octet-stream");
    f.runtime.block_on(check_for_update(f.desktop));
    // Signatures are not judged by the check, so even the cases with a bad one must get this far.
    ASSERT_EQ(update_state_snapshot().phase, "available") << c.what;
    f.runtime.block_on(update_download(f.desktop));
    UpdateState s = update_state_snapshot();
    auto store = update_store().lock();
    // The release stays pending after a failed download too; what separates the outcomes is
    // whether downloaded_bytes is set.
    EXPECT_TRUE(store->pending_update) << c.what;
    if (c.message.empty()) {
      EXPECT_EQ(s.phase, "ready") << c.what;
      EXPECT_EQ(s.downloaded, kInstaller.size()) << c.what;
      ASSERT_TRUE(store->downloaded_bytes) << c.what;
      EXPECT_EQ(*store->downloaded_bytes, kInstaller) << c.what;
    } else {
      EXPECT_EQ(s.phase, "error") << c.what;
      EXPECT_EQ(s.version, "0.2.0") << c.what;
      EXPECT_EQ(s.message, c.message) << c.what;
      EXPECT_FALSE(store->downloaded_bytes) << c.what;
    }
  }
}

}  // namespace
}  // namespace update_test
