// The inotify watcher against a real temporary tree. Expected events are awaited
// with a bounded wait; the absence of events is shown with a sentinel file: the
// watcher reports in order, so nothing before the sentinel's event means nothing
// was raised.
#include "watcher/fs_watcher.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using ostrel::FsWatcher;
using ostrel::WatchEvent;
using ostrel::WatchKind;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "ostrel-watch-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Collects every event the watcher delivers.
class Collector {
 public:
  ostrel::WatchCallback callback() {
    return [this](const std::vector<WatchEvent>& batch) {
      std::lock_guard lock(mu_);
      for (const auto& e : batch) events_.push_back(e);
      ++batches_;
      cv_.notify_all();
    };
  }

  // Waits (at most 5 s) for an event of `kind` whose paths are exactly `paths`;
  // returns its index, or -1.
  int wait_for(WatchKind kind, std::vector<fs::path> paths) {
    std::unique_lock lock(mu_);
    int found = -1;
    cv_.wait_for(lock, std::chrono::seconds(5), [&] {
      for (std::size_t i = 0; i < events_.size(); ++i) {
        if (events_[i].kind == kind && events_[i].paths == paths) {
          found = static_cast<int>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Waits for any event naming `path` (the kind being one of several possible).
  bool wait_for_path(const fs::path& path) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] {
      for (const auto& e : events_)
        for (const auto& p : e.paths)
          if (p == path) return true;
      return false;
    });
  }

  std::vector<WatchEvent> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  int batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }

  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<WatchEvent> events_;
  int batches_ = 0;
};

std::string describe(const std::vector<WatchEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    out += ostrel::to_string(e.kind);
    for (const auto& p : e.paths) out += " " + p.string();
    out += "\n";
  }
  return out;
}

TEST(FsWatcher, ReportsChangesInNestedNewFolders) {
  TempDir tmp;
  Collector c;
  auto w = FsWatcher::start(tmp.path, c.callback());
  ASSERT_TRUE(w.ok()) << w.error().full();
  const fs::path r = tmp.path;

  // Folders made in one go and a file written at once: the inner ones may exist
  // before their parent is watched, and are still seen.
  fs::create_directories(r / "a/b/c");
  write_file(r / "a/b/c/f.txt", "one");
  EXPECT_GE(c.wait_for(WatchKind::created, {r / "a"}), 0);
  EXPECT_GE(c.wait_for(WatchKind::created, {r / "a/b"}), 0);
  EXPECT_GE(c.wait_for(WatchKind::created, {r / "a/b/c"}), 0);
  EXPECT_TRUE(c.wait_for_path(r / "a/b/c/f.txt")) << describe(c.events());

  c.clear();
  write_file(r / "a/b/c/f.txt", "two");
  EXPECT_GE(c.wait_for(WatchKind::modified, {r / "a/b/c/f.txt"}), 0) << describe(c.events());

  fs::rename(r / "a/b/c/f.txt", r / "a/b/c/g.txt");
  EXPECT_GE(c.wait_for(WatchKind::renamed, {r / "a/b/c/f.txt", r / "a/b/c/g.txt"}), 0)
      << describe(c.events());

  fs::remove(r / "a/b/c/g.txt");
  EXPECT_GE(c.wait_for(WatchKind::removed, {r / "a/b/c/g.txt"}), 0) << describe(c.events());

  // A folder renamed inside the tree keeps its watches under the new name.
  fs::rename(r / "a/b", r / "a/b2");
  EXPECT_GE(c.wait_for(WatchKind::renamed, {r / "a/b", r / "a/b2"}), 0) << describe(c.events());
  write_file(r / "a/b2/c/h.txt", "x");
  EXPECT_GE(c.wait_for(WatchKind::created, {r / "a/b2/c/h.txt"}), 0) << describe(c.events());

  ::chmod((r / "a/b2/c/h.txt").c_str(), 0600);
  EXPECT_GE(c.wait_for(WatchKind::attributes, {r / "a/b2/c/h.txt"}), 0) << describe(c.events());

  const std::size_t watched = w.value()->watch_count();
  EXPECT_EQ(watched, 4u);  // root, a, b2, c
  fs::remove_all(r / "a");
  EXPECT_GE(c.wait_for(WatchKind::removed, {r / "a"}), 0) << describe(c.events());
  write_file(r / "sentinel", "");
  ASSERT_GE(c.wait_for(WatchKind::created, {r / "sentinel"}), 0);
  EXPECT_EQ(w.value()->watch_count(), 1u);  // the removed folders' watches are gone
}

TEST(FsWatcher, ReadingRaisesNothing) {
  TempDir tmp;
  const fs::path r = tmp.path;
  fs::create_directories(r / "d");
  write_file(r / "d/file.bin", std::string(200000, 'x'));
  Collector c;
  auto w = FsWatcher::start(r, c.callback());
  ASSERT_TRUE(w.ok()) << w.error().full();

  for (int i = 0; i < 3; ++i) EXPECT_EQ(read_file(r / "d/file.bin").size(), 200000u);
  const int fd = ::open((r / "d/file.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ::close(fd);
  (void)fs::status(r / "d/file.bin");
  for (auto& e : fs::recursive_directory_iterator(r)) (void)e;

  write_file(r / "sentinel", "");
  const int at = c.wait_for(WatchKind::created, {r / "sentinel"});
  ASSERT_GE(at, 0);
  EXPECT_EQ(at, 0) << describe(c.events());
}

TEST(FsWatcher, FolderMovedInIsScannedAndWatched) {
  TempDir tmp;
  const fs::path r = tmp.path / "root";
  const fs::path outside = tmp.path / "outside";
  fs::create_directories(r);
  fs::create_directories(outside / "x/y");
  write_file(outside / "x/y/old.txt", "before");
  Collector c;
  auto w = FsWatcher::start(r, c.callback());
  ASSERT_TRUE(w.ok()) << w.error().full();

  fs::rename(outside / "x", r / "x");
  EXPECT_GE(c.wait_for(WatchKind::created, {r / "x"}), 0) << describe(c.events());
  EXPECT_GE(c.wait_for(WatchKind::created, {r / "x/y"}), 0) << describe(c.events());
  EXPECT_GE(c.wait_for(WatchKind::created, {r / "x/y/old.txt"}), 0) << describe(c.events());
  write_file(r / "x/y/new.txt", "after");
  EXPECT_GE(c.wait_for(WatchKind::created, {r / "x/y/new.txt"}), 0) << describe(c.events());

  // Moved out again: reported as removed and no longer watched.
  fs::rename(r / "x", outside / "x");
  EXPECT_GE(c.wait_for(WatchKind::removed, {r / "x"}), 0) << describe(c.events());
  c.clear();
  write_file(outside / "x/y/later.txt", "");
  write_file(r / "sentinel", "");
  ASSERT_EQ(c.wait_for(WatchKind::created, {r / "sentinel"}), 0) << describe(c.events());
  EXPECT_EQ(w.value()->watch_count(), 1u);
}

TEST(FsWatcher, LinksAreNotFollowed) {
  TempDir tmp;
  const fs::path r = tmp.path / "root";
  const fs::path target = tmp.path / "target";
  fs::create_directories(r);
  fs::create_directories(target / "inner");
  fs::create_directory_symlink(target, r / "link");
  Collector c;
  auto w = FsWatcher::start(r, c.callback());
  ASSERT_TRUE(w.ok()) << w.error().full();
  EXPECT_EQ(w.value()->watch_count(), 1u);

  write_file(target / "t.txt", "");
  write_file(target / "inner/u.txt", "");
  fs::create_directory_symlink(target, r / "link2");  // a new link is an entry, not a folder
  EXPECT_GE(c.wait_for(WatchKind::created, {r / "link2"}), 0) << describe(c.events());
  write_file(target / "v.txt", "");
  write_file(r / "sentinel", "");
  ASSERT_GE(c.wait_for(WatchKind::created, {r / "sentinel"}), 0);
  for (const auto& e : c.events())
    for (const auto& p : e.paths) EXPECT_EQ(p.string().find("target"), std::string::npos) << p;
  EXPECT_EQ(w.value()->watch_count(), 1u);

  // A root that is itself a link is refused.
  auto bad = FsWatcher::start(r / "link", [](const std::vector<WatchEvent>&) {});
  EXPECT_FALSE(bad.ok());
}

TEST(FsWatcher, RootThatCannotBeWatchedIsAnError) {
  TempDir tmp;
  auto missing = FsWatcher::start(tmp.path / "nope", [](const std::vector<WatchEvent>&) {});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().full().find((tmp.path / "nope").string()), std::string::npos)
      << missing.error().full();
  EXPECT_NE(missing.error().find<std::error_code>(), nullptr);

  write_file(tmp.path / "file", "");
  EXPECT_FALSE(FsWatcher::start(tmp.path / "file", [](const std::vector<WatchEvent>&) {}).ok());

  // The kernel's limit met on the root itself is an error too, not a report.
  ostrel::FsWatcherOptions full;
  full.add_watch = [](int, const char*, std::uint32_t) {
    errno = ENOSPC;
    return -1;
  };
  auto limited = FsWatcher::start(tmp.path, [](const std::vector<WatchEvent>&) {}, full);
  EXPECT_FALSE(limited.ok());
}

TEST(FsWatcher, WatchLimitBelowRootIsReportedOnceAndWatchingGoesOn) {
  TempDir tmp;
  const fs::path r = tmp.path;
  fs::create_directories(r / "ok");
  fs::create_directories(r / "full1");
  ostrel::FsWatcherOptions opts;
  // Every folder named full* meets the limit.
  opts.add_watch = [](int fd, const char* p, std::uint32_t mask) {
    if (fs::path(p).filename().string().rfind("full", 0) == 0) {
      errno = ENOSPC;
      return -1;
    }
    return ::inotify_add_watch(fd, p, mask);
  };
  Collector c;
  auto w = FsWatcher::start(r, c.callback(), opts);
  ASSERT_TRUE(w.ok()) << w.error().full();
  const int at = c.wait_for(WatchKind::watch_limit, {r / "full1"});
  ASSERT_GE(at, 0) << describe(c.events());
  EXPECT_FALSE(c.events()[at].detail.empty());

  fs::create_directories(r / "full2");
  fs::create_directories(r / "ok/sub");
  write_file(r / "ok/sub/f", "");
  EXPECT_GE(c.wait_for(WatchKind::created, {r / "full2"}), 0);
  EXPECT_GE(c.wait_for(WatchKind::created, {r / "ok/sub/f"}), 0) << describe(c.events());
  int limits = 0;
  for (const auto& e : c.events()) limits += e.kind == WatchKind::watch_limit;
  EXPECT_EQ(limits, 1) << describe(c.events());
}

TEST(FsWatcher, InjectedOverflowBecomesRescanAndWatchesAreRebuilt) {
  TempDir tmp;
  const fs::path r = tmp.path;
  Collector c;
  auto w = FsWatcher::start(r, c.callback());
  ASSERT_TRUE(w.ok()) << w.error().full();
  w.value()->inject_overflow();
  EXPECT_GE(c.wait_for(WatchKind::rescan, {r}), 0) << describe(c.events());
  fs::create_directories(r / "n");
  write_file(r / "n/f", "");
  EXPECT_GE(c.wait_for(WatchKind::created, {r / "n/f"}), 0) << describe(c.events());
}

TEST(FsWatcher, RealQueueOverflowBecomesRescan) {
  long limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  if (limit <= 0 || limit > 50000) GTEST_SKIP() << "queue limit " << limit << " too large to fill";

  TempDir tmp;
  const fs::path r = tmp.path;
  // The first delivery holds the watcher's thread until the tree has been
  // changed more often than the kernel's queue can hold.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open_gate = false;
  std::atomic<bool> first{true};
  std::atomic<bool> held{false};
  Collector c;
  auto inner = c.callback();
  auto w = FsWatcher::start(r, [&](const std::vector<WatchEvent>& batch) {
    if (first.exchange(false)) {
      held = true;
      std::unique_lock lock(gate_mu);
      gate_cv.wait(lock, [&] { return open_gate; });
    }
    inner(batch);
  });
  ASSERT_TRUE(w.ok()) << w.error().full();
  write_file(r / "first", "");
  // Only once the watcher's thread is held does the kernel keep every event
  // (before, the thread reads them as they come, and a loaded machine lets it
  // keep up with the loop below).
  for (int i = 0; i < 1000 && !held; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(held);
  for (long i = 0; i < limit; ++i) {
    const int fd = ::open((r / ("busy" + std::to_string(i % 8))).c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    (void)!::write(fd, "x", 1);
    ::close(fd);
  }
  fs::create_directories(r / "late/inner");  // made while events are being lost
  {
    std::lock_guard lock(gate_mu);
    open_gate = true;
  }
  gate_cv.notify_all();
  EXPECT_GE(c.wait_for(WatchKind::rescan, {r}), 0);
  // The folders made while events were lost are watched after the rescan.
  write_file(r / "late/inner/f", "");
  EXPECT_GE(c.wait_for(WatchKind::created, {r / "late/inner/f"}), 0);
}

TEST(FsWatcher, StopJoinsAndEndsCallbacks) {
  TempDir tmp;
  const fs::path r = tmp.path;
  Collector c;
  auto w = FsWatcher::start(r, c.callback());
  ASSERT_TRUE(w.ok()) << w.error().full();
  write_file(r / "a", "");
  ASSERT_GE(c.wait_for(WatchKind::created, {r / "a"}), 0);
  w.value()->stop();
  const int batches = c.batches();
  write_file(r / "b", "");
  w.value()->stop();  // twice is fine
  w.value().reset();
  EXPECT_EQ(c.batches(), batches);

  // Stopping a watcher that never saw an event returns as well.
  auto idle = FsWatcher::start(r, c.callback());
  ASSERT_TRUE(idle.ok());
  idle.value()->stop();
}

}  // namespace
