// What the GTK shell's tests under Xvfb share: their checks, the client
// signed in to the local test server as "alice" (a user of that server, the
// configuration saved where OSTREL_CLIENT_DIR points), the addresses handed
// to the system opener, and a run of the shell that cannot hang the suite.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include "config/client_config.hpp"
#include "linux/gtk_shell.hpp"
#include "platform/plugins.hpp"
#include "server/test_server.hpp"

namespace gtk_test {

inline int failures = 0;

inline void check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

// The test's exit code once every check is printed.
inline int finish() {
  std::printf("%d failed\n", failures);
  return failures == 0 ? 0 : 1;
}

// A fresh folder of this test run, its "client" folder named by OSTREL_CLIENT_DIR.
inline std::filesystem::path fresh_test_dir(const std::string& name) {
  const auto dir = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "client");
  ::setenv("OSTREL_CLIENT_DIR", (dir / "client").c_str(), 1);
  return dir;
}

// A test server keeping its data in `data_dir`, with the user "alice" when asked.
inline ostrel::test_server::ServerOptions server_in(const std::filesystem::path& data_dir, bool alice = true) {
  ostrel::test_server::ServerOptions o;
  o.data_dir = data_dir.string();
  if (alice) o.users = {{"alice", "secret"}};
  return o;
}

inline bool save_signed_in_config(ostrel::test_server::TestServer& server) {
  std::string device;
  auto token = server.sign_in("alice", "poste-test", &device);
  ostrel::ClientConfig config;
  config.server = server.base_url();
  config.login = "alice";
  config.token = token ? *token : "";
  config.device_id = device;
  config.instance_id = server.instance_id();
  config.device_name = "poste-test";
  return token.ok() && save_config(config).ok();
}

inline int count_urls(const ostrel::shell::MemoryOpener& opener, const std::string& url) {
  int n = 0;
  for (const auto& a : opener.actions()) n += a.kind == "url" && a.target == url;
  return n;
}

// Runs the shell until the test ends it; a shell still running after `limit`
// is ended with code 3. A hang guard, not a timing check.
inline int run_guarded(ostrel::shell::GtkApp& shell, std::chrono::seconds limit) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread guard([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, limit, [&] { return done; })) {
      std::fprintf(stderr, "hang guard: giving up\n");
      shell.exit(3);
    }
  });
  const int code = shell.run();
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  guard.join();
  return code;
}

}  // namespace gtk_test
