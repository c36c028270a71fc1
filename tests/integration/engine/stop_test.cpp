// Stopping an engine in the middle of a long pass against the local test
// server: the real sync pass and run loop, a fake watcher and realtime task.
// A stop ends the pass between two files, keeps what was transferred in the
// state file, publishes `stopped` and sends a last heartbeat, within seconds;
// a disk that does not finish its flush in time does not hold it, and the
// state then records nothing that flush was for.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "engine/fs_calls.hpp"
#include "engine/run_loop.hpp"
#include "fake_fs_calls.hpp"
#include "support/log.hpp"
#include "sync_fixture.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables (a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

Task<void> idle_realtime(RealtimeContext c) { co_await c.shutdown.wait(); }

Result<std::shared_ptr<void>> no_watcher(const fs::path&, WatchCallback) {
  return std::shared_ptr<void>(std::make_shared<int>(0));
}

class StopTest : public SyncFixture {
 protected:
  void start() {
    EngineRunOptions o;
    o.sync_pass = make_sync_pass(rt_.blocking());
    o.start_watcher = no_watcher;
    o.realtime = idle_realtime;
    auto [tx, rx] = make_channel<EngineMsg>();
    messages_ = std::move(tx);
    task_ = rt_.spawn(engine_task(std::move(engine_), 3600s, std::move(status_.first), shutdown_, std::move(rx),
                                  std::move(o)));
  }

  // Cancels the token and waits for the task; the seconds it took.
  double stop() {
    const auto asked = SteadyClock::now();
    shutdown_.cancel();
    task_.blocking_wait();
    return std::chrono::duration<double>(SteadyClock::now() - asked).count();
  }

  // Files installed in the local folder (partial downloads left aside).
  std::vector<std::string> local_files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_ / "sync")) {
      const std::string name = e.path().filename().string();
      if (e.is_regular_file() && name[0] != '.') out.push_back(name);
    }
    return out;
  }

  void slow_downloads(std::uint64_t delay_ms) {
    ts::Fault slow;
    slow.method = "GET";
    slow.path = "/api/files/*";
    slow.times = -1;
    slow.delay_ms = delay_ms;
    server_->add_fault(slow);
  }

  std::string last_heartbeat() const { return server_->device(device_)->heartbeats.back(); }

  std::pair<StatusSender, WatchReceiver<FolderStatus>> status_ = make_watch(FolderStatus{});
  CancelToken shutdown_;
  EngineSender messages_;
  JoinHandle<void> task_;
};

TEST_F(StopTest, AStopEndsALongFirstPassBetweenTwoFilesAndKeepsWhatWasDone) {
  const fs::path state_path = engine_.state_path;
  for (int i = 0; i < 120; ++i) put_server("f" + std::to_string(1000 + i) + ".txt", "contenu " + std::to_string(i));
  slow_downloads(250);  // a first pass of 30 s
  log::Capture cap;
  start();
  for (int i = 0; i < 3000 && local_files().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(local_files().size(), 3u);

  EXPECT_LT(stop(), 5.0);

  EXPECT_EQ(status_.second.borrow().state, SyncState::stopped);
  EXPECT_NE(read_file(tmp_ / "config" / "status.json").find(R"("state": "stopped")"), std::string::npos);
  EXPECT_NE(last_heartbeat().find(R"("state":"stopped")"), std::string::npos);
  EXPECT_EQ(cap.messages("ostrel_client::engine").back(), "arrêt propre signalé au serveur");
  EXPECT_TRUE(cap.messages("ostrel_desktop_lib").empty());  // no "moteur arrêté"

  // Every file that came down is recorded with its content's hash; the rest were not reached.
  const State state = load_state(state_path);
  const auto done = local_files();
  EXPECT_LT(done.size(), 120u);
  EXPECT_EQ(state.files.size(), done.size());
  for (const auto& name : done) {
    auto it = state.files.find(name);
    ASSERT_NE(it, state.files.end()) << name;
    EXPECT_EQ(it->second.hash.str(), hash_of(read_file(tmp_ / "sync" / name))) << name;
  }
}

TEST_F(StopTest, AStopDropsADownloadInFlight) {
  put_server("gros.bin", std::string(4096, 'x'));
  slow_downloads(60000);  // the server answers only after a minute
  start();
  for (int i = 0; i < 3000 && requests("GET", "/api/files/").empty(); ++i) std::this_thread::sleep_for(10ms);

  EXPECT_LT(stop(), 5.0);

  EXPECT_EQ(status_.second.borrow().state, SyncState::stopped);
  EXPECT_TRUE(local_files().empty());
  EXPECT_EQ(load_state(tmp_ / "config" / "state-0123456789abcdef.json").files.count("gros.bin"), 0u);
  // Nothing is lost: the next pass brings the file down.
  server_->clear_faults();
  engine_ = make_engine();
  ok_pass();
  EXPECT_EQ(get_local("gros.bin"), std::string(4096, 'x'));
}

// A disk on which a sync of a file system, once asked for, takes as long as
// the test wants: a slow device under another program's unflushed writes.
class HeldSyncs : public FakeFsCalls {
 public:
  int syncfs(int fd) override {
    {
      std::unique_lock lock(m_);
      ++asked_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
    const int rc = FakeFsCalls::syncfs(fd);
    std::lock_guard lock(m_);
    ++returned_;
    cv_.notify_all();
    return rc;
  }
  // Whether a sync was asked for (and is held) within a bound only a stuck engine reaches.
  bool wait_asked() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 60s, [&] { return asked_ > 0; });
  }
  // Lets every sync through, and waits until those asked for have returned.
  void release() {
    std::unique_lock lock(m_);
    released_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, 60s, [&] { return returned_ == asked_; });
  }
  ~HeldSyncs() override { release(); }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int asked_ = 0;
  int returned_ = 0;
  bool released_ = false;
};

// Where the pass waits for the held sync, and what the user added that the sync is for.
struct HeldCase {
  const char* where;
  std::function<void()> add;
};

TEST_F(StopTest, AStopDoesNotWaitForAHeldFlushAndSavesNothingItWasFor) {
  constexpr Duration kStopBound = 10s;  // what the host gives an engine to stop
  const HeldCase cases[] = {
      {"a checkpoint of the file phase",
       [this] {
         for (int i = 0; i < 20; ++i) put_local("n" + std::to_string(i) + ".txt", "nouveau " + std::to_string(i));
       }},
      {"the last save of the pass", [this] { fs::create_directories(local("dossier-vide")); }},
  };
  const fs::path state_path = engine_.state_path;
  put_local("avant.txt", "déjà là");
  for (const HeldCase& c : cases) {
    SCOPED_TRACE(c.where);
    engine_ = make_engine();
    ok_pass();
    const State before = load_state(state_path);
    ASSERT_EQ(before.files.count("avant.txt"), 1u);

    HeldSyncs disk;
    ScopedFsCalls use(disk);
    c.add();
    log::Capture cap;
    shutdown_ = CancelToken();
    status_ = make_watch(FolderStatus{});
    start();
    ASSERT_TRUE(disk.wait_asked()) << "no save asked for a sync";

    // The engine's time runs on while the stop waits, the held sync never ends.
    const MonoTime asked = clock_.now();
    shutdown_.cancel();
    for (int i = 0; i < 3000 && !task_.finished(); ++i) {
      clock_.advance(100ms);
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(task_.finished()) << "the stop waits for the held flush";
    EXPECT_LT(clock_.now() - asked, kStopBound);
    EXPECT_EQ(status_.second.borrow().state, SyncState::stopped);
    const auto engine_lines = cap.messages("ostrel_client::engine");
    EXPECT_NE(std::find(engine_lines.begin(), engine_lines.end(),
                        "arrêt sans attendre le disque : état de ce passage non enregistré, repris au prochain "
                        "démarrage"),
              engine_lines.end());
    EXPECT_EQ(engine_lines.back(), "arrêt propre signalé au serveur");
    EXPECT_TRUE(load_state(state_path) == before) << "the state records what the held flush was for";

    // The flush ends after the engine: the save that waited for it never lands.
    disk.release();
    EXPECT_TRUE(load_state(state_path) == before) << "saved once the flush was done";
  }
}

}  // namespace
}  // namespace ostrel::test
