// The local benchmarks: the unchanged pass against find, the state file, and
// the resident memory per tracked file.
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

ExclusionRules default_rules() {
  ExclusionRules r;
  r.excludes = collect_patterns(default_excludes());
  return r;
}

// What the pass does for the files of an unchanged folder, up to the file
// phase's decisions: the scan, the pruning of the state, the union of the
// paths, and for each path the lookups, the size and time comparison with the
// base and the base written back. Returns how many paths were unchanged.
double g_scan_seconds = 0;  // the scan's share of the last unchanged_pass

// With scan_on_worker, the scan runs on a thread of its own, as the pass runs
// it on the blocking pool (its allocations then live in that thread's arena).
std::size_t unchanged_pass(const fs::path& root, const ExclusionRules& rules, State& state,
                           bool scan_on_worker = false) {
  const auto t0 = Clock::now();
  LocalScan scan;
  if (scan_on_worker) {
    std::thread([&] { scan = scan_local(root, rules); }).join();
  } else {
    scan = scan_local(root, rules);
  }
  g_scan_seconds = seconds_since(t0);
  const ExclusionMatcher excluded(rules);
  std::erase_if(state.files, [&](const auto& kv) { return excluded.path_excluded(kv.first); });
  std::erase_if(state.dirs, [&](const std::string& d) { return excluded.path_excluded(d); });
  std::erase_if(state.conflicts, [&](const auto& kv) { return !scan.files.count(kv.first); });
  const std::vector<std::string> all_paths = union_paths(scan.files, std::map<std::string, Base>{}, state.files);
  std::size_t unchanged = 0;
  for (const auto& rel : all_paths) {
    const auto local_it = scan.files.find(rel);
    const LocalFile* local = local_it == scan.files.end() ? nullptr : &local_it->second;
    const auto base_it = state.files.find(rel);
    const std::optional<Base> base =
        base_it == state.files.end() ? std::nullopt : std::optional<Base>(base_it->second);
    if (!local || !base || local->size != base->size || local->mtime_ms != base->mtime_ms) continue;
    std::optional<std::string> v_local = base->hash;
    state.files[rel] = Base{*v_local, local->size, local->mtime_ms};
    ++unchanged;
  }
  return unchanged;
}

// The state a pass would have left for the tree: every file with its size and time.
State state_for_tree(const fs::path& root) {
  State s;
  LocalScan scan = scan_local(root, default_rules());
  for (const auto& [rel, f] : scan.files) s.files[rel] = Base{blake3_hex(rel), f.size, f.mtime_ms};
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory()) s.dirs.insert(fs::relative(it->path(), root).generic_string());
  }
  return s;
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

Outcome bench_scan(const fs::path& data_dir, const Sizes& sizes) {
  Outcome out;
  const fs::path root = ensure_tree(data_dir, sizes.files, sizes.dirs);
  const ExclusionRules rules = default_rules();
  const State base_state = state_for_tree(root);
  const bool have_find = have_program("find");
  double ours = 0, theirs = 0;
  for (int r = 0; r < sizes.runs; ++r) {
    if (have_find) {
      auto f = run_child({"find", root.string(), "-printf", "%s %T@\n"}, Output::null);
      if (!f.ran) {
        std::fprintf(stderr, "scan: find failed\n");
        out.failed = true;
        return out;
      }
      if (theirs == 0 || f.seconds < theirs) theirs = f.seconds;
    }
    State state = base_state;
    const auto t0 = Clock::now();
    const std::size_t unchanged = unchanged_pass(root, rules, state);
    const double s = seconds_since(t0);
    if (unchanged != sizes.files || state.files.size() != sizes.files) {
      std::fprintf(stderr, "scan: %zu unchanged of %zu files (expected %llu)\n", unchanged, state.files.size(),
                   static_cast<unsigned long long>(sizes.files));
      out.failed = true;
      return out;
    }
    if (ours == 0 || s < ours) ours = s;
    std::printf("scan: run %d: %.3f s (scan_local %.3f s), find %.3f s\n", r + 1, s, g_scan_seconds, theirs);
  }
  Row row;
  row.label = "unchanged pass " + std::to_string(sizes.files) + " files / " + std::to_string(sizes.dirs) + " dirs";
  row.ours = fmt("%.3f s", ours);
  row.reference = have_find ? fmt("%.3f s find", theirs) : "-";
  row.ratio = theirs > 0 ? ours / theirs : 0;
  row.target = "<= 1.5";
  row.met = theirs > 0 && row.ratio <= 1.5;
  out.rows.push_back(row);
  return out;
}

Outcome bench_state(const fs::path& data_dir, const Sizes& sizes) {
  Outcome out;
  // A state like the one of the tree above, without needing the tree.
  State state;
  char buf[96];
  const std::uint64_t dirs = std::max<std::uint64_t>(1, sizes.dirs);
  for (std::uint64_t i = 0; i < sizes.files; ++i) {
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
    out.failed = true;
    return out;
  }
  {
    State loaded = load_state(file);
    if (loaded != state) {
      std::fprintf(stderr, "state: the state read back differs\n");
      out.failed = true;
      return out;
    }
    state = std::move(loaded);
  }
  double best = 0, best_save = 0, best_load = 0;
  for (int r = 0; r < sizes.runs; ++r) {
    const auto t0 = Clock::now();
    Status saved = save_state(state, file);
    const double s_save = seconds_since(t0);
    const auto t1 = Clock::now();
    State loaded = load_state(file);
    const double s_load = seconds_since(t1);
    if (!saved || loaded != state) {
      std::fprintf(stderr, "state: %s\n", saved ? "the state read back differs" : saved.error().full().c_str());
      out.failed = true;
      return out;
    }
    if (best == 0 || s_save + s_load < best) {
      best = s_save + s_load;
      best_save = s_save;
      best_load = s_load;
    }
  }
  Row row;
  row.label = "state save+load " + std::to_string(sizes.files) + " entries";
  row.ours = fmt("%.3f s", best);
  row.reference = "budget 0.2 s";
  row.ratio = best / 0.2;
  row.target = "< 1.0";
  row.met = best < 0.2;
  out.rows.push_back(row);
  // Where the time goes: the text alone, both ways.
  auto t0 = Clock::now();
  const std::string text = state_to_json(state);
  const double to_text = seconds_since(t0);
  t0 = Clock::now();
  const bool parsed = state_from_json(text).has_value();
  const double from_text = seconds_since(t0);
  std::printf("state: save %.3f s (text %.3f s), load %.3f s (parse %.3f s%s), %zu bytes\n", best_save, to_text,
              best_load, from_text, parsed ? "" : ", FAILED", text.size());
  return out;
}

int memory_child(const fs::path& root, const fs::path& state_file) {
  // Set up as the client program is.
  configure_allocator();
  const std::uint64_t empty = resident_bytes();
  State state = load_state(state_file);
  const std::uint64_t with_state = resident_bytes();
  const std::size_t unchanged = unchanged_pass(root, default_rules(), state, true);
  const std::uint64_t after = resident_bytes();
  if (std::getenv("OSTREL_BENCH_MALLOC_STATS")) malloc_stats();
  // The engine's run loop gives the pass's freed memory back to the system
  // after each pass; the row is the figure after that.
  release_free_memory();
  const std::uint64_t trimmed = resident_bytes();
  std::printf("%llu %llu %llu %llu %zu\n", static_cast<unsigned long long>(empty),
              static_cast<unsigned long long>(with_state), static_cast<unsigned long long>(after),
              static_cast<unsigned long long>(trimmed), unchanged);

  return 0;
}

Outcome bench_memory(const fs::path& data_dir, const Sizes& sizes) {
  Outcome out;
  const fs::path root = ensure_tree(data_dir, sizes.files, sizes.dirs);
  const fs::path state_file = data_dir / ("state-tree-" + std::to_string(sizes.files) + ".json");
  if (Status s = save_state(state_for_tree(root), state_file); !s) {
    std::fprintf(stderr, "memory: %s\n", s.error().full().c_str());
    out.failed = true;
    return out;
  }
  const fs::path self = self_dir() / "ostrel_bench";
  auto r = run_child({self.string(), "--memory-child", root.string(), state_file.string()}, Output::capture);
  unsigned long long empty = 0, with_state = 0, after = 0, trimmed = 0;
  std::size_t unchanged = 0;
  if (!r.ran || std::sscanf(r.out.c_str(), "%llu %llu %llu %llu %zu", &empty, &with_state, &after, &trimmed,
                            &unchanged) != 5 ||
      unchanged != sizes.files) {
    std::fprintf(stderr, "memory: the measuring child failed (%s)\n", r.out.c_str());
    out.failed = true;
    return out;
  }
  const double per_file = sizes.files ? double(trimmed - empty) / double(sizes.files) : 0;
  const auto per = [&](unsigned long long v) { return sizes.files ? double(v - empty) / double(sizes.files) : 0.0; };
  std::printf(
      "memory: empty %.1f MiB; state loaded %.1f MiB (%.0f B per file); after the pass %.1f MiB (%.0f B per "
      "file); after handing free memory back %.1f MiB (%.0f B per file)\n",
      empty / 1048576.0, with_state / 1048576.0, per(with_state), after / 1048576.0, per(after), trimmed / 1048576.0,
      per(trimmed));
  Row row;
  row.label = "resident bytes per file, " + std::to_string(sizes.files) + " files";
  row.ours = fmt("%.0f B", per_file);
  row.reference = "budget 300 B";
  row.ratio = per_file / 300.0;
  row.target = "<= 1.0";
  row.met = per_file <= 300.0;
  out.rows.push_back(row);
  return out;
}

}  // namespace ostrel::bench
