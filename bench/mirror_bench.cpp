// The mirror listing benchmark: one server folder of many files (200,000 by
// default) beside a local folder holding every tenth of them, listed by the
// desktop's own mirror_list command body down to its JSON reply, in a child
// process of its own so that its time and memory are the listing's alone (the
// test server runs in this process).
//
// The reference, run in the same run, is one curl GET of the server's listing
// of that folder: the server's share of the work, which the mirror listing
// waits for and cannot go without. "Own time" is the child's CPU time during
// the call (the server's work is not in it); the memory is the child's peak
// resident size over its size just before the call, against the reply's size.

#include <boost/asio/awaitable.hpp>

#include <cstdio>
#include <fstream>
#include <string>

#include "bench_account.hpp"
#include "config/client_config.hpp"
#include "local_benches.hpp"
#include "runtime/runtime.hpp"
#include "server/test_server.hpp"
#include "src/folders/mirror_listing.hpp"
#include "support/memory.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables inlined here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::bench {

namespace fs = std::filesystem;
namespace ts = test_server;

namespace {

constexpr const char* kRemote = "Miroir";
constexpr std::int64_t kMtime = 1'700'000'000'000;

// Names of mixed case, as a camera or an export would give them.
std::string entry_name(std::uint64_t i) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "Document %07llu.txt", static_cast<unsigned long long>(i));
  return buf;
}

struct ChildFigures {
  double wall_s = 0, cpu_s = 0;
  unsigned long long before = 0, peak = 0, reply = 0, items = 0;
};

}  // namespace

int mirror_child(const std::string& path) {
  configure_allocator();
  Runtime rt{2, 2};
  const std::uint64_t before = resident_bytes();
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  auto reply = rt.block_on(desktop::mirror_list_reply(nullptr, path));
  const double wall = seconds_since(t0);
  const double cpu = cpu_seconds() - cpu0;
  const std::uint64_t peak = peak_resident_bytes();
  if (!reply) {
    std::fprintf(stderr, "mirror: %s\n", reply.error().full().c_str());
    return 1;
  }
  // The items, counted by the one key each of them has first.
  std::size_t items = 0;
  for (std::size_t at = reply->find("{\"name\":"); at != std::string::npos; at = reply->find("{\"name\":", at + 1))
    ++items;
  std::printf("%.6f %.6f %llu %llu %llu %llu\n", wall, cpu, static_cast<unsigned long long>(before),
              static_cast<unsigned long long>(peak), static_cast<unsigned long long>(reply->size()),
              static_cast<unsigned long long>(items));
  return 0;
}

Outcome bench_mirror(const fs::path& data_dir, const Sizes& sizes) {
  Outcome out;
  if (!have_program("curl")) {
    std::fprintf(stderr, "mirror: curl not found; skipped\n");
    return out;
  }
  const fs::path work = data_dir / "mirror-run";
  fs::remove_all(work);
  fs::create_directories(work / "config");
  const fs::path root = work / "local";
  fs::create_directories(root);
  ::setenv("OSTREL_CLIENT_DIR", (work / "config").c_str(), 1);
  const auto fail = [&](const std::string& what) {
    std::fprintf(stderr, "mirror: %s\n", what.c_str());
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
  const auto t_seed = Clock::now();
  for (std::uint64_t i = 0; i < sizes.mirror_entries; ++i) {
    const std::string name = entry_name(i);
    if (!server.put_file(kUser, std::string(kRemote) + "/" + name, "x", kMtime)) return fail("cannot put " + name);
    if (i % 10 == 0) std::ofstream(root / name) << "x";
  }
  const ClientConfig config =
      one_folder_config({server.base_url(), *token, device_id, server.instance_id()}, "0123456789ab", root, kRemote);
  if (Status s = save_config(config); !s) return fail("cannot save the configuration: " + s.error().full());
  std::printf("mirror: %llu server entries, %llu of them local, made in %.1f s\n",
              static_cast<unsigned long long>(sizes.mirror_entries),
              static_cast<unsigned long long>((sizes.mirror_entries + 9) / 10), seconds_since(t_seed));

  const std::string auth = "Authorization: Bearer " + *token;
  const std::string listing = server.base_url() + "/api/tree?path=" + kRemote + "&recursive=false";
  ChildFigures best;
  double best_ref = 0;
  for (int r = 0; r < sizes.runs; ++r) {
    auto c = run_child({(self_dir() / "ostrel_bench").string(), "--mirror-child", kRemote}, Output::capture);
    ChildFigures f;
    if (!c.ran || std::sscanf(c.out.c_str(), "%lf %lf %llu %llu %llu %llu", &f.wall_s, &f.cpu_s, &f.before, &f.peak,
                              &f.reply, &f.items) != 6)
      return fail("the child failed (" + c.out + ")");
    if (f.items != sizes.mirror_entries) return fail("the reply lists " + std::to_string(f.items) + " items");
    auto cr = run_child({"curl", "-sS", "-f", "-o", "/dev/null", "-H", auth, listing}, Output::null);
    if (!cr.ran) return fail("curl failed");
    std::printf("mirror: run %d: %.3f s (%.3f s CPU), reply %.1f MiB, memory %.1f -> %.1f MiB; GET of the listing %.3f s\n",
                r + 1, f.wall_s, f.cpu_s, f.reply / 1048576.0, f.before / 1048576.0, f.peak / 1048576.0, cr.seconds);
    if (best.wall_s == 0 || f.cpu_s < best.cpu_s) best = f;
    if (best_ref == 0 || cr.seconds < best_ref) best_ref = cr.seconds;
  }
  server.stop();
  ::unsetenv("OSTREL_CLIENT_DIR");
  fs::remove_all(work);

  const std::string what = std::to_string(sizes.mirror_entries) + " entries";
  Row time;
  time.label = "mirror listing of one folder, " + what + ", own CPU";
  time.ours = fmt("%.3f s CPU", best.cpu_s) + fmt(" (%.3f s wall)", best.wall_s);
  time.reference = fmt("%.3f s GET", best_ref);
  time.ratio = best_ref > 0 ? best.wall_s / best_ref : 0;
  time.target = "own < 1 s";
  time.met = best.cpu_s < 1.0;
  Row mem;
  mem.label = "mirror listing peak memory / reply, " + what;
  const double grown = double(best.peak - std::min(best.peak, best.before));
  mem.ours = fmt("+%.1f MiB peak", grown / 1048576.0);
  mem.reference = fmt("%.1f MiB reply", best.reply / 1048576.0);
  mem.ratio = best.reply > 0 ? grown / double(best.reply) : 0;
  mem.target = "< 3.0";
  mem.met = best.reply > 0 && mem.ratio < 3.0;
  out.rows = {time, mem};
  return out;
}

}  // namespace ostrel::bench
