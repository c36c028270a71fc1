// Hashing benchmark: blake3_file_hex against `b3sum --num-threads 1` on the same
// file in the page cache, each timed a few times, the best run kept.
//
// Usage: hash_bench [SIZE] [--runs N] [--data-dir DIR]
//   SIZE    bytes, with an optional K, M or G suffix (powers of 1024); default
//           1G, or OSTREL_BENCH_HASH_SIZE when set.
//   DIR     where the input file is made, or reused when it already has the
//           size; default build/bench-data under the source tree.
//
// Prints one line per kernel form this machine runs (the default choice first):
// name, our MB/s, b3sum's MB/s, the ratio ours/b3sum and the target. A last
// line hashes the whole file mapped at once in one update, with the default
// form: the hashing alone, for comparison with blake3_file_hex, which maps a
// big file window by window under its SIGBUS guard. Exits non-zero only when a
// digest disagrees with b3sum's or something fails; never on a time. With
// OSTREL_BENCH_ROWS set, the default form's row is also appended to that
// file for ostrel_bench's summary table.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "hash/blake3.hpp"
#include "hash/blake3_impl.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string size_label(std::uint64_t n) {
  if (n >= (1ull << 30) && n % (1ull << 30) == 0) return std::to_string(n >> 30) + "GiB";
  if (n >= (1ull << 20) && n % (1ull << 20) == 0) return std::to_string(n >> 20) + "MiB";
  if (n >= (1ull << 10) && n % (1ull << 10) == 0) return std::to_string(n >> 10) + "KiB";
  return std::to_string(n) + "B";
}

// Makes (or reuses) a file of `size` pseudo-random bytes.
bool ensure_input(const fs::path& path, std::uint64_t size) {
  std::error_code ec;
  if (fs::is_regular_file(path, ec) && fs::file_size(path, ec) == size) return true;
  fs::create_directories(path.parent_path(), ec);
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    std::vector<std::uint64_t> buf(1 << 17);  // 1 MiB
    std::uint64_t x = 0x243F6A8885A308D3ull;
    std::uint64_t left = size;
    while (left > 0) {
      for (auto& w : buf) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        w = x;
      }
      const std::uint64_t n = std::min<std::uint64_t>(left, buf.size() * sizeof(std::uint64_t));
      out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
      left -= n;
    }
    if (!out.flush()) return false;
  }
  fs::rename(tmp, path, ec);
  return !ec;
}

void warm_cache(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
  }
}

// Runs b3sum with an argument vector (no shell) and returns its first field
// and the wall time, or nothing when it could not be run.
struct ToolRun {
  std::string digest;
  double seconds;
};

std::optional<ToolRun> run_b3sum(const std::string& path) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  std::string a0 = "b3sum", a1 = "--num-threads", a2 = "1", a3 = path;
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  pid_t pid;
  const auto t0 = Clock::now();
  const int rc = posix_spawnp(&pid, "b3sum", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  if (rc != 0) return std::nullopt;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  const auto t1 = Clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return ToolRun{out.substr(0, out.find_first_of(" \n")), std::chrono::duration<double>(t1 - t0).count()};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel;
  std::uint64_t size = 1ull << 30;
  if (const char* env = std::getenv("OSTREL_BENCH_HASH_SIZE"); env && *env) {
    auto s = bench::parse_size(env);
    if (!s) {
      std::fprintf(stderr, "hash_bench: bad OSTREL_BENCH_HASH_SIZE '%s'\n", env);
      return 2;
    }
    size = *s;
  }
  int runs = 3;
  fs::path data_dir = fs::path(OSTREL_SOURCE_DIR) / "build" / "bench-data";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--data-dir" && i + 1 < argc) {
      data_dir = argv[++i];
    } else if (auto s = bench::parse_size(a)) {
      size = *s;
    } else {
      std::fprintf(stderr, "usage: hash_bench [SIZE] [--runs N] [--data-dir DIR]\n");
      return 2;
    }
  }

  const fs::path file = data_dir / ("hash-" + std::to_string(size) + ".bin");
  if (!ensure_input(file, size)) {
    std::fprintf(stderr, "hash_bench: cannot create %s\n", file.c_str());
    return 1;
  }
  warm_cache(file);

  // The default choice first, then every other form this machine runs.
  std::vector<Blake3Impl> forms = {blake3_current_impl()};
  for (Blake3Impl impl : {Blake3Impl::avx512, Blake3Impl::avx2, Blake3Impl::sse41, Blake3Impl::portable})
    if (impl != forms[0] && blake3_impl_supported(impl)) forms.push_back(impl);
  const Blake3Impl default_form = forms[0];

  // b3sum runs interleaved with each row's runs; a row is compared with the
  // best of its own b3sum runs, so both saw the same state of the machine.
  double row_tool = 0;
  std::string tool_digest;
  bool have_tool = true;
  const auto time_tool = [&] {
    if (!have_tool) return;
    auto r = run_b3sum(file.string());
    if (!r) {
      have_tool = false;
      return;
    }
    tool_digest = r->digest;
    if (row_tool == 0 || r->seconds < row_tool) row_tool = r->seconds;
  };

  const double mb = static_cast<double>(size) / 1e6;
  const std::string name = "blake3 " + size_label(size);
  struct Result {
    Blake3Impl impl;
    std::string digest;
    double seconds;
    double tool_seconds;
    const char* note;
  };
  std::vector<Result> results;
  int status = 0;
  std::string default_digest;
  for (Blake3Impl impl : forms) {
    blake3_set_impl(impl);
    double best = 0;
    row_tool = 0;
    std::string digest;
    for (int r = 0; r < runs; ++r) {
      // b3sum runs between ours so both see the same state of the machine.
      time_tool();
      const auto t0 = Clock::now();
      auto got = blake3_file_hex(file.string());
      const double s = std::chrono::duration<double>(Clock::now() - t0).count();
      if (!got.ok()) {
        std::fprintf(stderr, "hash_bench: %s\n", got.error().full().c_str());
        return 1;
      }
      digest = *got;
      if (best == 0 || s < best) best = s;
    }
    // Every form must give the default form's digest, b3sum or not.
    if (impl == default_form) {
      default_digest = digest;
    } else if (digest != default_digest) {
      std::fprintf(stderr, "hash_bench: %s digest %s, %s digest %s\n", blake3_impl_name(impl), digest.c_str(),
                   blake3_impl_name(default_form), default_digest.c_str());
      status = 1;
    }
    results.push_back({impl, digest, best, row_tool, ""});
  }
  // The default form over the mapped file, in one update.
  blake3_set_impl(default_form);
  if (const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0 && size > 0) {
    double best = 0;
    std::string digest;
    row_tool = 0;
    for (int r = 0; r < runs; ++r) {
      time_tool();
      const auto t0 = Clock::now();
      void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) break;
      Blake3 h;
      h.update(p, size);
      digest = h.finalize_hex();
      ::munmap(p, size);
      const double s = std::chrono::duration<double>(Clock::now() - t0).count();
      if (best == 0 || s < best) best = s;
    }
    ::close(fd);
    if (best > 0) results.push_back({default_form, digest, best, row_tool, ", mmap"});
  }
  std::printf("%-32s %12s %12s %8s %8s\n", "benchmark", "ours MB/s", "b3sum MB/s", "ratio", "target");
  for (const Result& r : results) {
    const std::string label =
        name + " (" + blake3_impl_name(r.impl) + (*r.note ? r.note : r.impl == default_form ? ", default" : "") + ")";
    const double ours = r.seconds > 0 ? mb / r.seconds : 0;
    if (have_tool) {
      const double theirs = r.tool_seconds > 0 ? mb / r.tool_seconds : 0;
      std::printf("%-32s %12.0f %12.0f %8.2f %8s\n", label.c_str(), ours, theirs,
                  theirs > 0 ? ours / theirs : 0.0, ">= 1.0");
      // The row of the driver's summary table (OSTREL_BENCH_ROWS): the default
      // form through blake3_file_hex, as the client hashes files; the mapped
      // row above only shows the hashing without the file handling.
      if (r.impl == default_form && !*r.note) {
        bench::Row row;
        row.label = label;
        row.ours = bench::fmt("%.0f MB/s", ours);
        row.reference = bench::fmt("%.0f MB/s b3sum", theirs);
        row.ratio = theirs > 0 ? ours / theirs : 0.0;
        row.target = ">= 1.0";
        row.met = row.ratio >= 1.0;
        bench::append_row_file(row);
      }
      if (r.digest != tool_digest) {
        std::fprintf(stderr, "hash_bench: %s digest %s, b3sum %s\n", blake3_impl_name(r.impl),
                     r.digest.c_str(), tool_digest.c_str());
        status = 1;
      }
    } else {
      std::printf("%-32s %12.0f %12s %8s %8s\n", label.c_str(), ours, "-", "-", ">= 1.0");
    }
  }
  if (!have_tool) std::fprintf(stderr, "hash_bench: b3sum could not be run; ours only\n");

  std::fflush(stdout);
  return status;
}
