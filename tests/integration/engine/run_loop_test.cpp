// The engine's run loop on virtual time against the local test server: passes
// come through a fake sync pass, file changes through the real watcher callback
// fed by a fake watcher, the realtime connection through a fake realtime task;
// status publication and heartbeats are the real ones, over loopback.
#include "engine/run_loop.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "api/api_client.hpp"
#include "drive.hpp"
#include "engine/engine.hpp"
#include "engine/state.hpp"
#include "server/test_server.hpp"
#include "support/log.hpp"
#include "runtime/runtime.hpp"
#include "test_tree.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
namespace ts = test_server;
using namespace std::chrono_literals;
using test::TempDir;

constexpr const char* kHeartbeatPath = "/api/devices/heartbeat";
constexpr std::string_view kEngine = "ostrel_client::engine";

class RunLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("OSTREL_CLIENT_DIR", (tmp_ / "config").c_str(), 1);
    fs::create_directories(tmp_ / "config");
    ts::ServerOptions o;
    o.data_dir = (tmp_ / "server").string();
    o.users = {{"marie", "secret"}};
    server_ = std::make_unique<ts::TestServer>(o);
    auto token = server_->sign_in("marie", "poste", &device_);
    ASSERT_TRUE(token.ok());
    root_ = tmp_ / "sync";
    fs::create_directories(root_);
    engine_.folder_id = "f00000000001";
    engine_.local_root = root_;
    engine_.remote_root = "Documents";
    engine_.state_path = tmp_ / "config" / "state-0000000000000001.json";
    engine_.status.folder = engine_.folder_id;
    engine_.status.local = root_.string();
    engine_.status.server = server_->base_url();
    engine_.status.login = "marie";
    engine_.device_id = device_;
    engine_.rules.excludes = {"node_modules"};
    auto api = http_client(server_->base_url(), *token);
    ASSERT_TRUE(api.ok());
    engine_.api = std::make_shared<ApiClient>(*api);
    engine_.clock = &clock_;
    clock_.set_settle([this] { settle(); });
    t0_ = clock_.now();
  }
  void TearDown() override {
    if (task_ && !task_.finished()) {
      shutdown_.cancel();
      settle();
    }
    ::unsetenv("OSTREL_CLIENT_DIR");
  }

  // Runs the loop until it waits for its next event, has ended, or stands on
  // virtual time (a pass that sleeps, or whatever `parked_` says).
  void settle() {
    test::drive_until(rt_, [this] {
      return waiting_ || in_pass_sleep_ || (task_ && task_.finished()) || (parked_ && parked_());
    });
  }

  void start(Duration period = 3600s) {
    EngineRunOptions o;
    o.sync_pass = [this](Engine& e) { return fake_pass(e); };
    o.start_watcher = [this](const fs::path& root, WatchCallback cb) -> Result<std::shared_ptr<void>> {
      EXPECT_EQ(root, root_);
      watch_ = std::move(cb);
      return std::shared_ptr<void>(std::make_shared<int>(0));
    };
    if (!real_realtime_) o.realtime = [this](RealtimeContext c) { return fake_realtime(std::move(c)); };
    o.on_wait = [this](bool on) { waiting_ = on; };
    auto [tx, rx] = make_channel<EngineMsg>();
    messages_ = std::move(tx);
    task_ = rt_.spawn(engine_task(std::move(engine_), period, std::move(status_.first), shutdown_, std::move(rx),
                                  std::move(o)));
    settle();
  }

  Task<Result<PassStats>> fake_pass(Engine& e) {
    passes_.push_back(secs());
    confirmed_.push_back(e.mass_delete_confirmed);
    e.mass_delete_confirmed = false;
    full_.push_back(std::exchange(e.full_pass_due, false));
    PassStats s;
    if (!again_.empty()) {
      s.again = again_.front();
      again_.erase(again_.begin());
    }
    if (pass_length_ > 0s) {
      in_pass_sleep_ = true;
      co_await sleep_for(clock_, pass_length_);
      in_pass_sleep_ = false;
    }
    co_return s;
  }

  Task<void> fake_realtime(RealtimeContext c) {
    realtime_up_ = c.connected;
    co_await c.shutdown.wait();
    realtime_up_ = Sender<bool>();
    realtime_ended_ = true;
  }

  void change(const std::string& rel) {
    watch_({WatchEvent{WatchKind::modified, {root_ / rel}, ""}});
    settle();
  }
  void send(EngineMsg m) {
    ASSERT_TRUE(messages_.send(std::move(m)));
    settle();
  }

  double secs() const { return std::chrono::duration<double>(clock_.now() - t0_).count(); }
  std::size_t heartbeats() const { return server_->device(device_)->heartbeats.size(); }
  std::string last_heartbeat() const { return server_->device(device_)->heartbeats.back(); }
  FolderStatus published() const { return status_.second.borrow(); }

  TempDir tmp_;
  std::unique_ptr<ts::TestServer> server_;
  std::string device_;
  fs::path root_;
  Runtime rt_{0, 2};
  ManualClock clock_;
  MonoTime t0_;
  Engine engine_;
  std::pair<StatusSender, WatchReceiver<FolderStatus>> status_ = make_watch(FolderStatus{});
  CancelToken shutdown_;
  EngineSender messages_;
  JoinHandle<void> task_;
  WatchCallback watch_;
  Sender<bool> realtime_up_;
  bool realtime_ended_ = false;
  bool waiting_ = false;
  bool in_pass_sleep_ = false;
  std::function<bool()> parked_;
  bool real_realtime_ = false;
  std::vector<double> passes_;  // virtual seconds at which each pass started
  std::vector<bool> again_;     // what the next passes answer
  std::vector<bool> confirmed_; // whether each pass was to carry out the held-back deletions
  std::vector<bool> full_;      // whether each pass was a full one
  Duration pass_length_ = 0s;
};

TEST_F(RunLoopTest, ChangesEverySecondForAMinuteGiveOnePassTwoSecondsAfterTheLast) {
  log::Capture cap;
  start();
  EXPECT_EQ(cap.messages(kEngine).at(0),
            "synchro de " + root_.string() + " ⇄ /Documents (passage complet toutes les 3600 s)");
  EXPECT_EQ(passes_, (std::vector<double>{0}));
  for (int i = 0; i < 60; ++i) {
    change("notes/a.txt");
    clock_.advance(1s);
  }
  EXPECT_EQ(passes_, (std::vector<double>{0}));  // last change at 59 s
  clock_.advance(10s);
  EXPECT_EQ(passes_, (std::vector<double>{0, 61}));
}

TEST_F(RunLoopTest, ExcludedPathsAndPartialDownloadsRaiseNoPass) {
  start();
  change("node_modules/pkg/index.js");
  change("notes/.a.txt.ostrel-part");
  clock_.advance(10s);
  EXPECT_EQ(passes_, (std::vector<double>{0}));
  change("notes/a.txt");
  clock_.advance(10s);
  EXPECT_EQ(passes_, (std::vector<double>{0, 12}));
}

TEST_F(RunLoopTest, APassAskingForAnotherGetsItOneSecondLater) {
  again_ = {true, true, false};
  start();
  clock_.advance(20s);
  EXPECT_EQ(passes_, (std::vector<double>{0, 1, 2}));
  EXPECT_EQ(heartbeats(), 3u);  // one per pass, none of the 30 s tick yet
}

TEST_F(RunLoopTest, FullPassTicksKeepTheirGridAndMissedOnesComeAtOnce) {
  start(10s);
  clock_.advance(10s);
  EXPECT_EQ(passes_, (std::vector<double>{0, 10}));
  pass_length_ = 25s;  // the pass at 20 s ends at 45: the tick of 30 s and 40 s were missed
  clock_.advance(10s);
  pass_length_ = 0s;
  clock_.advance(25s);
  EXPECT_EQ(passes_, (std::vector<double>{0, 10, 20, 45, 45}));
}

TEST_F(RunLoopTest, AWallClockGapOfMoreThanNinetySecondsIsAWake) {
  log::Capture cap(std::string(kEngine) + "=info");
  start();
  clock_.advance(30s);  // tick: mark at 30 s
  EXPECT_EQ(heartbeats(), 2u);
  clock_.advance_wall(65s);
  clock_.advance(30s);  // 95 s of wall clock since the mark
  EXPECT_EQ(passes_, (std::vector<double>{0, 60}));
  clock_.advance_wall(60s);
  clock_.advance(30s);  // exactly 90 s: no wake
  clock_.advance_wall(-300s);
  clock_.advance(30s);  // set back: a gap of zero
  EXPECT_EQ(passes_, (std::vector<double>{0, 60}));
  const auto lines = cap.messages(kEngine);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "réveil détecté (pause de 95 s) : synchro immédiate");
  // Every tick sends its heartbeat, a wake or not: 4 ticks and 2 passes.
  EXPECT_EQ(heartbeats(), 6u);
}

TEST_F(RunLoopTest, SuspendAgainstASilentServerRepliesAfterThreeSeconds) {
  log::Capture cap(std::string(kEngine) + "=info");
  start();
  ts::Fault silent;
  silent.method = "POST";
  silent.path = kHeartbeatPath;
  silent.delay_ms = 4000;
  server_->add_fault(silent);
  auto [reply_tx, reply_rx] = make_channel<Unit>();
  const MonoTime sent_at = clock_.now();
  // The loop stands in the heartbeat: its 3 s limit is the only timer left.
  parked_ = [&] { return clock_.next_due() == sent_at + 3s; };
  send(EngineMsg::Suspend{reply_tx});
  reply_tx = Sender<Unit>();
  EXPECT_EQ(published().state, SyncState::sleeping);
  clock_.advance(2999ms);
  EXPECT_EQ(reply_rx.size(), 0u);
  parked_ = nullptr;
  clock_.advance(1ms);
  EXPECT_EQ(reply_rx.size(), 1u);
  EXPECT_TRUE(waiting_);
  EXPECT_EQ(published().state, SyncState::sleeping);
  EXPECT_EQ(cap.messages(kEngine).back(), "mise en veille : annoncée au serveur");  // nothing about the time-out
  EXPECT_FALSE(task_.finished());
}

TEST_F(RunLoopTest, CancellingMidPassEndsStoppedWithAFinalHeartbeat) {
  log::Capture cap;
  pass_length_ = 10s;
  start();
  realtime_up_.send(true);  // queued: handled after the first pass
  clock_.advance(5s);
  shutdown_.cancel();
  clock_.advance(5s);  // the pass ends at 10 s, then the stop is seen
  ASSERT_TRUE(task_.finished());
  EXPECT_TRUE(realtime_ended_);
  EXPECT_EQ(passes_, (std::vector<double>{0}));
  EXPECT_EQ(published().state, SyncState::stopped);
  EXPECT_FALSE(published().realtime);
  EXPECT_FALSE(published().needs_login);
  EXPECT_EQ(heartbeats(), 2u);  // the pass's and the last one
  EXPECT_NE(last_heartbeat().find(R"("state":"stopped")"), std::string::npos);
  EXPECT_EQ(cap.messages(kEngine).back(), "arrêt propre signalé au serveur");
  EXPECT_TRUE(cap.messages("ostrel_desktop_lib").empty());
  EXPECT_TRUE(status_.second.is_closed());  // the status sender went with the task
}

// The host's last resort: a task that did not stop in time is aborted.
TEST_F(RunLoopTest, AnAbortedEngineIsStillShownStopped) {
  pass_length_ = 600s;
  start();  // the first pass stands in its sleep
  ASSERT_TRUE(in_pass_sleep_);
  EXPECT_EQ(published().state, SyncState::syncing);
  task_.abort();
  test::drive_until(rt_, [this] { return task_.finished(); });
  EXPECT_EQ(published().state, SyncState::stopped);
  EXPECT_FALSE(published().realtime);
  EXPECT_NE(test::read_file(tmp_ / "config" / "status.json").find(R"("state": "stopped")"), std::string::npos);
}

// A 401 answered to the heartbeat of the 30 s tick.
void refuse_next_heartbeat(ts::TestServer& server, const std::string& code) {
  ts::Fault f;
  f.method = "POST";
  f.path = kHeartbeatPath;
  f.status = 401;
  f.body = R"({"error":")" + code + R"(","message":"session expirée"})";
  server.add_fault(f);
  server.clear_requests();
}

TEST_F(RunLoopTest, ARefusedSessionOnAHeartbeatTickEndsTheEngineWithoutALastHeartbeat) {
  log::Capture cap;
  start();
  refuse_next_heartbeat(*server_, "invalid_token");
  clock_.advance(30s);
  ASSERT_TRUE(task_.finished());
  EXPECT_EQ(server_->requests().size(), 1u);  // the refused heartbeat, and no last one
  EXPECT_TRUE(published().needs_login);
  EXPECT_EQ(published().state, SyncState::stopped);
  EXPECT_EQ(published().last_error, "session expirée (invalid_token, HTTP 401)");
  EXPECT_TRUE(realtime_ended_);
  EXPECT_EQ(cap.lines().back(), "WARN ostrel_desktop_lib: session refusée par le serveur : reconnexion nécessaire");
}

TEST_F(RunLoopTest, InvalidCredentialsOnAHeartbeatTickIsAnOrdinaryFailure) {
  log::Capture cap;
  start();
  refuse_next_heartbeat(*server_, "invalid_credentials");
  clock_.advance(30s);
  EXPECT_FALSE(task_.finished());
  EXPECT_FALSE(published().needs_login);
  EXPECT_EQ(cap.lines().back(),
            "WARN ostrel_client::engine: heartbeat non envoyé : session expirée (invalid_credentials, HTTP 401)");
}

TEST_F(RunLoopTest, ARealtimeFlagIsPublishedAtOnce) {
  start();
  realtime_up_.send(true);
  settle();
  EXPECT_TRUE(published().realtime);
  realtime_up_.send(false);
  settle();
  EXPECT_FALSE(published().realtime);
  EXPECT_EQ(heartbeats(), 1u);  // published only
}

// The real realtime channel: its connection is published, and its first trigger
// and a change made by another device each bring a pass 2 s later.
TEST_F(RunLoopTest, TheRealtimeChannelConnectsAndItsEventsBringPasses) {
  real_realtime_ = true;
  start();
  test::drive_until(rt_, [&] { return published().realtime && waiting_ && clock_.next_due() == t0_ + 2s; });
  clock_.advance(2s);
  EXPECT_EQ(passes_, (std::vector<double>{0, 2}));
  ASSERT_TRUE(server_->put_file("marie", "Documents/theirs.txt", "y", 1000, "autre-poste").ok());
  test::drive_until(rt_, [&] { return waiting_ && clock_.next_due() == t0_ + 4s; });
  clock_.advance(10s);
  EXPECT_EQ(passes_, (std::vector<double>{0, 2, 4}));
  shutdown_.cancel();
  settle();
  ASSERT_TRUE(task_.finished());
  EXPECT_FALSE(published().realtime);
  EXPECT_EQ(published().state, SyncState::stopped);
  EXPECT_EQ(server_->realtime_connections("marie"), 0);
}

TEST_F(RunLoopTest, ARefusedSessionMetBySuspendLeavesTheEngineRunning) {
  start();
  refuse_next_heartbeat(*server_, "invalid_token");
  auto [reply_tx, reply_rx] = make_channel<Unit>();
  send(EngineMsg::Suspend{reply_tx});
  EXPECT_EQ(reply_rx.size(), 1u);
  EXPECT_FALSE(task_.finished());
  EXPECT_FALSE(published().needs_login);
  EXPECT_EQ(published().state, SyncState::sleeping);
  send(EngineMsg::Resume{});
  EXPECT_EQ(passes_, (std::vector<double>{0, 0}));
  EXPECT_EQ(published().state, SyncState::up_to_date);
}

TEST_F(RunLoopTest, ConfirmedMassDeleteRunsAPassThatCarriesItOut) {
  start();
  send(EngineMsg::MassDelete{true});
  EXPECT_EQ(passes_, (std::vector<double>{0, 0}));
  EXPECT_EQ(confirmed_, (std::vector<bool>{false, true}));
}

// The periodic pass, a wake and a sync asked by the user are full passes (they
// try again what was given up); passes after changes or `again` are not.
TEST_F(RunLoopTest, FullPassesAreThePeriodicOneAWakeAndASyncAskedFor) {
  again_ = {true, false};
  start(3600s);
  clock_.advance(2s);  // the pass asked for by `again`, one second later
  change("a.txt");
  clock_.advance(3s);  // the pass 2 s after a change
  send(EngineMsg::SyncNow{});
  clock_.advance(1s);
  change("b.txt");
  send(EngineMsg::SyncNow{});  // at once, in place of the pass after the change
  clock_.advance(3s);
  clock_.advance_wall(95s);
  clock_.advance(30s);  // a heartbeat tick that sees a wake
  clock_.advance(3600s);  // the periodic pass
  ASSERT_EQ(full_.size(), 7u);
  EXPECT_EQ(full_, (std::vector<bool>{false, false, false, true, true, true, true}));
}

TEST_F(RunLoopTest, SyncNowSentDuringAPassBringsAnotherPassAfterIt) {
  pass_length_ = 5s;
  start();
  clock_.advance(1s);
  send(EngineMsg::SyncNow{});
  pass_length_ = 0s;
  clock_.advance(4s);
  EXPECT_EQ(passes_, (std::vector<double>{0, 5}));
}

// On the system clocks and a runtime with its own workers, as the host runs it.
TEST_F(RunLoopTest, RunsOnTheSystemClockWhenTheEngineHasNone) {
  engine_.clock = nullptr;
  Runtime rt(2, 1);
  EngineRunOptions o;
  std::atomic<int> passes = 0;
  o.sync_pass = [&passes](Engine&) -> Task<Result<PassStats>> {
    ++passes;
    co_return PassStats{};
  };
  o.realtime = [](RealtimeContext c) -> Task<void> { co_await c.shutdown.wait(); };
  auto [tx, rx] = make_channel<EngineMsg>();
  auto watch = status_.second;
  auto h = rt.spawn(engine_task(std::move(engine_), 10s, std::move(status_.first), shutdown_, std::move(rx),
                                std::move(o)));
  while (watch.borrow().state != SyncState::up_to_date) rt.block_on(watch.changed());
  shutdown_.cancel();
  h.blocking_wait();
  EXPECT_EQ(passes, 1);
  EXPECT_EQ(watch.borrow().state, SyncState::stopped);
  EXPECT_EQ(heartbeats(), 2u);
}

TEST_F(RunLoopTest, LockedSendsAHeartbeatOnlyWhenItChanges) {
  start();
  send(EngineMsg::Locked{true});
  send(EngineMsg::Locked{true});
  EXPECT_EQ(heartbeats(), 2u);
  EXPECT_NE(last_heartbeat().find(R"("locked":true)"), std::string::npos);
  send(EngineMsg::Locked{false});
  EXPECT_EQ(heartbeats(), 3u);
  EXPECT_NE(last_heartbeat().find(R"("locked":false)"), std::string::npos);
  EXPECT_EQ(passes_.size(), 1u);
}

TEST_F(RunLoopTest, ConflictResolvedAndMassDeleteChangeTheStateFile) {
  engine_.state.conflicts = {{"a (conflit).txt", "a.txt"}};
  engine_.state.files = {{"gone.txt", Base{"h", 1, 2}}, {"kept.txt", Base{"h", 1, 2}}};
  engine_.held_back = {"gone.txt", "never-known.txt"};
  start();
  auto conflicts = [this] {
    int n = 0;
    for (const auto& i : published().issues) n += i.kind == "conflict";
    return n;
  };
  EXPECT_EQ(conflicts(), 1);
  const fs::path state_file = tmp_ / "config" / "state-0000000000000001.json";
  status_.second.borrow_and_update();
  send(EngineMsg::ConflictResolved{"other.txt"});
  EXPECT_FALSE(fs::exists(state_file));  // nothing to remove: nothing saved...
  EXPECT_FALSE(status_.second.has_changed());  // ...nor published
  send(EngineMsg::ConflictResolved{"a (conflit).txt"});
  auto saved = load_state(state_file);
  EXPECT_TRUE(saved.conflicts.empty());
  EXPECT_EQ(conflicts(), 0);  // published at once
  EXPECT_EQ(passes_.size(), 1u);  // no pass for a resolved conflict
  send(EngineMsg::MassDelete{false});
  clock_.advance(0s);
  saved = load_state(state_file);
  EXPECT_EQ(saved.files.count("gone.txt"), 0u);
  EXPECT_EQ(saved.files.count("kept.txt"), 1u);
  EXPECT_EQ(passes_, (std::vector<double>{0, 0}));  // a pass at once
}

TEST_F(RunLoopTest, AFolderThatCannotBeWatchedEndsTheEngineBeforeAnyPass) {
  EngineRunOptions o;
  o.sync_pass = [this](Engine& e) { return fake_pass(e); };
  fs::remove_all(root_);
  log::Capture cap;
  auto [tx, rx] = make_channel<EngineMsg>();
  task_ = rt_.spawn(engine_task(std::move(engine_), 3600s, std::move(status_.first), shutdown_, std::move(rx),
                                std::move(o)));
  settle();
  ASSERT_TRUE(task_.finished());
  EXPECT_TRUE(passes_.empty());
  EXPECT_EQ(heartbeats(), 0u);
  EXPECT_EQ(published(), FolderStatus{});
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(cap.lines()[0].rfind("ERROR ostrel_desktop_lib: moteur arrêté : ", 0), 0u) << cap.lines()[0];
  EXPECT_FALSE(tx.send(EngineMsg::SyncNow{}));  // the receiver went with the task
}

}  // namespace
}  // namespace ostrel
