// Test support: the host fixture with the synced-folder commands registered,
// an in-memory recycle bin and folder look, and a scratch folder for the
// synced folders (apart from the configuration folder).
#pragma once

#include "host_fixture.hpp"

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

struct FolderFixture : HostFixture {
  Scratch scratch;
  std::shared_ptr<shell::MemoryRecycleBin> bin = std::make_shared<shell::MemoryRecycleBin>();
  std::shared_ptr<shell::MemoryFolderLook> look = std::make_shared<shell::MemoryFolderLook>();

  FolderFixture() {
    register_folder_commands(*bodies);
    desktop->services.recycle_bin = bin;
    desktop->services.folder_look = look;
    EXPECT_TRUE(start().ok());
  }
  shell::MemoryWindow::PageReply call(const std::string& cmd, const ojson& args = ojson::object()) {
    return app->memory_window("main")->page_invoke(cmd, args.dump()).get();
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
