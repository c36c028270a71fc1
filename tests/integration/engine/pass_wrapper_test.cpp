/*
 * Drives run_pass and publish_and_heartbeat with scripted passes and checks what each outcome
 * leaves behind. A pass result is recorded in the engine's FolderStatus, which then goes to the
 * status channel, to status.json and, as a heartbeat, to an in-process test server; the tests
 * compare these outputs with one another. Failed items and ordinary pass errors end up in the
 * status and the log while the call itself succeeds. A refused session is the error that reaches
 * the caller, whether it comes from the pass or from the heartbeat.
 */
#include "engine/pass_wrapper.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "api/api_client.hpp"
#include "engine/engine.hpp"
#include "support/log.hpp"
#include "runtime/runtime.hpp"
#include "server/test_server.hpp"
#include "test_tree.hpp"

namespace ostrel {
namespace {

namespace ts = test_server;
using test::read_file;
using test::TempDir;

constexpr const char* kHeartbeatPath = "/api/devices/heartbeat";

// One engine over a real folder, its status channel and a server that knows
// this device; OSTREL_CLIENT_DIR points at a folder of the test's own.
class PassWrapperTest : public ::testing::Test {
 protected:
  // The order matters: sign_in fills device_ and returns the token, and make_engine copies both
  // into the engine and its API client. A failed sign-in leaves SetUp before engine_ is built.
  void SetUp() override {
    ::setenv("OSTREL_CLIENT_DIR", (tmp_ / "config").c_str(), 1);
    ts::ServerOptions o;
    o.data_dir = (tmp_ / "server").string();
    o.users = {{"marie", "secret"}};
    server_ = std::make_unique<ts::TestServer>(o);
    auto token = server_->sign_in("marie", "poste", &device_);
    ASSERT_TRUE(token.ok());
    token_ = *token;
    engine_ = make_engine("f00000000001", tmp_ / "sync");
  }
  // The environment belongs to the whole process, so the variable is removed before the folder it
  // names goes away with the fixture.
  void TearDown() override { ::unsetenv("OSTREL_CLIENT_DIR"); }

  // Creates the root first because run_pass blocks the folder without calling the pass when the
  // root is missing. The server check is an EXPECT since gtest's ASSERT macros need a function
  // returning void. A test that needs a second folder calls this again with another id and root;
  // both engines then act for the same device.
  Engine make_engine(std::string id, const std::filesystem::path& root) {
    std::filesystem::create_directories(root);
    Engine e;
    e.folder_id = id;
    e.local_root = root;
    e.status.folder = id;
    e.status.local = root.string();
    e.status.server = server_->base_url();
    e.status.login = "marie";
    e.device_id = device_;
    auto api = http_client(server_->base_url(), token_);
    EXPECT_TRUE(api.ok());
    e.api = std::make_shared<ApiClient>(*api);
    return e;
  }

  // Bodies of the heartbeats the server recorded for this device, oldest first. The result is a
  // copy, so a later pass doesn't change a list already taken.
  std::vector<std::string> heartbeats() const { return server_->device(device_)->heartbeats; }

  // Blocks until the whole pass is over, status and heartbeat included, so the caller can read the
  // results straight away. The bool on success is the pass's own `again`.
  Result<bool> run(Engine& e, SyncPassFn pass) { return rt_.block_on(run_pass(e, tx_, pass)); }

  // A pass that does no work and ends with r. The lambda holds r by value, and a coroutine lambda
  // reads its captures through the closure, so the closure must outlive the awaitable; run() keeps
  // it as a parameter while it blocks.
  static SyncPassFn returning(Result<PassStats> r) {
    return [r](Engine&) -> boost::asio::awaitable<Result<PassStats>> { co_return r; };
  }

  // Makes the server answer a heartbeat POST with this status and body. The path must be the one
  // the client posts to, otherwise the fault matches nothing and the heartbeat succeeds.
  void fault(int status, std::string body) {
    ts::Fault f;
    f.method = "POST";
    f.path = kHeartbeatPath;
    f.status = status;
    f.body = std::move(body);
    server_->add_fault(f);
  }

  // Reads from the folder that SetUp put in OSTREL_CLIENT_DIR.
  std::string status_json() const { return read_file(tmp_ / "config" / "status.json"); }

  // Declared first so that it is destroyed last: the server keeps its data inside it.
  TempDir tmp_;
  std::unique_ptr<ts::TestServer> server_;
  std::string device_;
  std::string token_;
  Runtime rt_{2, 2};
  std::pair<StatusSender, WatchReceiver<FolderStatus>> chan_ = make_watch(FolderStatus{});
  // Refers into chan_, so it has to stay declared after it.
  StatusSender& tx_ = chan_.first;
  Engine engine_;
};

TEST_F(PassWrapperTest, CleanPassIsUpToDateLogsNothingAndTellsTheServer) {
  // A leftover error, to show that a clean pass clears it.
  engine_.status.last_error = "ancienne erreur";
  log::Capture cap;
  const auto r = run(engine_, returning(PassStats{}));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_EQ(engine_.status.state, SyncState::up_to_date);
  EXPECT_EQ(engine_.status.pending, 0);
  ASSERT_TRUE(engine_.status.last_sync_ok_at);
  EXPECT_GT(*engine_.status.last_sync_ok_at, 1700000000);
  EXPECT_EQ(engine_.status.last_error, std::nullopt);
  EXPECT_TRUE(cap.messages("ostrel_client::engine").empty());
  EXPECT_EQ(chan_.second.borrow(), engine_.status);
  EXPECT_EQ(status_json(), status_to_pretty_json(engine_.status));
  ASSERT_EQ(heartbeats().size(), 1u);
  // Compares the exact text, key order included. The time is taken from the status because it is
  // the one part that changes from run to run.
  EXPECT_EQ(heartbeats()[0], R"({"state":"up_to_date","pending_count":0,"last_sync_ok_at":)" +
                                 std::to_string(*engine_.status.last_sync_ok_at) +
                                 R"(,"last_error":null,"client_version":"0.1.0","locked":false})");
}

// The pass itself succeeds here; the item it recorded with record_error is what blocks the folder.
// One failed item gives pending 1 and "échecs 1", while the two uploads show up in the log line
// alone. The time of the last good sync stays at 1234.
TEST_F(PassWrapperTest, FailedItemsBlockTheFolderWithTheLastItemsText) {
  log::Capture cap;
  engine_.status.last_sync_ok_at = 1234;
  const auto r = run(engine_, [](Engine& e) -> boost::asio::awaitable<Result<PassStats>> {
    PassStats s;
    s.up = 2;
    s.again = true;
    record_error(e, s, "a.txt", "lecture : Permission denied");
    co_return s;
  });
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);  // the pass's own `again`
  EXPECT_EQ(engine_.status.state, SyncState::blocked);
  EXPECT_EQ(engine_.status.pending, 1);
  // Built as path, " : " and text. The issue below keeps path and text apart.
  EXPECT_EQ(engine_.status.last_error, "a.txt : lecture : Permission denied");
  EXPECT_EQ(engine_.status.last_sync_ok_at, 1234);
  ASSERT_EQ(engine_.status.issues.size(), 1u);
  EXPECT_EQ(engine_.status.issues[0],
            (Issue{"error", "a.txt", std::nullopt, "lecture : Permission denied", "f00000000001"}));
  EXPECT_EQ(engine_.status.recent.front().kind, "error");
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{
                             "WARN ostrel_client::engine: a.txt : lecture : Permission denied",
                             "INFO ostrel_client::engine: passage : ↑2 ↓0 ✗serveur 0 ✗local 0 conflits 0 échecs 1",
                         }));
  EXPECT_NE(heartbeats().at(0).find(R"("state":"blocked","pending_count":1,"last_sync_ok_at":1234,)"
                                    R"("last_error":"a.txt : lecture : Permission denied")"),
            std::string::npos);
}

// The error has an outer message and an inner cause. The status shows the outer one, and the log
// line joins both with ": ". The pending count of 3 and the sync time of 99 are left as they were,
// since a stopped pass has no new counters to offer.
TEST_F(PassWrapperTest, PassStoppedByAnErrorKeepsItsCountersAndShowsTheOuterMessage) {
  engine_.status.pending = 3;
  engine_.status.last_sync_ok_at = 99;
  log::Capture cap;
  const auto r =
      run(engine_, returning(Error("liste du serveur impossible", Error("error sending request for url"))));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_EQ(engine_.status.state, SyncState::blocked);
  EXPECT_EQ(engine_.status.last_error, "liste du serveur impossible");
  EXPECT_EQ(engine_.status.pending, 3);
  EXPECT_EQ(engine_.status.last_sync_ok_at, 99);
  EXPECT_EQ(cap.lines(), std::vector<std::string>{"ERROR ostrel_client::engine: passage interrompu : liste du "
                                                  "serveur impossible: error sending request for url"});
}

// A refused session skips the recording step: no outcome replaces the syncing state and no
// heartbeat goes out.
TEST_F(PassWrapperTest, RefusedSessionInThePassComesBackUnpublished) {
  const auto refused = api_error(ApiError{401, "invalid_token", "session expirée"});
  ASSERT_TRUE(is_refused_session(refused));
  // The added context must not hide the refusal; is_refused_session still has to recognise the
  // wrapped error.
  const auto r = run(engine_, returning(refused.context("liste du serveur")));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is_refused_session(r.error()));
  EXPECT_EQ(engine_.status.state, SyncState::syncing);
  EXPECT_TRUE(heartbeats().empty());

  // A 401 with "invalid_credentials" is an ordinary failure of the pass.
  const auto ordinary = run(engine_, returning(api_error(ApiError{401, "invalid_credentials", "refusé"})));
  ASSERT_TRUE(ordinary.ok());
  EXPECT_EQ(engine_.status.state, SyncState::blocked);
  EXPECT_EQ(engine_.status.last_error, "refusé (invalid_credentials, HTTP 401)");
}

// The HTTP status alone doesn't decide. A 401 with invalid_credentials is logged like a 500, and
// the call still returns ok with the status published.
TEST_F(PassWrapperTest, HeartbeatFailuresOtherThanARefusedSessionAreOnlyLogged) {
  struct Case {
    int status;
    std::string body;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {500, R"({"error":"internal","message":"panne"})",
       "heartbeat non envoyé : panne (internal, HTTP 500)"},
      {401, R"({"error":"invalid_credentials","message":"identifiants invalides"})",
       "heartbeat non envoyé : identifiants invalides (invalid_credentials, HTTP 401)"},
  };
  for (const auto& c : cases) {
    fault(c.status, c.body);
    // A new capture for each case, so that its lines hold that case's warning alone.
    log::Capture cap;
    const Status s = rt_.block_on(publish_and_heartbeat(engine_, tx_));
    EXPECT_TRUE(s.ok()) << c.status;
    EXPECT_EQ(cap.lines(), std::vector<std::string>{"WARN ostrel_client::engine: " + c.logged});
    EXPECT_EQ(chan_.second.borrow(), engine_.status);
  }
}

// The pass succeeds, yet run_pass returns the heartbeat's error: a 401 whose code is
// invalid_token.
TEST_F(PassWrapperTest, HeartbeatRefusedSessionReachesTheCallerAfterACleanPass) {
  fault(401, R"({"error":"invalid_token","message":"session révoquée"})");
  log::Capture cap;
  const auto r = run(engine_, returning(PassStats{}));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is_refused_session(r.error()));
  EXPECT_EQ(engine_.status.state, SyncState::up_to_date);  // recorded and published before the heartbeat
  EXPECT_EQ(chan_.second.borrow().state, SyncState::up_to_date);
  EXPECT_TRUE(cap.messages("ostrel_client::engine").empty());
}

TEST_F(PassWrapperTest, MissingRootBlocksWithoutRunningThePassOrCreatingAnything) {
  // This remove takes an empty folder only, so the root must hold nothing at this point.
  std::filesystem::remove(engine_.local_root);
  // Captured by reference, which works because run() blocks until the pass can no longer touch it.
  bool called = false;
  const auto r = run(engine_, [&](Engine&) -> boost::asio::awaitable<Result<PassStats>> {
    called = true;
    co_return PassStats{};
  });
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(called);
  EXPECT_FALSE(std::filesystem::exists(engine_.local_root));
  EXPECT_EQ(engine_.status.state, SyncState::blocked);
  EXPECT_EQ(engine_.status.last_error, missing_folder_message(engine_.local_root.string()));
}

// The first run leaves one issue for a.txt. The second finds no root and must replace that state,
// so the old item errors don't stand beside the missing-folder message.
TEST_F(PassWrapperTest, MissingRootDropsTheItemErrorsOfTheLastPass) {
  const auto first = run(engine_, [](Engine& e) -> boost::asio::awaitable<Result<PassStats>> {
    PassStats s;
    record_error(e, s, "a.txt", "lecture : Permission denied");
    co_return s;
  });
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(engine_.status.issues.size(), 1u);
  std::filesystem::remove(engine_.local_root);
  ASSERT_TRUE(run(engine_, returning(PassStats{})).ok());
  EXPECT_TRUE(engine_.pass_errors.empty());
  EXPECT_TRUE(engine_.status.issues.empty());
  EXPECT_EQ(engine_.status.last_error, missing_folder_message(engine_.local_root.string()));
}

// Both engines put their records in one SharedStatuses. The failing folder runs first, so the
// clean one's heartbeat must still report blocked with 1 + 0 pending items, and a null sync time
// although the clean folder has one of its own.
TEST_F(PassWrapperTest, TwoFoldersShareOneStatusFileAndOneDeviceSummary) {
  auto shared = std::make_shared<SharedStatuses>();
  Engine second = make_engine("b00000000002", tmp_ / "sync2");
  engine_.shared_statuses = shared;
  second.shared_statuses = shared;
  second.locked = true;
  auto second_chan = make_watch(FolderStatus{});

  // The second folder fails an item; the first (id sorts after it) is clean.
  ASSERT_TRUE(rt_.block_on(run_pass(second, second_chan.first,
                                    [](Engine& e) -> boost::asio::awaitable<Result<PassStats>> {
                                      PassStats s;
                                      record_error(e, s, "x", "y");
                                      co_return s;
                                    }))
                  .ok());
  ASSERT_TRUE(run(engine_, returning(PassStats{})).ok());

  // Listed in id order, b… before f…, to match how the shared records are combined.
  const FolderStatus combined = aggregate_status({second.status, engine_.status});
  EXPECT_EQ(combined.state, SyncState::blocked);
  EXPECT_EQ(combined.folder, "");
  EXPECT_EQ(status_json(), status_to_pretty_json(combined));
  const auto hbs = heartbeats();
  ASSERT_EQ(hbs.size(), 2u);
  EXPECT_EQ(hbs[0], R"({"state":"blocked","pending_count":1,"last_sync_ok_at":null,"last_error":"x : y",)"
                    R"("client_version":"0.1.0","locked":true})");
  // The clean folder's heartbeat carries the device's combined state, its own lock flag.
  EXPECT_EQ(hbs[1], R"({"state":"blocked","pending_count":1,"last_sync_ok_at":null,"last_error":"x : y",)"
                    R"("client_version":"0.1.0","locked":false})");
  // Each folder's own channel still carries its own record.
  EXPECT_EQ(chan_.second.borrow().state, SyncState::up_to_date);
  EXPECT_EQ(chan_.second.borrow().folder, "f00000000001");
}

// The status file is a side output: failing to write it must not fail the call or hold back the
// channel, which carries the new pending count of 7. The read-only bit is on the file and not on
// its folder, so the old content survives only while the writer opens the existing file; a rename
// over it would need write permission on the folder alone.
TEST_F(PassWrapperTest, UnwritableStatusFileKeepsItsOldContent) {
  ASSERT_TRUE(rt_.block_on(publish_and_heartbeat(engine_, tx_)).ok());
  const std::string before = status_json();
  ::chmod((tmp_ / "config" / "status.json").c_str(), 0444);
  if (::geteuid() == 0) {
    // Root writes through permission bits; make the name a folder instead.
    std::filesystem::remove(tmp_ / "config" / "status.json");
    std::filesystem::create_directory(tmp_ / "config" / "status.json");
  }
  engine_.status.pending = 7;
  ASSERT_TRUE(rt_.block_on(publish_and_heartbeat(engine_, tx_)).ok());
  EXPECT_EQ(chan_.second.borrow().pending, 7);
  // As root the name is now a folder, so there is no text to compare.
  if (::geteuid() != 0) {
    EXPECT_EQ(status_json(), before);
  }
}

}  // namespace
}  // namespace ostrel
