// The idle-cost benchmark: a synced folder with no change for a while, run by
// the real engine (engine_task with the sync pass, its watcher, realtime
// channel, heartbeats and full-pass tick) against the test server, and the CPU
// time this process spends over that while (getrusage of the whole process).
// The while starts once the engine has settled after the first sync (four
// seconds without a pass); a run shorter than a minute is scaled to a minute
// for the ratio.
//
// The server runs in a child process (this program with --idle-server) so that
// the process's CPU time is the client's alone. The child signs the user in,
// makes the remote folder, prints "base_url token device_id instance_id" and
// then waits for its standard input to close; it then prints how many files
// the remote folder holds, so that the first sync can be checked.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "bench_account.hpp"
#include "config/client_config.hpp"
#include "engine/engine.hpp"
#include "engine/messages.hpp"
#include "engine/run_loop.hpp"
#include "engine/status.hpp"
#include "engine/sync_pass.hpp"
#include "local_benches.hpp"
#include "server/test_server.hpp"
#include "runtime/cancel.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables inlined here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

extern char** environ;

namespace ostrel::bench {

namespace fs = std::filesystem;
namespace ts = test_server;

namespace {

constexpr const char* kRemote = "Idle";

// The server child: its pid and the two ends of its pipes.
struct ServerChild {
  pid_t pid = -1;
  int to_child = -1;    // its standard input
  int from_child = -1;  // its standard output
  FILE* out = nullptr;

  bool start(const fs::path& data_dir) {
    int in_fds[2], out_fds[2];
    if (::pipe2(in_fds, O_CLOEXEC) != 0) return false;
    if (::pipe2(out_fds, O_CLOEXEC) != 0) {
      ::close(in_fds[0]);
      ::close(in_fds[1]);
      return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_fds[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_fds[1], 1);
    std::string self = (self_dir() / "ostrel_bench").string();
    std::string flag = "--idle-server";
    std::string dir = data_dir.string();
    char* argv[] = {self.data(), flag.data(), dir.data(), nullptr};
    const int rc = ::posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in_fds[0]);
    ::close(out_fds[1]);
    to_child = in_fds[1];
    from_child = out_fds[0];
    if (rc != 0) {
      pid = -1;
      return false;
    }
    out = ::fdopen(from_child, "r");
    return out != nullptr;
  }

  std::string read_line() {
    std::string line;
    if (!out) return line;
    int c;
    while ((c = std::fgetc(out)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    return line;
  }

  // Closes its standard input and reads its last line; then waits for it.
  std::string finish() {
    if (to_child >= 0) ::close(to_child);
    to_child = -1;
    std::string last = read_line();
    if (pid > 0) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0) {
      }
      pid = -1;
    }
    return last;
  }

  ~ServerChild() {
    if (to_child >= 0) ::close(to_child);
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    if (out) std::fclose(out);
  }
};

}  // namespace

int idle_server_child(const fs::path& data_dir) {
  ts::ServerOptions o;
  o.data_dir = data_dir.string();
  o.users = {{kUser, "secret"}};
  ts::TestServer server(o);
  std::string device_id;
  auto token = server.sign_in(kUser, "bench", &device_id);
  if (!token || !server.make_dir(kUser, kRemote)) {
    std::fprintf(stderr, "idle: the server could not be set up\n");
    return 1;
  }
  std::printf("%s %s %s %s\n", server.base_url().c_str(), token->c_str(), device_id.c_str(),
              server.instance_id().c_str());
  std::fflush(stdout);
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  std::size_t files = 0;
  const std::string prefix = std::string(kRemote) + "/";
  for (const auto& e : server.entries(kUser)) files += !e.is_dir && e.path.starts_with(prefix);
  server.stop();
  std::printf("%zu\n", files);
  std::fflush(stdout);
  return 0;
}

Outcome bench_idle(const fs::path& data_dir, const Sizes& sizes) {
  Outcome out;
  const std::uint64_t nfiles = sizes.idle_files;
  const fs::path root = ensure_tree(data_dir, nfiles, std::max<std::uint64_t>(1, nfiles / 10));
  const fs::path work = data_dir / "idle-run";
  fs::remove_all(work);
  fs::create_directories(work / "config");

  ServerChild child;
  if (!child.start(work / "server")) {
    std::fprintf(stderr, "idle: cannot start the server child\n");
    out.failed = true;
    return out;
  }
  std::istringstream hello(child.read_line());
  std::string base_url, token, device_id, instance_id;
  if (!(hello >> base_url >> token >> device_id >> instance_id)) {
    std::fprintf(stderr, "idle: the server child did not start\n");
    out.failed = true;
    return out;
  }
  ::setenv("OSTREL_CLIENT_DIR", (work / "config").c_str(), 1);

  const ClientConfig config =
      one_folder_config({base_url, token, device_id, instance_id}, "0123456789ad", root, kRemote);
  auto engine = open_sync_folder(config, config.folders.front());
  if (!engine) {
    std::fprintf(stderr, "idle: %s\n", engine.error().full().c_str());
    out.failed = true;
    return out;
  }

  const std::uint64_t rss_start = resident_bytes();
  std::uint64_t rss_synced = 0;
  double idle_cpu = 0, idle_wall = 0;
  int idle_passes = 0, follow_ups = 0;
  bool synced = false;
  std::optional<std::string> last_error;
  {
    Runtime rt{2, 2};
    auto [status_tx, status_rx] = make_watch(FolderStatus{});
    auto [msg_tx, msg_rx] = make_channel<EngineMsg>();
    CancelToken shutdown;
    std::atomic<int> passes = 0;
    const SyncPassFn inner = make_sync_pass(rt.blocking());
    EngineRunOptions o;
    // The pass itself, counted.
    o.sync_pass = [&inner, &passes](Engine& e) -> boost::asio::awaitable<Result<PassStats>> {
      auto r = co_await inner(e);
      ++passes;
      co_return r;
    };
    auto h = rt.spawn(engine_task(std::move(*engine), std::chrono::seconds(full_pass_period_secs(config)),
                                  std::move(status_tx), shutdown, std::move(msg_rx), std::move(o)));
    auto watch = status_rx;
    bool alive = true;
    while (alive && watch.borrow().state != SyncState::up_to_date) alive = rt.block_on(watch.changed());
    synced = alive && passes >= 1;
    if (synced) {
      rss_synced = resident_bytes();
      // The idle time starts once the engine has settled: the passes that
      // follow the first sync (its own changes coming back on the realtime
      // channel or the watcher, a pass asking for another) are counted apart.
      int seen = passes;
      for (int quiet = 0, waited = 0; quiet < 4 && waited < 60; ++waited) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        quiet = passes == seen ? quiet + 1 : 0;
        seen = passes;
      }
      follow_ups = passes - 1;
      const int before = passes;
      const double cpu0 = cpu_seconds();
      const auto t0 = Clock::now();
      std::this_thread::sleep_for(std::chrono::duration<double>(double(sizes.idle_seconds)));
      idle_cpu = cpu_seconds() - cpu0;
      idle_wall = seconds_since(t0);
      idle_passes = passes - before;
    }
    last_error = watch.borrow().last_error;
    shutdown.cancel();
    h.blocking_wait();
    rt.stop();
  }
  ::unsetenv("OSTREL_CLIENT_DIR");
  const std::string on_server = child.finish();
  if (!synced || last_error) {
    std::fprintf(stderr, "idle: the first pass did not end up to date (%s)\n",
                 last_error ? last_error->c_str() : "engine ended");
    out.failed = true;
    return out;
  }
  if (on_server != std::to_string(nfiles)) {
    std::fprintf(stderr, "idle: %s files on the server of %llu\n", on_server.c_str(),
                 static_cast<unsigned long long>(nfiles));
    out.failed = true;
    return out;
  }
  std::printf("idle: %d passes after the first before settling; %.3f s CPU over %.1f s, %d passes while idle; resident %.1f MiB after the first pass (%.0f B "
              "per file beyond the %.1f MiB before the engine)\n",
              follow_ups, idle_cpu, idle_wall, idle_passes, rss_synced / 1048576.0,
              nfiles ? (double(rss_synced) - double(rss_start)) / double(nfiles) : 0.0, rss_start / 1048576.0);
  // The budget is for a minute; a shorter run is scaled to it.
  const double per_minute = idle_wall > 0 ? idle_cpu * 60.0 / idle_wall : 0;
  Row row;
  row.label = "idle CPU, " + std::to_string(nfiles) + " files, " + std::to_string(sizes.idle_seconds) + " s";
  row.ours = fmt("%.3f s", idle_cpu);
  row.reference = "budget 0.2 s";
  row.ratio = per_minute / 0.2;
  row.target = "<= 1.0";
  row.met = row.ratio <= 1.0;
  out.rows.push_back(row);
  fs::remove_all(work);
  return out;
}

}  // namespace ostrel::bench
