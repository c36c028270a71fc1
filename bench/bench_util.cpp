/*
 * Measures time, CPU and memory for the benchmark programs, starts their child processes and
 * carries their results. A child started by run_child inherits the environment, so it can see
 * OSTREL_BENCH_ROWS and leave rows through append_row_file. Those lines have the form row_line
 * writes and parse_row_line reads back, and print_table shows the collected rows. The functions
 * keep no state between calls; what they share is the process environment.
 */
#include "bench_util.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace ostrel::bench {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::optional<std::uint64_t> parse_size(const std::string& s) {
  // stoull would accept leading blanks and a sign, and turn "-1" into a huge number, so the first
  // character must be a digit.
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  std::size_t pos = 0;
  std::uint64_t n = 0;
  try {
    n = std::stoull(s, &pos);
  } catch (...) {
    return std::nullopt;
  }
  // pos is where the digits ended: "4K" gives n = 4 and the suffix "K", so 4 << 10 = 4096. "4k" or
  // "4 K" match no suffix and give none.
  const std::string suffix = s.substr(pos);
  if (suffix.empty() || suffix == "B") return n;
  if (suffix == "K" || suffix == "KiB") return n << 10;
  if (suffix == "M" || suffix == "MiB") return n << 20;
  if (suffix == "G" || suffix == "GiB") return n << 30;
  return std::nullopt;
}

std::uint64_t env_size(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  // A variable set to the empty string counts as unset.
  if (!v || !*v) return fallback;
  auto s = parse_size(v);
  if (!s) {
    std::fprintf(stderr, "bad %s '%s'\n", name, v);
    std::exit(2);
  }
  return *s;
}

ChildResult run_child(const std::vector<std::string>& argv, Output output, const std::vector<std::string>& extra_env) {
  ChildResult res;
  int fds[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (output == Output::capture) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return res;
    // The duplicate on descriptor 1 loses the close-on-exec flag while both original pipe ends
    // keep it, so the child holds the pipe only as its standard output.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  } else if (output == Output::null) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  for (const auto& e : extra_env) env_store.push_back(e);
  // Pointers are taken only once env_store is complete, since growing it could move the strings
  // they point into.
  std::vector<char*> cenv;
  for (auto& e : env_store) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  pid_t pid = 0;
  const auto t0 = Clock::now();
  const int rc = ::posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its own write end first, or the read below would never see end of file.
  if (fds[1] >= 0) ::close(fds[1]);
  // The pipe is drained before waiting: a child that fills it would block on its write and never
  // exit.
  if (rc == 0 && fds[0] >= 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) res.out.append(buf, static_cast<std::size_t>(n));
  }
  if (fds[0] >= 0) ::close(fds[0]);
  if (rc != 0) return res;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  res.seconds = seconds_since(t0);
  // A child killed by a signal keeps status -1 and ran false, though its time is set.
  if (WIFEXITED(status)) {
    res.status = WEXITSTATUS(status);
    res.ran = res.status == 0;
  }
  return res;
}

bool have_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    if (::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

void settle_disk() { ::sync(); }

std::uint64_t resident_bytes() {
  std::ifstream in("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::uint64_t peak_resident_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The kernel gives this figure in kB: "VmHWM: 2048 kB" becomes 2048 * 1024 = 2097152. strtoull
    // skips the blanks and stops before the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

// The total counts from the start of the process, so callers subtract two readings. Child
// processes are left out, which keeps the idle benchmark's server out of its figure.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::filesystem::path self_dir() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path() : p.parent_path();
}

// Fields are not escaped, so none may hold a tab or a newline. The ratio keeps four decimals.
std::string row_line(const Row& r) {
  char ratio[32];
  std::snprintf(ratio, sizeof ratio, "%.4f", r.ratio);
  return r.label + "\t" + r.ours + "\t" + r.reference + "\t" + ratio + "\t" + r.target + "\t" + (r.met ? "1" : "0");
}

std::optional<Row> parse_row_line(const std::string& line) {
  std::vector<std::string> f;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    // Empty fields are kept, so five tabs always make six fields.
    f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  if (f.size() != 6) return std::nullopt;
  Row r;
  r.label = f[0];
  r.ours = f[1];
  r.reference = f[2];
  r.ratio = std::atof(f[3].c_str());
  r.target = f[4];
  r.met = f[5] == "1";
  return r;
}

void append_row_file(const Row& r) {
  const char* file = std::getenv("OSTREL_BENCH_ROWS");
  if (!file || !*file) return;
  std::ofstream out(file, std::ios::app);
  out << row_line(r) << "\n";
}

void print_table(const std::vector<Row>& rows) {
  std::printf("\n%-44s %14s %14s %8s %10s %5s\n", "benchmark", "ours", "reference", "ratio", "target", "met");
  for (const Row& r : rows) {
    char ratio[32] = "-";
    // A ratio of 0 means there is none and leaves the dash.
    if (r.ratio > 0) std::snprintf(ratio, sizeof ratio, "%.2f", r.ratio);
    std::printf("%-44s %14s %14s %8s %10s %5s\n", r.label.c_str(), r.ours.c_str(), r.reference.c_str(), ratio,
                r.target.c_str(), r.met ? "yes" : "no");
  }
  std::fflush(stdout);
}

// The format must take exactly one double; text beyond 63 characters is cut.
std::string fmt(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

}  // namespace ostrel::bench
