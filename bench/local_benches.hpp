// The benchmarks of ostrel_bench, each returning its rows of the summary table
// (an empty result with a message on standard error when it could not run;
// `failed` set when a result was wrong).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.hpp"

namespace ostrel::bench {

struct Sizes {
  std::uint64_t files;           // OSTREL_BENCH_FILES, 100000
  std::uint64_t dirs;            // OSTREL_BENCH_DIRS, 10000
  std::uint64_t large_files;     // OSTREL_BENCH_LARGE_FILES, 0 (e.g. 1M: the state's growth from `files`)
  std::uint64_t transfer_bytes;  // OSTREL_BENCH_TRANSFER_SIZE, 1G
  std::uint64_t transfer_files;  // OSTREL_BENCH_TRANSFER_FILES, 1000
  std::uint64_t small_files;     // OSTREL_BENCH_SMALL_FILES, 20000 (0: no row)
  std::uint64_t small_size;      // OSTREL_BENCH_SMALL_SIZE, 4K
  std::uint64_t linear_files;    // OSTREL_BENCH_LINEAR_FILES, 100000 files of 1 KiB (0: no row)
  int runs;                      // OSTREL_BENCH_RUNS, 3
  std::uint64_t idle_files;      // OSTREL_BENCH_IDLE_FILES, 10000
  std::uint64_t idle_seconds;    // OSTREL_BENCH_IDLE_SECONDS, 60
  std::uint64_t mirror_entries;  // OSTREL_BENCH_MIRROR_ENTRIES, 200000
};

struct Outcome {
  std::vector<Row> rows;
  bool failed = false;
};

// A tree of `files` small files in `dirs` folders under data_dir (made once, reused).
std::filesystem::path ensure_tree(const std::filesystem::path& data_dir, std::uint64_t files, std::uint64_t dirs);

Outcome bench_state(const std::filesystem::path& data_dir, const Sizes& sizes);
Outcome bench_startup(const std::filesystem::path& data_dir, const Sizes& sizes);
Outcome bench_transfer(const std::filesystem::path& data_dir, const Sizes& sizes);
Outcome bench_idle(const std::filesystem::path& data_dir, const Sizes& sizes);
Outcome bench_mirror(const std::filesystem::path& data_dir, const Sizes& sizes);

// The child side of bench_startup (see startup_bench.cpp).
int startup_child(const std::filesystem::path& root, const std::string& server, const std::string& token,
                  const std::string& device_id, const std::string& instance_id);

// The child side of bench_mirror (see mirror_bench.cpp): lists the server path.
int mirror_child(const std::string& path);

// The server side of bench_idle, run as a child process (see idle_bench.cpp).
int idle_server_child(const std::filesystem::path& data_dir);

}  // namespace ostrel::bench
