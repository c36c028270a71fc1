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

struct StateTimes {
  double best = 0, save = 0, load = 0;
  bool ok = false;
};

// The best save + load of a state of `files` entries over `runs` runs.
StateTimes time_state(const fs::path& data_dir, std::uint64_t files, std::uint64_t dirs_wanted, int runs) {
  StateTimes out;
  // A state like the one of the tree above, without needing the tree.
  State state;
  char buf[96];
  const std::uint64_t dirs = std::max<std::uint64_t>(1, dirs_wanted);
  for (std::uint64_t i = 0; i < files; ++i) {
    const std::uint64_t d = i % dirs;
    std::snprintf(buf, sizeof buf, "t%03llu/s%04llu/f%06llu.txt", static_cast<unsigned long long>(d % 100),
                  static_cast<unsigned long long>(d), static_cast<unsigned long long>(i));
    state.files[buf] = Base{blake3_hex(buf), 100 + i % 5000, 1700000000000 + static_cast<std::int64_t>(i) * 7};
  }
  for (std::uint64_t d = 0; d < dirs; ++d) {
    std::snprintf(buf, sizeof buf, "t%03llu/s%04llu", static_cast<unsigned long long>(d % 100),
                  static_cast<unsigned long long>(d));
    state.dirs.insert(buf);
  }
  state.conflicts["t000/a (conflit \u2013 poste \u2013 2024-05-03 14h07).txt"] = "t000/a.txt";
  fs::create_directories(data_dir);
  const fs::path file = data_dir / "state-bench.json";
  // The engine's state is the one load_state built (its nodes allocated in
  // path order): that is the one timed.
  if (Status s = save_state(state, file); !s) {
    std::fprintf(stderr, "state: %s\n", s.error().full().c_str());
    return out;
  }
  {
    State loaded = load_state(file);
    if (loaded != state) {
      std::fprintf(stderr, "state: the state read back differs\n");
      return out;
    }
    state = std::move(loaded);
  }
  for (int r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    Status saved = save_state(state, file);
    const double s_save = seconds_since(t0);
    const auto t1 = Clock::now();
    State loaded = load_state(file);
    const double s_load = seconds_since(t1);
    if (!saved || loaded != state) {
      std::fprintf(stderr, "state: %s\n", saved ? "the state read back differs" : saved.error().full().c_str());
      return out;
    }
    if (out.best == 0 || s_save + s_load < out.best) {
      out.best = s_save + s_load;
      out.save = s_save;
      out.load = s_load;
    }
  }
  // Where the time goes: the text alone, both ways.
  auto t0 = Clock::now();
  const std::string text = state_to_json(state);
  const double to_text = seconds_since(t0);
  t0 = Clock::now();
  const bool parsed = state_from_json(text).has_value();
  const double from_text = seconds_since(t0);
  std::printf("state: %llu entries: save %.3f s (text %.3f s), load %.3f s (parse %.3f s%s), %zu bytes\n",
              static_cast<unsigned long long>(files), out.save, to_text, out.load, from_text,
              parsed ? "" : ", FAILED", text.size());
  fs::remove(file);
  out.ok = parsed;
  return out;
}

}  // namespace

Outcome bench_state(const fs::path& data_dir, const Sizes& sizes) {
  Outcome out;
  const StateTimes t = time_state(data_dir, sizes.files, sizes.dirs, sizes.runs);
  if (!t.ok) {
    out.failed = true;
    return out;
  }
  Row row;
  row.label = "state save+load " + std::to_string(sizes.files) + " entries";
  row.ours = fmt("%.3f s", t.best);
  row.reference = "budget 0.2 s";
  row.ratio = t.best / 0.2;
  row.target = "< 1.0";
  row.met = t.best < 0.2;
  out.rows.push_back(row);
  // The growth to a large folder, against the same time scaled in proportion.
  if (sizes.large_files > sizes.files && sizes.files > 0) {
    const StateTimes big = time_state(data_dir, sizes.large_files, sizes.dirs * (sizes.large_files / sizes.files),
                                      std::min(sizes.runs, 2));
    if (!big.ok) {
      out.failed = true;
      return out;
    }
    const double scale = double(sizes.large_files) / double(sizes.files);
    Row g;
    g.label = "state save+load " + std::to_string(sizes.large_files) + " entries, against " +
              std::to_string(sizes.files) + " scaled";
    g.ours = fmt("%.3f s", big.best);
    g.reference = fmt("%.3f s", t.best) + " x" + std::to_string(static_cast<int>(scale));
    g.ratio = big.best / (t.best * scale);
    g.target = "<= 1.2";
    g.met = g.ratio <= 1.2;
    out.rows.push_back(g);
  }
  return out;
}

}  // namespace ostrel::bench
