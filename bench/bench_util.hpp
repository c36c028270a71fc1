// Small helpers shared by the benchmark programs: sizes read from the
// environment, child processes started with an argument vector (never a
// shell), wall-clock and CPU timing, resident memory, and the rows of the summary table.
//
// A row is one line of tab-separated fields (label, our figure, the reference's
// figure, the ratio, the target, met or not), so that a benchmark run as a
// child process can hand its rows to the driver through a file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::bench {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0);

// "123", "4K", "5M", "1G" (powers of 1024); none when not a size.
std::optional<std::uint64_t> parse_size(const std::string& s);

// The environment variable as a size, or fallback when unset; exits with a
// message when it is set and not a size.
std::uint64_t env_size(const char* name, std::uint64_t fallback);

// How a child's standard output is handled.
enum class Output { inherit, null, capture };

struct ChildResult {
  bool ran = false;        // started and exited with status 0
  int status = -1;         // exit status when it exited
  double seconds = 0;      // wall time from spawn to exit
  std::string out;         // standard output when captured
};

// Runs argv[0] (searched in PATH) and waits for it.
ChildResult run_child(const std::vector<std::string>& argv, Output output = Output::inherit,
                      const std::vector<std::string>& extra_env = {});

// Whether the program can be found in PATH.
bool have_program(const std::string& name);

// Writes out every dirty page of the machine and waits for it, so that the
// disk's writeback of inputs just made or of an earlier measure (gigabytes of
// the test server's contents) does not land inside the next timed run.
void settle_disk();

// Resident set size of this process in bytes (from /proc/self/statm).
std::uint64_t resident_bytes();
// The most this process has held resident so far, in bytes (VmHWM).
std::uint64_t peak_resident_bytes();
// User and system CPU time of this process (all its threads), in seconds.
double cpu_seconds();

// The folder this executable lives in.
std::filesystem::path self_dir();

struct Row {
  std::string label;
  std::string ours;
  std::string reference;
  double ratio = 0;       // 0 when there is none
  std::string target;
  bool met = false;
};

std::string row_line(const Row& r);
std::optional<Row> parse_row_line(const std::string& line);

// Appends the row to the file named by OSTREL_BENCH_ROWS, when set.
void append_row_file(const Row& r);

void print_table(const std::vector<Row>& rows);

// A number with a unit, e.g. fmt("%.3f s", x).
std::string fmt(const char* format, double v);

}  // namespace ostrel::bench
