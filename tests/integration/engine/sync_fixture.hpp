// A synced folder against the local test server: one engine over a real local
// folder, its server folder "Sync" of the user marie, and helpers to change
// either side and to run one pass.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/api_client.hpp"
#include "engine/engine.hpp"
#include "engine/state.hpp"
#include "engine/sync_pass.hpp"
#include "server/test_server.hpp"
#include "hash/blake3.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "test_tree.hpp"

namespace ostrel::test {

namespace ts = test_server;
namespace fs = std::filesystem;

inline constexpr const char* kUser = "marie";

// Whether no write bit is set on p itself (a link is not followed).
inline bool is_read_only(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && (st.st_mode & 0222) == 0;
}

// The paths of the engine's item errors of the last pass, in their order.
inline std::vector<std::string> error_paths(const Engine& e) {
  std::vector<std::string> out;
  for (const auto& i : e.pass_errors) out.push_back(i.path);
  return out;
}

class SyncFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    ::setenv("OSTREL_CLIENT_DIR", (tmp_ / "config").c_str(), 1);
    fs::create_directories(tmp_ / "config");
    fs::create_directories(tmp_ / "outside");
    write_file(tmp_ / "outside" / "canary.txt", "canary");
    ts::ServerOptions o;
    o.data_dir = (tmp_ / "server").string();
    o.users = {{kUser, "secret"}};
    server_ = std::make_unique<ts::TestServer>(o);
    auto token = server_->sign_in(kUser, "PC-Bureau", &device_);
    ASSERT_TRUE(token.ok());
    token_ = *token;
    ASSERT_TRUE(server_->make_dir(kUser, "Sync").ok());
    engine_ = make_engine();
  }
  void TearDown() override { ::unsetenv("OSTREL_CLIENT_DIR"); }

  Engine make_engine() {
    fs::create_directories(tmp_ / "sync");
    Engine e;
    e.folder_id = "f00000000001";
    e.local_root = fs::canonical(tmp_ / "sync");
    e.remote_root = "Sync";
    e.device_name = "PC-Bureau";
    e.state_path = tmp_ / "config" / "state-0123456789abcdef.json";
    e.trash = tmp_ / "config" / "corbeille";
    e.status.folder = e.folder_id;
    e.status.local = e.local_root.string();
    e.status.remote = e.remote_root;
    e.device_id = device_;
    e.state = load_state(e.state_path);
    auto api = http_client(server_->base_url(), token_);
    EXPECT_TRUE(api.ok());
    e.api = std::make_shared<ApiClient>(*api);
    e.clock = &clock_;
    return e;
  }

  Result<PassStats> pass() { return rt_.block_on(sync_pass(engine_, rt_.blocking(), memory_)); }

  // A pass that must succeed.
  PassStats ok_pass() {
    auto r = pass();
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().full());
    return r.ok() ? *r : PassStats{};
  }

  fs::path local(const std::string& rel) const { return engine_.local_root / rel; }
  void put_local(const std::string& rel, const std::string& content) { write_file(local(rel), content); }
  std::string get_local(const std::string& rel) const { return read_file(local(rel)); }

  void put_server(const std::string& rel, const std::string& content, std::int64_t mtime = 1700000000000) {
    ASSERT_TRUE(server_->put_file(kUser, "Sync/" + rel, content, mtime).ok());
  }
  std::optional<std::string> get_server(const std::string& rel) const {
    return server_->file_content(kUser, "Sync/" + rel);
  }

  // The next request of that method to that path is answered as a refused session.
  void refuse_session_at(const std::string& method, const std::string& path) {
    ts::Fault f;
    f.method = method;
    f.path = path;
    f.status = 401;
    f.body = R"({"error":"invalid_token","message":"session expirée"})";
    server_->add_fault(f);
  }

  // The requests of a method whose path begins with the prefix (percent-decoded forms not needed:
  // the test names are plain ASCII).
  std::vector<std::string> requests(const std::string& method, const std::string& prefix = "") const {
    std::vector<std::string> out;
    for (const auto& r : server_->requests()) {
      if (r.method == method && r.path.starts_with(prefix)) out.push_back(r.path);
    }
    return out;
  }

  std::vector<fs::path> trash_files() const {
    std::vector<fs::path> out;
    if (!fs::exists(engine_.trash)) return out;
    for (auto& e : fs::recursive_directory_iterator(engine_.trash)) {
      if (e.is_regular_file()) out.push_back(e.path());
    }
    return out;
  }

  bool outside_untouched() const {
    std::size_t n = 0;
    for (auto& e : fs::recursive_directory_iterator(tmp_ / "outside")) {
      (void)e;
      ++n;
    }
    return n == 1 && read_file(tmp_ / "outside" / "canary.txt") == "canary";
  }

  static std::string hash_of(const std::string& s) {
    Blake3 h;
    h.update(s);
    return h.finalize_hex();
  }

  TempDir tmp_;
  std::unique_ptr<ts::TestServer> server_;
  std::string device_;
  std::string token_;
  Runtime rt_{2, 2};
  // 2024-05-03 14:07:12 UTC.
  ManualClock clock_{WallTime(std::chrono::seconds(1714745232))};
  PassMemory memory_;
  Engine engine_;
};

}  // namespace ostrel::test
