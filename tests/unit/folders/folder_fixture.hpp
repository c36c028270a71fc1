// Test support: the host fixture with the synced-folder commands registered,
// an in-memory recycle bin and folder look, and a scratch folder for the
// synced folders (apart from the configuration folder).
#pragma once

#include "host_fixture.hpp"

#include <fcntl.h>
#include <future>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/engine.hpp"
#include "engine/exclusions.hpp"

#include "platform/folder_services.hpp"
#include "src/folders/folder_registry.hpp"

namespace folders_test {

using namespace host_test;

// A scratch folder removed with the test.
class Scratch {
 public:
  Scratch() {
    static std::atomic<int> n{0};
    path_ = fs::temp_directory_path() / ("ostrel-folders-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(path_);
    fs::create_directories(path_);
    path_ = fs::canonical(path_);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path dir(const std::string& rel) const {
    fs::create_directories(path_ / rel);
    return path_ / rel;
  }
  void write(const std::string& rel, const std::string& text) const {
    fs::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel, std::ios::binary) << text;
  }

 private:
  fs::path path_;
};

// Holds the walk of a synced folder's files (local_changes) at its start:
// the folder's state file is a named pipe, so that reading it waits until
// release(). wait_for_reader() returns once the walk has opened it.
class StateHold {
 public:
  StateHold(const fs::path& config_dir, const ClientConfig& config, const SyncFolder& folder)
      : path_(config_dir / state_file_name(config.instance_id, fs::canonical(folder.local).string(),
                                           *normalize_remote(folder.remote))) {
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  }
  ~StateHold() { release(); }
  void wait_for_reader() { fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC); }
  // The walk reads an empty pipe, looks again, finds no state file and goes
  // on with an empty state.
  void release() {
    ::unlink(path_.c_str());
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

// The whole content of a file ("" when it cannot be read).
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A recycle bin that keeps what it is given in a folder of its own (each
// move under a new number) and can hold its next move: hold_next() makes it
// wait, once it has been asked (wait_asked()), until release() or `up_to`
// has passed, the bound of the window left open to another command. Just
// before each move it calls `before_move` with the path.
class HoldingBin : public shell::RecycleBin {
 public:
  explicit HoldingBin(fs::path keep) : keep_(std::move(keep)) { fs::create_directories(keep_); }
  Status move_to_trash(const fs::path& path) override {
    {
      std::unique_lock lk(mu_);
      if (hold_) {
        hold_ = false;
        asked_ = true;
        cv_.notify_all();
        cv_.wait_for(lk, up_to_, [&] { return released_; });
      }
    }
    if (before_move) before_move(path);
    std::lock_guard lk(mu_);
    moved_.push_back(path);
    std::error_code ec;
    fs::rename(path, keep_ / std::to_string(moved_.size()), ec);
    if (ec) return Error(ec.message());
    return {};
  }
  void hold_next(std::chrono::milliseconds up_to) {
    std::lock_guard lk(mu_);
    hold_ = true;
    asked_ = released_ = false;
    up_to_ = up_to;
  }
  void wait_asked() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return asked_; });
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<fs::path> moved() {
    std::lock_guard lk(mu_);
    return moved_;
  }
  const fs::path& keep() const { return keep_; }
  std::function<void(const fs::path&)> before_move;

 private:
  fs::path keep_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false, asked_ = false, released_ = false;
  std::chrono::milliseconds up_to_{0};
  std::vector<fs::path> moved_;
};

// The reply of `call` once it has come, or once `up_to` has passed: the
// bound of a hold that another command may end sooner.
inline void settle_within(std::future<shell::MemoryWindow::PageReply>& call, std::chrono::milliseconds up_to) {
  (void)call.wait_for(up_to);
}

struct FolderFixture : HostFixture {
  Scratch scratch;
  std::shared_ptr<shell::MemoryRecycleBin> bin = std::make_shared<shell::MemoryRecycleBin>();
  std::shared_ptr<shell::MemoryFolderLook> look = std::make_shared<shell::MemoryFolderLook>();

  explicit FolderFixture(const Clock* clock = nullptr) : HostFixture(false, {"ostrel-desktop"}, clock) {
    register_folder_commands(*bodies);
    desktop->services.recycle_bin = bin;
    desktop->services.folder_look = look;
    EXPECT_TRUE(start().ok());
  }
  shell::MemoryWindow::PageReply call(const std::string& cmd, const ojson& args = ojson::object()) {
    return start_call(cmd, args).get();
  }
  // A call whose reply is awaited later.
  std::future<shell::MemoryWindow::PageReply> start_call(const std::string& cmd, const ojson& args = ojson::object()) {
    return app->memory_window("main")->page_invoke(cmd, args.dump());
  }
  // The reply's message text (a failure, or a text reply).
  static std::string text(const shell::MemoryWindow::PageReply& r) { return ojson::parse(r.json).get<std::string>(); }
  ClientConfig config() {
    auto c = load_config();
    EXPECT_TRUE(c.ok());
    return c ? *c : ClientConfig{};
  }
};

// What client.json's first folder lists as unsynced, and how many engines
// run, at the bin's move (the last one).
struct AtMove {
  std::vector<std::string> unsynced;
  int running = -1;
};

inline std::shared_ptr<AtMove> watch_moves(FolderFixture& fx, HoldingBin& bin) {
  auto seen = std::make_shared<AtMove>();
  bin.before_move = [&fx, seen](const fs::path&) {
    seen->unsynced = fx.config().folders.at(0).unsynced;
    seen->running = fx.engines.running_total();
  };
  return seen;
}

}  // namespace folders_test
