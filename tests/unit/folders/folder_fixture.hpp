// Test support: the host fixture with the synced-folder commands registered,
// an in-memory recycle bin and folder look, and a scratch folder for the
// synced folders (apart from the configuration folder).
#pragma once

#include "host_fixture.hpp"

#include <fcntl.h>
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

}  // namespace folders_test
