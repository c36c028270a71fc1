// The engine's watcher callback behind a real inotify watcher: which real file
// changes ask for a pass, and an engine that keeps running when the kernel's
// watch limit is met below its folder.
#include "engine/watch_callback.hpp"

#include <gtest/gtest.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/inotify.h>

#include <condition_variable>
#include <mutex>

#include "api/api_client.hpp"
#include "drive.hpp"
#include "engine/engine.hpp"
#include "engine/path_text.hpp"
#include "engine/run_loop.hpp"
#include "server/test_server.hpp"
#include "support/log.hpp"
#include "test_tree.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
namespace ts = test_server;
using namespace std::chrono_literals;
using test::TempDir;
using test::write_file;

// Runs the callback behind a live inotify watcher and writes three files: one in an excluded
// folder, one with a partial file's name, one plain. A path's trigger is read from the growth of
// the channel's queue, which nothing here empties.
TEST(WatcherCallback, RealChangesToExcludedAndPartialFilesRaiseNoTrigger) {
  TempDir t;
  const fs::path root = t / "sync";
  fs::create_directories(root / "node_modules");
  ExclusionRules rules;
  rules.excludes = {"node_modules"};
  auto [tx, rx] = make_channel<Unit>();
  auto cb = engine_watch_callback(root, rules, tx);

  // Each event is handed over on its own, so that each trigger can be told
  // apart from the others; inotify reports them in order.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::string, bool>> seen;  // relative path, triggered
  auto observe = [&](const std::vector<WatchEvent>& events) {
    for (const auto& ev : events) {
      // One event per call makes the difference in queue size belong to that event alone; a whole
      // batch passed at once could not tell which path had asked for the pass.
      const std::size_t before = rx.size();
      cb({ev});
      const bool triggered = rx.size() > before;
      // Taken only after the callback has returned, so the lock covers no more than the shared
      // list; an event with several paths records the same flag for each.
      std::lock_guard lk(m);
      for (const auto& p : ev.paths) seen.emplace_back(relative_text(root, p).value_or("?"), triggered);
    }
    cv.notify_all();
  };
  auto w = FsWatcher::start(root, observe);
  ASSERT_TRUE(w.ok()) << w.error().full();

  write_file(root / "node_modules" / "x.js", "module");
  write_file(root / ".a.txt.ostrel-part", "partial");
  // Written last on purpose: with events reported in order, seeing this one means those of the two
  // files above are already in the list.
  write_file(root / "a.txt", "plain");
  // Held to the end of the test except while the wait below sleeps, so the list cannot change
  // under the checks. Being declared after the watcher, it is released before the watcher is
  // destroyed.
  std::unique_lock lk(m);
  auto has = [&](const std::string& rel, bool trig) {
    for (const auto& [p, t] : seen)
      if (p == rel && t == trig) return true;
    return false;
  };
  ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return has("a.txt", true); }));
  EXPECT_TRUE(has("node_modules/x.js", false));
  EXPECT_TRUE(has(".a.txt.ostrel-part", false));
  // The two checks above would still pass if a path had one event without a trigger and another
  // with one; this loop rules that out, for folders as well.
  for (const auto& [p, trig] : seen) {
    if (p != "a.txt") {
      EXPECT_FALSE(trig) << p;
    }
  }
}

TEST(WatcherCallback, AnEngineWhoseWatchLimitIsMetBelowTheRootGoesOnWithFullPasses) {
  TempDir t;
  ::setenv("OSTREL_CLIENT_DIR", (t / "config").c_str(), 1);
  fs::create_directories(t / "config");
  const fs::path root = t / "sync";
  fs::create_directories(root / "big" / "deep");
  ts::ServerOptions o;
  o.data_dir = (t / "server").string();
  o.users = {{"marie", "secret"}};
  ts::TestServer server(o);
  std::string device;
  auto token = server.sign_in("marie", "poste", &device);
  ASSERT_TRUE(token.ok());

  Runtime rt(0, 1);
  ManualClock clock;
  bool waiting = false;
  Engine e;
  e.folder_id = "f00000000001";
  e.local_root = root;
  e.status.folder = e.folder_id;
  e.device_id = device;
  e.api = std::make_shared<ApiClient>(*http_client(server.base_url(), *token));
  e.clock = &clock;
  int passes = 0;
  EngineRunOptions opts;
  opts.sync_pass = [&passes](Engine&) -> Task<Result<PassStats>> {
    ++passes;
    co_return PassStats{};
  };
  opts.start_watcher = [&root](const fs::path& r, WatchCallback cb) -> Result<std::shared_ptr<void>> {
    FsWatcherOptions limited;
    limited.add_watch = [root](int fd, const char* p, std::uint32_t mask) {
      // Only the root gets a real watch. ENOSPC is the error inotify_add_watch gives at the user's
      // watch limit, so "big" and "big/deep" behave as if it had been reached.
      if (fs::path(p) != root) {
        errno = ENOSPC;
        return -1;
      }
      return ::inotify_add_watch(fd, p, mask);
    };
    auto w = FsWatcher::start(r, std::move(cb), limited);
    if (!w) return std::move(w).error();
    return std::shared_ptr<void>(std::move(*w));
  };
  opts.realtime = [](RealtimeContext c) -> Task<void> { co_await c.shutdown.wait(); };
  opts.on_wait = [&waiting](bool on) { waiting = on; };
  CancelToken shutdown;
  auto [msg_tx, msg_rx] = make_channel<EngineMsg>();
  auto [status_tx, status_rx] = make_watch(FolderStatus{});
  log::Capture cap("ostrel_client::engine=warn");
  auto task = rt.spawn(engine_task(std::move(e), 10s, std::move(status_tx), shutdown, std::move(msg_rx),
                                   std::move(opts)));
  // Lets the engine run until it waits again; the second condition ends the drive if the engine
  // stops instead.
  clock.set_settle([&] { test::drive_until(rt, [&] { return waiting || task.finished(); }); });
  test::drive_until(rt, [&] { return !cap.messages().empty() && waiting; });
  ASSERT_FALSE(task.finished());
  // One warning stands for the whole tree, though two folders lie below the root.
  EXPECT_EQ(cap.messages().size(), 1u);
  // Only the start of the message is compared, which leaves the reason after the colon free.
  EXPECT_EQ(cap.messages()[0].rfind("surveillance incomplète de " + root.string() + " : ", 0), 0u)
      << cap.messages()[0];
  clock.advance(20s);  // two full passes after the first one
  // One pass at the start, then 20 s at the 10 s interval given to the engine: 1 + 2 = 3.
  EXPECT_EQ(passes, 3);
  EXPECT_EQ(cap.messages().size(), 1u);
  shutdown.cancel();
  // The engine's options refer to local variables of this test, so it has to end before they go.
  test::drive_until(rt, [&] { return task.finished(); });
  EXPECT_EQ(status_rx.borrow().state, SyncState::stopped);
  ::unsetenv("OSTREL_CLIENT_DIR");
}

}  // namespace
}  // namespace ostrel
