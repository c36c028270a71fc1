// The start-up benchmark: a folder of many small files already in step with
// the server, opened and passed by the engine's own code (open_sync_folder,
// then run_pass with make_sync_pass) until the folder is up to date, in a child
// process of its own so that its time, threads and memory are the client's
// alone. The reference does what that start-up must do at the least: find lists
// the folder with sizes and times, and one curl GET brings the server's listing.
//
// The child (this program with --startup-child) prints one line: the seconds
// of the opening and of the pass, the most threads it ran at once, its CPU
// seconds, the resident bytes when empty, at its peak and once idle (after the
// pass, freed memory handed back as the run loop does), and the files in its
// state. With OSTREL_BENCH_PIN set, the child and the reference run pinned to
// one CPU (taskset -c 0).
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "bench_account.hpp"
#include "config/client_config.hpp"
#include "engine/engine.hpp"
#include "engine/pass_wrapper.hpp"
#include "engine/status.hpp"
#include "engine/sync_pass.hpp"
#include "local_benches.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "server/test_server.hpp"
#include "support/memory.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables inlined here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::bench {

namespace fs = std::filesystem;
namespace ts = test_server;

namespace {

constexpr const char* kRemote = "Start";

// A field of /proc/self/status, in its unit (kB for memory), or 0.
std::uint64_t status_field(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(name) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + key.size(), nullptr, 10);
  }
  return 0;
}

std::int64_t mtime_ms_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

struct ChildFigures {
  double open_s = 0, pass_s = 0, cpu_s = 0;
  unsigned long long threads = 0, empty = 0, peak = 0, idle = 0, files = 0;
};

std::optional<ChildFigures> run_startup_child(const std::vector<std::string>& prefix, const fs::path& root,
                                              const std::string& server, const std::string& token,
                                              const std::string& device, const std::string& instance,
                                              double* wall) {
  std::vector<std::string> argv = prefix;
  for (const std::string& a : {(self_dir() / "ostrel_bench").string(), std::string("--startup-child"), root.string(),
                               server, token, device, instance})
    argv.push_back(a);
  auto r = run_child(argv, Output::capture);
  ChildFigures f;
  if (!r.ran || std::sscanf(r.out.c_str(), "%lf %lf %llu %lf %llu %llu %llu %llu", &f.open_s, &f.pass_s, &f.threads,
                            &f.cpu_s, &f.empty, &f.peak, &f.idle, &f.files) != 8) {
    std::fprintf(stderr, "startup: the child failed (%s)\n", r.out.c_str());
    return std::nullopt;
  }
  if (wall) *wall = r.seconds;
  return f;
}

}  // namespace

int startup_child(const fs::path& root, const std::string& server, const std::string& token,
                  const std::string& device_id, const std::string& instance_id) {
  configure_allocator();
  const std::uint64_t empty = resident_bytes();
  // The most threads alive at once, sampled every millisecond (the sampler
  // itself not counted).
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> most{0};
  std::thread sampler([&] {
    while (!done.load()) {
      const std::uint64_t n = status_field("Threads");
      if (n > most.load()) most.store(n);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  const ClientConfig config = one_folder_config({server, token, device_id, instance_id}, "0123456789ba", root, kRemote);
  auto engine = open_sync_folder(config, config.folders.front());
  if (!engine) {
    std::fprintf(stderr, "startup: %s\n", engine.error().full().c_str());
    done = true;
    sampler.join();
    return 1;
  }
  const double open_s = seconds_since(t0);
  const auto t1 = Clock::now();
  double pass_s = 0;
  bool ok = false;
  {
    Runtime rt{2, 2};
    auto [tx, rx] = make_watch(FolderStatus{});
    const SyncPassFn pass = make_sync_pass(rt.blocking());
    auto again = rt.block_on(run_pass(*engine, tx, pass));
    pass_s = seconds_since(t1);
    ok = again.ok() && engine->status.state == SyncState::up_to_date;
    if (!again) std::fprintf(stderr, "startup: %s\n", again.error().full().c_str());
  }
  const double cpu = cpu_seconds() - cpu0;
  done = true;
  sampler.join();
  const std::uint64_t peak = status_field("VmHWM") * 1024;
  release_free_memory();
  const std::uint64_t idle = resident_bytes();
  if (!ok) {
    std::fprintf(stderr, "startup: the pass did not end up to date\n");
    return 1;
  }
  // The sampler and the main thread aside, the threads the engine ran.
  std::printf("%.6f %.6f %llu %.6f %llu %llu %llu %llu\n", open_s, pass_s,
              static_cast<unsigned long long>(most.load() > 2 ? most.load() - 1 : 1), cpu,
              static_cast<unsigned long long>(empty), static_cast<unsigned long long>(peak),
              static_cast<unsigned long long>(idle), static_cast<unsigned long long>(engine->state.files.size()));
  return 0;
}

Outcome bench_startup(const fs::path& data_dir, const Sizes& sizes) {
  Outcome out;
  if (!have_program("curl") || !have_program("find")) {
    std::fprintf(stderr, "startup: curl or find not found; skipped\n");
    return out;
  }
  const bool pin = std::getenv("OSTREL_BENCH_PIN") != nullptr;
  if (pin && !have_program("taskset")) {
    std::fprintf(stderr, "startup: taskset not found; skipped\n");
    return out;
  }
  const std::vector<std::string> prefix = pin ? std::vector<std::string>{"taskset", "-c", "0"}
                                              : std::vector<std::string>{};
  const fs::path root = ensure_tree(data_dir, sizes.files, sizes.dirs);
  const fs::path work = data_dir / "startup-run";
  fs::remove_all(work);
  fs::create_directories(work / "config");
  ::setenv("OSTREL_CLIENT_DIR", (work / "config").c_str(), 1);
  const auto fail = [&](const std::string& what) {
    std::fprintf(stderr, "startup: %s\n", what.c_str());
    ::unsetenv("OSTREL_CLIENT_DIR");
    out.failed = true;
    return out;
  };

  ts::ServerOptions o;
  o.data_dir = (work / "server").string();
  o.users = {{kUser, "secret"}};
  ts::TestServer server(o);
  std::string device_id;
  auto token = server.sign_in(kUser, "bench", &device_id);
  if (!token || !server.make_dir(kUser, kRemote)) return fail("cannot prepare the server");
  // The server holds the same files, as after a first sync.
  std::uint64_t seeded = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    const std::string path = std::string(kRemote) + "/" + rel;
    if (it->is_directory()) {
      if (!server.make_dir(kUser, path)) return fail("cannot make " + path);
    } else if (it->is_regular_file()) {
      if (!server.put_file_from(kUser, path, it->path().string(), mtime_ms_of(it->path())))
        return fail("cannot put " + path);
      ++seeded;
    }
  }
  // The first pass matches every file (no transfer) and writes the state.
  auto first = run_startup_child({}, root, server.base_url(), *token, device_id, server.instance_id(), nullptr);
  if (!first || first->files != seeded) return fail("the first pass did not record every file");

  const std::string auth = "Authorization: Bearer " + *token;
  const std::string listing = server.base_url() + "/api/tree?path=" + kRemote + "&recursive=true";
  ChildFigures best;
  double best_wall = 0, best_ref = 0;
  for (int r = 0; r < sizes.runs; ++r) {
    double wall = 0;
    settle_disk();
    auto f = run_startup_child(prefix, root, server.base_url(), *token, device_id, server.instance_id(), &wall);
    if (!f || f->files != seeded) return fail("the start-up pass failed");
    std::vector<std::string> find_argv = prefix, curl_argv = prefix;
    for (const std::string& a : {std::string("find"), root.string(), std::string("-printf"), std::string("%s %T@\n")})
      find_argv.push_back(a);
    for (const std::string& a :
         {std::string("curl"), std::string("-sS"), std::string("-f"), std::string("-o"), std::string("/dev/null"),
          std::string("-H"), auth, listing})
      curl_argv.push_back(a);
    auto fr = run_child(find_argv, Output::null);
    auto cr = run_child(curl_argv, Output::null);
    if (!fr.ran || !cr.ran) return fail("find or curl failed");
    std::printf(
        "startup: run %d: open %.3f s, pass %.3f s (%llu threads, %.3f s CPU), whole child %.3f s; find %.3f s, "
        "GET of the listing %.3f s; memory empty %.1f MiB, peak %.1f MiB, idle %.1f MiB\n",
        r + 1, f->open_s, f->pass_s, f->threads, f->cpu_s, wall, fr.seconds, cr.seconds, f->empty / 1048576.0,
        f->peak / 1048576.0, f->idle / 1048576.0);
    if (best_wall == 0 || wall < best_wall) {
      best_wall = wall;
      best = *f;
    }
    if (best_ref == 0 || fr.seconds + cr.seconds < best_ref) {
      best_ref = fr.seconds + cr.seconds;
    }
  }
  server.stop();
  ::unsetenv("OSTREL_CLIENT_DIR");
  fs::remove_all(work);

  const std::string what = std::to_string(seeded) + " files synced" + (pin ? ", one CPU" : "");
  Row up;
  up.label = "start-up until up_to_date, " + what;
  up.ours = fmt("%.3f s", best_wall);
  up.reference = fmt("%.3f s find+GET", best_ref);
  up.ratio = best_ref > 0 ? best_wall / best_ref : 0;
  up.target = "<= 1.5";
  up.met = best_ref > 0 && up.ratio <= 1.5;
  Row pass;
  pass.label = "unchanged pass (engine), " + what + ", " + std::to_string(best.threads) + " threads vs find's 1";
  pass.ours = fmt("%.3f s", best.pass_s) + fmt(", %.1f us/file", seeded ? best.pass_s * 1e6 / double(seeded) : 0);
  pass.reference = fmt("%.3f s find+GET", best_ref) + fmt(", %.1f us/file", seeded ? best_ref * 1e6 / double(seeded) : 0);
  pass.ratio = best_ref > 0 ? best.pass_s / best_ref : 0;
  pass.target = "<= 1.2";
  pass.met = best_ref > 0 && pass.ratio <= 1.2;
  Row mem;
  mem.label = "start-up peak memory / idle, " + what;
  mem.ours = fmt("%.1f MiB peak", best.peak / 1048576.0);
  mem.reference = fmt("%.1f MiB idle", best.idle / 1048576.0);
  mem.ratio = best.idle > 0 ? double(best.peak) / double(best.idle) : 0;
  mem.target = "<= 2.0";
  mem.met = best.idle > 0 && mem.ratio <= 2.0;
  Row per;
  per.label = "resident bytes per file after start-up, " + what;
  const double per_file = seeded ? double(best.idle - std::min(best.idle, best.empty)) / double(seeded) : 0;
  per.ours = fmt("%.0f B", per_file);
  per.reference = "budget 150 B";
  per.ratio = per_file / 150.0;
  per.target = "<= 1.0";
  per.met = per_file <= 150.0;
  out.rows = {up, pass, mem, per};
  return out;
}

}  // namespace ostrel::bench
