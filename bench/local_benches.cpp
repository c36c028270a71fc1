// The local benchmarks: the tree of small files shared by the start-up
// benchmark, and the state file. (The unchanged pass and the resident memory
// per tracked file are measured on the engine's own code by startup_bench.cpp.)
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "config/client_config.hpp"
#include "engine/exclusions.hpp"
#include "engine/pass_workers.hpp"
#include "engine/scan.hpp"
#include "engine/state.hpp"
#include "local_benches.hpp"
#include "hash/blake3.hpp"
#include "support/memory.hpp"

namespace ostrel::bench {

namespace fs = std::filesystem;

namespace {

bool write_small(const fs::path& p, const std::string& content) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  return ::close(fd) == 0 && ok;
}

}  // namespace

fs::path ensure_tree(const fs::path& data_dir, std::uint64_t files, std::uint64_t dirs) {
  dirs = std::max<std::uint64_t>(1, dirs);
  const std::string name = "tree-" + std::to_string(files) + "-" + std::to_string(dirs);
  const fs::path root = data_dir / name;
  const fs::path done = data_dir / (name + ".done");
  if (fs::exists(done)) return root;
  fs::remove_all(root);
  // dirs folders in all: `top` at the top level, the rest spread below them.
  const std::uint64_t top = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::sqrt(double(dirs))));
  std::vector<fs::path> folders;
  char buf[64];
  for (std::uint64_t t = 0; t < top; ++t) {
    std::snprintf(buf, sizeof buf, "t%03llu", static_cast<unsigned long long>(t));
    folders.push_back(root / buf);
  }
  for (std::uint64_t i = 0; folders.size() < dirs; ++i) {
    std::snprintf(buf, sizeof buf, "s%04llu", static_cast<unsigned long long>(i));
    folders.push_back(folders[i % top] / buf);
  }
  for (const auto& f : folders) fs::create_directories(f);
  for (std::uint64_t i = 0; i < files; ++i) {
    std::snprintf(buf, sizeof buf, "f%06llu.txt", static_cast<unsigned long long>(i));
    if (!write_small(folders[i % folders.size()] / buf, "contenu " + std::to_string(i) + "\n")) {
      std::fprintf(stderr, "cannot write in %s\n", root.c_str());
      std::exit(1);
    }
  }
  write_small(done, "");
  return root;
}

namespace {

// A state like the one of the tree above (without needing the tree), saved
// to its file and read back, timed one run at a time; the best run is kept.
class TimedState {
 public:
  TimedState(const fs::path& data_dir, std::uint64_t files, std::uint64_t dirs_wanted)
      : files_(files), file_(data_dir / ("state-bench-" + std::to_string(files) + ".json")) {
    char buf[96];
    const std::uint64_t dirs = std::max<std::uint64_t>(1, dirs_wanted);
    for (std::uint64_t i = 0; i < files; ++i) {
      const std::uint64_t d = i % dirs;
      std::snprintf(buf, sizeof buf, "t%03llu/s%04llu/f%06llu.txt", static_cast<unsigned long long>(d % 100),
                    static_cast<unsigned long long>(d), static_cast<unsigned long long>(i));
      state_.files[buf] = Base{blake3_hex(buf), 100 + i % 5000, 1700000000000 + static_cast<std::int64_t>(i) * 7};
    }
    for (std::uint64_t d = 0; d < dirs; ++d) {
      std::snprintf(buf, sizeof buf, "t%03llu/s%04llu", static_cast<unsigned long long>(d % 100),
                    static_cast<unsigned long long>(d));
      state_.dirs.insert(buf);
    }
    state_.conflicts["t000/a (conflit \u2013 poste \u2013 2024-05-03 14h07).txt"] = "t000/a.txt";
    fs::create_directories(data_dir);
    // The engine's state is the one load_state built (its nodes allocated in
    // path order): that is the one timed.
    if (Status s = save_state(state_, file_); !s) {
      std::fprintf(stderr, "state: %s\n", s.error().full().c_str());
      return;
    }
    State loaded = load_state(file_);
    if (loaded != state_) {
      std::fprintf(stderr, "state: the state read back differs\n");
      return;
    }
    state_ = std::move(loaded);
    ok_ = true;
  }
  ~TimedState() { fs::remove(file_); }

  bool ok() const { return ok_; }
  double best() const { return best_; }

  // One save and load; false (and no longer ok) when either went wrong.
  bool run_once() {
    const auto t0 = Clock::now();
    Status saved = save_state(state_, file_);
    const double s_save = seconds_since(t0);
    const auto t1 = Clock::now();
    State loaded = load_state(file_);
    const double s_load = seconds_since(t1);
    if (!saved || loaded != state_) {
      std::fprintf(stderr, "state: %s\n", saved ? "the state read back differs" : saved.error().full().c_str());
      ok_ = false;
      return false;
    }
    if (best_ == 0 || s_save + s_load < best_) {
      best_ = s_save + s_load;
      save_ = s_save;
      load_ = s_load;
    }
    return true;
  }

  // Where the time of the best run went, with the text alone timed both ways.
  bool report() {
    auto t0 = Clock::now();
    const std::string text = state_to_json(state_);
    const double to_text = seconds_since(t0);
    t0 = Clock::now();
    const bool parsed = state_from_json(text).has_value();
    const double from_text = seconds_since(t0);
    std::printf("state: %llu entries: save %.3f s (text %.3f s), load %.3f s (parse %.3f s%s), %zu bytes\n",
                static_cast<unsigned long long>(files_), save_, to_text, load_, from_text,
                parsed ? "" : ", FAILED", text.size());
    ok_ = ok_ && parsed;
    return ok_;
  }

 private:
  std::uint64_t files_;
  fs::path file_;
  State state_;
  bool ok_ = false;
  double best_ = 0, save_ = 0, load_ = 0;
};

}  // namespace

Outcome bench_state(const fs::path& data_dir, const Sizes& sizes) {
  Outcome out;
  TimedState small(data_dir, sizes.files, sizes.dirs);
  // The growth to a large folder, against the same time scaled in proportion:
  // the two sizes take turns, so that both see the machine as it is then.
  std::optional<TimedState> large;
  if (sizes.large_files > sizes.files && sizes.files > 0)
    large.emplace(data_dir, sizes.large_files, sizes.dirs * (sizes.large_files / sizes.files));
  bool ok = small.ok() && (!large || large->ok());
  for (int r = 0; ok && r < sizes.runs; ++r) {
    ok = small.run_once() && (!large || large->run_once());
  }
  ok = ok && small.report() && (!large || large->report());
  if (!ok) {
    out.failed = true;
    return out;
  }
  Row row;
  row.label = "state save+load " + std::to_string(sizes.files) + " entries";
  row.ours = fmt("%.3f s", small.best());
  row.reference = "budget 0.2 s";
  row.ratio = small.best() / 0.2;
  row.target = "< 1.0";
  row.met = small.best() < 0.2;
  out.rows.push_back(row);
  if (large) {
    const double scale = double(sizes.large_files) / double(sizes.files);
    Row g;
    g.label = "state save+load " + std::to_string(sizes.large_files) + " entries, against " +
              std::to_string(sizes.files) + " scaled";
    g.ours = fmt("%.3f s", large->best());
    g.reference = fmt("%.3f s", small.best()) + " x" + std::to_string(static_cast<int>(scale));
    g.ratio = large->best() / (small.best() * scale);
    g.target = "<= 1.2";
    g.met = g.ratio <= 1.2;
    out.rows.push_back(g);
  }
  return out;
}

}  // namespace ostrel::bench
