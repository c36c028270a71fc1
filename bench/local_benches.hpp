// The benchmarks of ostrel_bench, each returning its rows of the summary table
// (an empty result with a message on standard error when it could not run;
// `failed` set when a result was wrong).
#pragma once

#include <filesystem>
#include <vector>

#include "bench_util.hpp"

namespace ostrel::bench {

struct Sizes {
  std::uint64_t files;           // OSTREL_BENCH_FILES, 100000
  std::uint64_t dirs;            // OSTREL_BENCH_DIRS, 10000
  std::uint64_t transfer_bytes;  // OSTREL_BENCH_TRANSFER_SIZE, 1G
  std::uint64_t transfer_files;  // OSTREL_BENCH_TRANSFER_FILES, 1000
  int runs;                      // OSTREL_BENCH_RUNS, 3
  std::uint64_t idle_files;      // OSTREL_BENCH_IDLE_FILES, 10000
  std::uint64_t idle_seconds;    // OSTREL_BENCH_IDLE_SECONDS, 60
};

struct Outcome {
  std::vector<Row> rows;
  bool failed = false;
};

// A tree of `files` small files in `dirs` folders under data_dir (made once, reused).
std::filesystem::path ensure_tree(const std::filesystem::path& data_dir, std::uint64_t files, std::uint64_t dirs);

Outcome bench_scan(const std::filesystem::path& data_dir, const Sizes& sizes);
Outcome bench_state(const std::filesystem::path& data_dir, const Sizes& sizes);
Outcome bench_memory(const std::filesystem::path& data_dir, const Sizes& sizes);
Outcome bench_transfer(const std::filesystem::path& data_dir, const Sizes& sizes);
Outcome bench_idle(const std::filesystem::path& data_dir, const Sizes& sizes);

// The child side of bench_memory: prints "empty state pass peak" in bytes.
int memory_child(const std::filesystem::path& root, const std::filesystem::path& state_file);

// The server side of bench_idle, run as a child process (see idle_bench.cpp).
int idle_server_child(const std::filesystem::path& data_dir);

}  // namespace ostrel::bench
