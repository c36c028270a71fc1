// The benchmark driver: runs every benchmark, each against its reference on the
// same input in the same run, and ends with one table of ratios.
//
// Usage: ostrel_bench [--smoke] [--only NAME,...] [--data-dir DIR]
//   NAME     hash, scan, state, memory, transfer, idle (default: all, in that order)
//   --smoke  tiny sizes and one run each: checks that every benchmark still
//            works and gives right results (what CTest runs)
//   DIR      where inputs are made once and reused; default build/bench-data
//
// Sizes (environment, with K/M/G suffixes): OSTREL_BENCH_HASH_SIZE (1G),
// OSTREL_BENCH_FILES (100000), OSTREL_BENCH_DIRS (10000),
// OSTREL_BENCH_TRANSFER_SIZE (1G), OSTREL_BENCH_TRANSFER_FILES (1000),
// OSTREL_BENCH_RUNS (3), OSTREL_BENCH_IDLE_FILES (10000), OSTREL_BENCH_IDLE_SECONDS
// (60). The hashing rows come from hash_bench, run as a child.
//
// Exits non-zero only when a benchmark gave a wrong result or could not run;
// never on a time.
#include <unistd.h>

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
    if (a == "--memory-child" && i + 2 < argc) return memory_child(argv[i + 1], argv[i + 2]);
    if (a == "--idle-server" && i + 1 < argc) return idle_server_child(argv[i + 1]);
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
  sizes.transfer_bytes = env_size("OSTREL_BENCH_TRANSFER_SIZE", smoke ? (2u << 20) : (1ull << 30));
  sizes.transfer_files = env_size("OSTREL_BENCH_TRANSFER_FILES", smoke ? 8 : 1000);
  sizes.runs = static_cast<int>(env_size("OSTREL_BENCH_RUNS", smoke ? 1 : 3));
  if (sizes.runs < 1) sizes.runs = 1;
  sizes.idle_files = env_size("OSTREL_BENCH_IDLE_FILES", smoke ? 50 : 10000);
  sizes.idle_seconds = env_size("OSTREL_BENCH_IDLE_SECONDS", smoke ? 1 : 60);
  fs::create_directories(data_dir);

  struct Bench {
    const char* name;
    Outcome (*run)(const fs::path&, const Sizes&);
  };
  const Bench benches[] = {
      {"scan", bench_scan}, {"state", bench_state}, {"memory", bench_memory}, {"transfer", bench_transfer},
      {"idle", bench_idle}};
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
