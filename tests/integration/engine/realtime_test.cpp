// The realtime channel against the local test server's /api/ws, over loopback:
// the handshake, the events that ask for a pass, the connected flag, the
// back-off after sessions of different lengths and the stop.
#include "engine/realtime.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "api/api_client.hpp"
#include "drive.hpp"
#include "server/test_server.hpp"
#include "support/log.hpp"
#include "runtime/runtime.hpp"
#include "test_tree.hpp"

namespace ostrel {
namespace {

namespace ts = test_server;
using namespace std::chrono_literals;
using test::drive_until;
using test::TempDir;

// Runs the supervisor as a task on a runtime that the tests drive themselves, with a manual clock,
// so waits of a minute take no real time. The supervisor writes to the first half of each channel
// and the tests read the second.
class RealtimeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ts::ServerOptions o;
    o.data_dir = (tmp_ / "server").string();
    o.users = {{"marie", "secret"}};
    server_ = std::make_unique<ts::TestServer>(o);
    auto token = server_->sign_in("marie", "poste", &device_);
    ASSERT_TRUE(token.ok());
    token_ = *token;
    auto api = http_client(server_->base_url(), token_);
    ASSERT_TRUE(api.ok());
    api_ = std::make_shared<ApiClient>(*api);
    // Lets the coroutines woken by a clock step run to their next wait, so backoff() sees the new
    // deadline.
    clock_.set_settle([this] { rt_.run_until_idle(); });
  }
  // The task uses the fixture's channels, token and clock, so it must be finished before they are
  // destroyed. It is empty if start() was never reached.
  void TearDown() override {
    shutdown_.cancel();
    if (task_) drive_until(rt_, [this] { return task_.finished(); });
  }

  void start() {
    task_ = rt_.spawn(realtime_supervisor(api_, device_, trig_.first, conn_.first, shutdown_, clock_));
  }
  // The next connected flag, waiting for it.
  bool next_flag() {
    // The predicate itself takes the flag, so each call consumes exactly the one that ended its
    // wait.
    std::optional<bool> v;
    drive_until(rt_, [&] { return (v = conn_.second.try_recv()).has_value(); });
    return v.value_or(false);
  }
  // How long the supervisor waits before its next attempt.
  Duration backoff() const { return clock_.next_due().value_or(clock_.now()) - clock_.now(); }
  // The tests don't drain this queue, so the count adds up over the whole test.
  std::size_t triggers() const { return trig_.second.size(); }

  TempDir tmp_;
  std::unique_ptr<ts::TestServer> server_;
  std::string device_;
  std::string token_;
  std::shared_ptr<ApiClient> api_;
  Runtime rt_{0, 1};
  ManualClock clock_;
  std::pair<Sender<Unit>, Receiver<Unit>> trig_ = make_channel<Unit>();
  std::pair<Sender<bool>, Receiver<bool>> conn_ = make_channel<bool>();
  CancelToken shutdown_;
  JoinHandle<void> task_;
};

// One trigger comes from the handshake and three from frames: the text that isn't JSON, the one
// with trailing characters and the other device's file. This device's own upload, the notification
// and the well-formed frame naming this device add none, which gives 4.
TEST_F(RealtimeServerTest, ASessionAnnouncesItselfThenTriggersOnForeignChangesOnly) {
  start();
  ASSERT_TRUE(next_flag());
  EXPECT_EQ(triggers(), 1u);  // the trigger of the handshake, before any frame

  const auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/ws");
  ASSERT_NE(reqs[0].header("authorization"), nullptr);
  EXPECT_EQ(*reqs[0].header("authorization"), "Bearer " + token_);
  EXPECT_EQ(reqs[0].header("user-agent"), nullptr);

  ASSERT_TRUE(server_->put_file("marie", "Documents/mine.txt", "x", 1000, device_).ok());  // this computer
  ts::NotificationSpec n;
  n.title = "Maintenance";
  ASSERT_TRUE(server_->add_notification("marie", n).ok());
  server_->send_frame("marie", R"(["a.txt",")" + device_ + R"(",null])");
  server_->send_frame("marie", "pas du json");                                               // counts
  server_->send_frame("marie", R"({"path":"a.txt","device_id":")" + device_ + R"("} ,)");    // trailing: counts
  ASSERT_TRUE(server_->put_file("marie", "Documents/theirs.txt", "y", 1000, "autre-poste").ok());  // counts
  drive_until(rt_, [&] { return triggers() >= 4; });
  // The false flag marks the end of the session, so checking the count again after it would reveal
  // a fifth trigger that came late.
  server_->close_realtime("marie");
  EXPECT_FALSE(next_flag());
  EXPECT_EQ(triggers(), 4u);
}

// Each session that isn't longer than a minute doubles the wait, so two of exactly 60 s give 2 s
// and then 4 s; 61 s brings it back to 2 s.
TEST_F(RealtimeServerTest, AnOrderlyCloseIsNotLoggedAndTheBackOffResetsOnlyAfterMoreThanAMinute) {
  log::Capture cap("ostrel_client::engine=debug");
  start();
  // Sessions of 60 s, 60 s and 61 s: the waits after them are 2, 4 and again 2 s.
  const std::vector<std::pair<Duration, Duration>> sessions = {{60s, 2s}, {60s, 4s}, {61s, 2s}};
  for (const auto& [length, wait] : sessions) {
    ASSERT_TRUE(next_flag());
    clock_.advance(length);
    server_->close_realtime("marie");
    ASSERT_FALSE(next_flag());
    EXPECT_EQ(backoff(), wait);
    // Moves to the moment the wait ends, which starts the next attempt and its true flag.
    clock_.advance(wait);
  }
  ASSERT_TRUE(next_flag());
  EXPECT_TRUE(cap.lines().empty());
}

// The tokens are revoked after SetUp signed in, so the handshake gets a 401. The supervisor
// reports false without a true before it, sends no trigger and keeps retrying, with the wait going
// from 2 s to 4 s.
TEST_F(RealtimeServerTest, ARefusedHandshakeIsLoggedAtDebugAndRetried) {
  server_->revoke_tokens("marie");
  log::Capture cap("ostrel_client::engine=debug");
  start();
  EXPECT_FALSE(next_flag());
  EXPECT_EQ(triggers(), 0u);
  EXPECT_EQ(backoff(), 2s);
  ASSERT_EQ(cap.messages().size(), 1u);
  // rfind with position 0 tests for a prefix.
  EXPECT_EQ(cap.messages()[0].rfind("temps réel indisponible : ", 0), 0u);
  EXPECT_NE(cap.messages()[0].find("401"), std::string::npos) << cap.messages()[0];
  clock_.advance(2s);
  EXPECT_FALSE(next_flag());
  EXPECT_EQ(backoff(), 4s);
}

// Once the task has finished it can send nothing more, so an empty queue proves that no false flag
// followed the cancel.
TEST_F(RealtimeServerTest, CancellingWhileConnectedEndsAtOnceWithoutFalse) {
  start();
  ASSERT_TRUE(next_flag());
  shutdown_.cancel();
  drive_until(rt_, [this] { return task_.finished(); });
  EXPECT_EQ(conn_.second.size(), 0u);
}

}  // namespace
}  // namespace ostrel
