// Test support: a host on the in-memory shell, a private configuration folder
// and fake engines that report what the host asked of them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "config/client_config.hpp"
#include "manifest/generated_context.hpp"
#include "memory/memory_shell.hpp"
#include "src/lib/commands.hpp"
#include "src/lib/engines.hpp"
#include "src/lib/host.hpp"
#include "src/lib/run.hpp"
#include "src/lib/status_pipeline.hpp"
#include "src/lib/view.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables (a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace host_test {

using namespace ostrel;
using namespace ostrel::desktop;
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// A fresh configuration folder named by OSTREL_CLIENT_DIR for the test's life,
// with the user's data folder ($XDG_DATA_HOME) inside it, so that what a
// started host writes there (the file managers' entries) stays in the test.
class ConfigDir {
 public:
  ConfigDir() {
    static std::atomic<int> n{0};
    path_ = fs::temp_directory_path() /
            ("ostrel-host-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(path_);
    fs::create_directories(path_);
    ::setenv("OSTREL_CLIENT_DIR", path_.c_str(), 1);
    if (const char* d = std::getenv("XDG_DATA_HOME")) saved_data_home_ = d;
    ::setenv("XDG_DATA_HOME", (path_ / "data").c_str(), 1);
  }
  ~ConfigDir() {
    ::unsetenv("OSTREL_CLIENT_DIR");
    if (saved_data_home_) {
      ::setenv("XDG_DATA_HOME", saved_data_home_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name, std::ios::binary) << text;
  }
  void touch(const std::string& name) const { write(name, "{}"); }

 private:
  fs::path path_;
  std::optional<std::string> saved_data_home_;
};

inline SyncFolder folder(const fs::path& local, std::string id = {}) {
  SyncFolder f;
  f.local = local;
  f.id = id.empty() ? folder_id_for(local) : id;
  return f;
}

inline ClientConfig config_with(std::vector<SyncFolder> folders) {
  ClientConfig c;
  c.server = "http://127.0.0.1:9";
  c.login = "alice";
  c.token = "t0k";
  c.device_id = "dev-1";
  c.instance_id = "inst";
  c.device_name = "poste-test";
  c.folders = std::move(folders);
  return c;
}

inline void save(const ClientConfig& c) { ASSERT_TRUE(save_config(c).ok()); }

// Waits (without asserting on time) until `cond` holds; false after a long while.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 4000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// Engines that publish `up_to_date` when started and `stopped` when cancelled.
struct FakeEngines {
  std::mutex mu;
  std::vector<std::string> opened;
  std::map<std::string, std::string> open_errors;  // folder id -> error text
  std::map<std::string, int> running;               // folder id -> engines running now
  int max_running_per_folder = 0;
  int started = 0, stopped = 0;
  std::vector<std::pair<std::string, std::size_t>> messages;  // folder id, variant index
  std::vector<bool> shared_map;  // per started engine: got a shared status map
  bool ignore_cancel = false;
  const Clock* clock = nullptr;
  // Called as each engine ends, before it counts as stopped.
  std::function<void()> on_stop;

  static Task<void> run(FakeEngines* f, Engine e, FolderStatusSender tx, CancelToken cancel,
                        std::chrono::seconds, EngineMsgReceiver rx) {
    const std::string id = e.folder_id;
    {
      std::lock_guard lk(f->mu);
      ++f->started;
      int n = ++f->running[id];
      f->max_running_per_folder = std::max(f->max_running_per_folder, n);
      f->shared_map.push_back(e.shared_statuses != nullptr);
    }
    FolderStatus st;
    st.folder = id;
    st.state = SyncState::up_to_date;
    tx.send(st);
    for (;;) {
      std::size_t w = co_await select(0, cancel, rx);
      if (w == 0) break;
      if (auto m = rx.try_recv()) {
        std::lock_guard lk(f->mu);
        f->messages.emplace_back(id, m->msg.index());
      }
    }
    if (f->ignore_cancel) {
      CancelToken never;
      co_await never.wait();
    }
    if (f->on_stop) f->on_stop();
    {
      std::lock_guard lk(f->mu);
      --f->running[id];
      ++f->stopped;
    }
    st.state = SyncState::stopped;
    tx.send(st);
  }

  EngineOps ops() {
    EngineOps o;
    o.open = [this](const ClientConfig&, const SyncFolder& f) -> Result<Engine> {
      std::lock_guard lk(mu);
      opened.push_back(f.id);
      if (auto it = open_errors.find(f.id); it != open_errors.end()) return Error(it->second, Error("cause"));
      Engine e;
      e.folder_id = f.id;
      e.status.folder = f.id;
      return e;
    };
    o.share_statuses = [](Engine& e, SharedStatusMap m) { e.shared_statuses = std::move(m); };
    o.run = [this](Engine e, FolderStatusSender tx, CancelToken c, std::chrono::seconds s, EngineMsgReceiver rx) {
      return run(this, std::move(e), std::move(tx), std::move(c), s, std::move(rx));
    };
    return o;
  }
  int running_total() {
    std::lock_guard lk(mu);
    int n = 0;
    for (auto& [k, v] : running) n += v;
    return n;
  }
};

// A task that counts its runs (a coroutine lambda must not capture: its
// captures would die with the lambda object before the task runs).
inline Task<void> count_run(std::atomic<int>* n) {
  ++*n;
  co_return;
}

inline manifest::Context test_context() {
  manifest::Context ctx;
  manifest::generated_context(ctx, manifest::Assets{});
  return ctx;
}

// A host on a started in-memory shell. With `with_setup` the host's own
// handlers (setup routine included) are installed, as the program does.
struct HostFixture {
  ConfigDir dir;
  Runtime runtime{3, 2};
  RealClock real_clock{runtime.io()};
  std::shared_ptr<shell::MemoryNotifier> notifier = std::make_shared<shell::MemoryNotifier>();
  std::shared_ptr<shell::MemoryAutostart> autostart = std::make_shared<shell::MemoryAutostart>();
  FakeEngines engines;
  AppHandle desktop;
  std::shared_ptr<CommandBodies> bodies = std::make_shared<CommandBodies>();
  std::unique_ptr<shell::MemoryApp> app;
  std::vector<std::string> shared;  // paths given to share_path
  std::mutex shared_mu;

  // With `single_instance_dir`, the host's later-launch handling listens on a
  // single-instance socket in that folder, as the program does.
  explicit HostFixture(bool with_setup = false, std::vector<std::string> args = {"ostrel-desktop"},
                       const Clock* clock = nullptr, std::optional<fs::path> single_instance_dir = std::nullopt) {
    desktop = make_desktop(runtime, clock ? *clock : real_clock);
    desktop->engines = engines.ops();
    desktop->services.share_path = [this](AppHandle, const std::string& p) {
      std::lock_guard lk(shared_mu);
      shared.push_back(p);
    };
    register_host_commands(*bodies);
    shell::AppOptions options;
    options.handlers = host_handlers(desktop, bodies);
    if (single_instance_dir) options.runtime_dir = *single_instance_dir;
    else options.handlers.on_second_instance = nullptr;  // no single-instance socket in tests
    if (!with_setup) options.handlers.setup = nullptr;
    options.plugins.notifier = notifier;
    options.plugins.autostart = autostart;
    options.plugins.opener = std::make_shared<shell::MemoryOpener>();
    options.plugins.schemes = std::make_shared<shell::MemorySchemeRegistrar>();
    options.plugins.dialogs = std::make_shared<shell::MemoryDialogs>();
    options.args = std::move(args);
    auto built = shell::MemoryApp::build(test_context(), std::move(options));
    EXPECT_TRUE(built.ok());
    app = std::move(built).value();
    manage(*app, desktop);
  }
  ~HostFixture() {
    if (app && !app->exit_code()) app->exit(0);
    if (started_) app->wait();
    // A start of the engines may still be under way: let it finish and stop
    // what it started before the runtime goes.
    runtime.block_on(stop_engines(desktop));
    runtime.stop();
    unmanage(*app);
  }
  Status start() {
    started_ = true;
    return app->start();
  }
  std::vector<std::string> shared_paths() {
    std::lock_guard lk(shared_mu);
    return shared;
  }
  bool started_ = false;
};

inline std::vector<std::string> notified_titles(const shell::MemoryNotifier& n) {
  std::vector<std::string> out;
  for (const auto& s : n.shown()) out.push_back(s.title);
  return out;
}

}  // namespace host_test
