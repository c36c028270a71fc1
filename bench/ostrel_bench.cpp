// The benchmark driver: runs every benchmark, each against its reference on the
// same input in the same run, and ends with one table of ratios.
//
// Usage: ostrel_bench [--smoke] [--only NAME,...] [--data-dir DIR]
//   NAME     hash, startup, state, transfer, idle, mirror (default: all, in that order)
//   --smoke  tiny sizes and one run each: checks that every benchmark still
//            works and gives right results (what CTest runs)
//   DIR      where inputs are made once and reused; default build/bench-data
//
// Sizes (environment, with K/M/G suffixes): OSTREL_BENCH_HASH_SIZE (1G),
// OSTREL_BENCH_FILES (100000), OSTREL_BENCH_DIRS (10000), OSTREL_BENCH_LARGE_FILES
// (unset: no row; 1M compares the state of that many entries with OSTREL_BENCH_FILES),
// OSTREL_BENCH_TRANSFER_SIZE (1G), OSTREL_BENCH_TRANSFER_FILES (1000),
// OSTREL_BENCH_SMALL_FILES (20000) of OSTREL_BENCH_SMALL_SIZE (4K),
// OSTREL_BENCH_LINEAR_FILES (100000, files of 1 KiB),
// OSTREL_BENCH_RUNS (3), OSTREL_BENCH_IDLE_FILES (10000), OSTREL_BENCH_IDLE_SECONDS
// (60); OSTREL_BENCH_PIN (set: the start-up child and its references run on one
// CPU). For a large folder, OSTREL_BENCH_FILES=1M OSTREL_BENCH_DIRS=100K gives the
// start-up, pass and memory rows at 1M files. The hashing rows come from
// hash_bench, run as a child. OSTREL_BENCH_MIRROR_ENTRIES (200000) is the size of
// the server folder that the mirror listing row lists.
//
// Exits non-zero only when a benchmark gave a wrong result or could not run;
// never on a time.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "bench_util.hpp"
#include "local_benches.hpp"

using namespace ostrel::bench;
namespace fs = std::filesystem;

namespace {

Outcome bench_hash(const fs::path& data_dir, const Sizes& sizes, bool smoke) {
  Outcome out;
  const fs::path rows_file = data_dir / ("hash-rows-" + std::to_string(::getpid()) + ".tsv");
  fs::remove(rows_file);
  std::vector<std::string> argv = {(self_dir() / "hash_bench").string(), "--runs", std::to_string(sizes.runs),
                                   "--data-dir", data_dir.string()};
  if (smoke) argv.insert(argv.begin() + 1, "1M");
  auto r = run_child(argv, Output::inherit, {"OSTREL_BENCH_ROWS=" + rows_file.string()});
  std::ifstream in(rows_file);
  std::string line;
  while (std::getline(in, line)) {
    if (auto row = parse_row_line(line)) out.rows.push_back(*row);
  }
  fs::remove(rows_file);
  if (!r.ran) {
    std::fprintf(stderr, "hash: hash_bench failed\n");
    out.failed = true;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool smoke = false;
  fs::path data_dir = fs::path(OSTREL_SOURCE_DIR) / "build" / "bench-data";
  std::set<std::string> only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--startup-child" && i + 5 < argc)
      return startup_child(argv[i + 1], argv[i + 2], argv[i + 3], argv[i + 4], argv[i + 5]);
    if (a == "--idle-server" && i + 1 < argc) return idle_server_child(argv[i + 1]);
    if (a == "--mirror-child" && i + 1 < argc) return mirror_child(argv[i + 1]);
    if (a == "--smoke") {
      smoke = true;
    } else if (a == "--data-dir" && i + 1 < argc) {
      data_dir = argv[++i];
    } else if (a == "--only" && i + 1 < argc) {
      std::stringstream ss(argv[++i]);
      std::string name;
      while (std::getline(ss, name, ',')) only.insert(name);
    } else {
      std::fprintf(stderr, "usage: ostrel_bench [--smoke] [--only NAME,...] [--data-dir DIR]\n");
      return 2;
    }
  }
  Sizes sizes;
  sizes.files = env_size("OSTREL_BENCH_FILES", smoke ? 300 : 100000);
  sizes.dirs = env_size("OSTREL_BENCH_DIRS", smoke ? 30 : 10000);
  sizes.large_files = env_size("OSTREL_BENCH_LARGE_FILES", smoke ? 3000 : 0);
  sizes.transfer_bytes = env_size("OSTREL_BENCH_TRANSFER_SIZE", smoke ? (2u << 20) : (1ull << 30));
  sizes.transfer_files = env_size("OSTREL_BENCH_TRANSFER_FILES", smoke ? 8 : 1000);
  sizes.small_files = env_size("OSTREL_BENCH_SMALL_FILES", smoke ? 40 : 20000);
  sizes.small_size = std::max<std::uint64_t>(1, env_size("OSTREL_BENCH_SMALL_SIZE", 4096));
  sizes.linear_files = env_size("OSTREL_BENCH_LINEAR_FILES", smoke ? 50 : 100000);
  sizes.runs = static_cast<int>(env_size("OSTREL_BENCH_RUNS", smoke ? 1 : 3));
  if (sizes.runs < 1) sizes.runs = 1;
  sizes.idle_files = env_size("OSTREL_BENCH_IDLE_FILES", smoke ? 50 : 10000);
  sizes.idle_seconds = env_size("OSTREL_BENCH_IDLE_SECONDS", smoke ? 1 : 60);
  sizes.mirror_entries = env_size("OSTREL_BENCH_MIRROR_ENTRIES", smoke ? 300 : 200000);
  fs::create_directories(data_dir);

  struct Bench {
    const char* name;
    Outcome (*run)(const fs::path&, const Sizes&);
  };
  const Bench benches[] = {
      {"startup", bench_startup}, {"state", bench_state}, {"transfer", bench_transfer},
      {"idle", bench_idle}, {"mirror", bench_mirror}};
  std::vector<Row> rows;
  bool failed = false;
  const auto wanted = [&](const char* name) { return only.empty() || only.count(name); };
  if (wanted("hash")) {
    Outcome o = bench_hash(data_dir, sizes, smoke);
    failed = failed || o.failed;
    rows.insert(rows.end(), o.rows.begin(), o.rows.end());
  }
  for (const Bench& b : benches) {
    if (!wanted(b.name)) continue;
    std::printf("-- %s\n", b.name);
    std::fflush(stdout);
    Outcome o = b.run(data_dir, sizes);
    if (o.failed) std::fprintf(stderr, "%s: FAILED\n", b.name);
    failed = failed || o.failed;
    rows.insert(rows.end(), o.rows.begin(), o.rows.end());
  }
  print_table(rows);
  return failed ? 1 : 0;
}
