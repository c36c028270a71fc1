// The seeded randomized convergence test of the sync pass.
//
// Each seed builds a fresh folder pair and plays rounds of random local and
// server changes (files created, edited, deleted, folders made and removed,
// both sides editing one file, names of up to 255 bytes, local names that the
// server would refuse (they stay home as item errors), a server file where
// this computer has a folder or a link, a file or a link where the server may
// have a folder), server faults (errors, resets,
// truncated bodies, a refused session, content that never matches its hash and
// uploads refused again and again, until given up) and changes made while a
// pass runs; some passes are killed at a random step and the engine is opened
// again from what is on disk. Some passes are full ones, as the periodic pass.
// Then faults stop, the user removes what clashes (after checking that a clash
// is an item error that asks for no further pass), and passes run, each full
// unless the previous one asked for another soon, until one has nothing to do.
// It checks:
// both sides hold the same files and folders; every content version that no
// writer deliberately replaced or deleted still exists in the tree, a conflict
// copy or the trash; nothing was written outside the root; the state file
// parsed every time it was read.
//
// OSTREL_SYNC_SEEDS (default 300) seeds from OSTREL_SYNC_SEED_BASE (default 1),
// in four quarters (SeedQuarter); a failure names its seed so that it can be
// replayed alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "support/log.hpp"
#include "sync_fixture.hpp"

namespace ostrel::test {
namespace {

struct PassKilled {};

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::strtoull(v, nullptr, 10);
}

std::string accented_name(std::size_t bytes) {
  std::string n;
  while (n.size() + 2 + 4 <= bytes) n += "é";
  n += std::string(bytes - 4 - n.size(), 'e');
  return n + ".txt";
}

// Names whose partial files would not fit in 255 bytes as ".{name}.ostrel-part"
// (243 and over) and one just below.
const std::vector<std::string> kFiles = {"a.txt",
                                         "b.txt",
                                         "d1/c.txt",
                                         "d1/h.txt",
                                         "d1/d2/e.txt",
                                         "d3/f.txt",
                                         "g.txt",
                                         std::string(236, 'l') + ".txt",
                                         "d1/" + std::string(239, 'm') + ".txt",
                                         accented_name(250),
                                         "d3/" + std::string(251, 'n') + ".txt"};
const std::vector<std::string> kDirs = {"d1", "d1/d2", "d3", "d4", "d4/d5"};

// Local files whose names the server would refuse (a `\`, a name over 255
// bytes once its bytes that are not UTF-8 read as U+FFFD), each with the item
// that stays home for it: the file itself or the folder above it, as a local
// path and as the text the item error names.
struct RefusedName {
  std::string file;
  std::string item;
  std::string item_text;
};
std::string replaced(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += "\xef\xbf\xbd";
  return out;
}
const std::vector<RefusedName> kRefused = {
    {"r\\s.txt", "r\\s.txt", "r\\s.txt"},
    {"d1/t\\u.txt", "d1/t\\u.txt", "d1/t\\u.txt"},
    {"v\\w/x.txt", "v\\w", "v\\w"},
    {"d3/y\\z/q.txt", "d3/y\\z", "d3/y\\z"},
    {"d4/" + std::string(90, '\xff'), "d4/" + std::string(90, '\xff'), "d4/" + replaced(90)},
};

// The item of kRefused whose last name is name, if any: such a name is
// refused wherever it stands (a folder above it may have become a conflict copy).
const RefusedName* refused_leaf(std::string_view name) {
  for (const auto& r : kRefused) {
    const std::string_view item = r.item;
    if (item.substr(item.rfind('/') + 1) == name) return &r;
  }
  return nullptr;
}

// Whether a local path is, or lies below, a refused name.
bool under_refused(const std::string& rel) {
  for (std::size_t start = 0; start <= rel.size();) {
    std::size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    if (refused_leaf(std::string_view(rel).substr(start, slash - start))) return true;
    start = slash + 1;
  }
  return false;
}

class Convergence : public SyncFixture {
 protected:
  // ---- one seed ---------------------------------------------------------------

  void start_seed(std::uint64_t seed) {
    rng_.seed(seed);
    seed_ = seed;
    versions_ = 0;
    must_survive_.clear();
    clashes_.clear();
    refused_contents_.clear();
    server_->clear_faults();
    server_->reset();
    auto token = server_->sign_in(kUser, "PC-Bureau", &device_);
    ASSERT_TRUE(token.ok());
    token_ = *token;
    ASSERT_TRUE(server_->make_dir(kUser, "Sync").ok());
    std::error_code ec;
    fs::remove_all(tmp_ / "sync", ec);
    fs::remove_all(tmp_ / "config", ec);
    fs::create_directories(tmp_ / "config");
    memory_ = PassMemory{};
    engine_ = make_engine();
  }

  void note(const std::string& what) { journal_.push_back(what); }

  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng_)];
  }

  std::string new_content() {
    std::string c = "seed " + std::to_string(seed_) + " version " + std::to_string(++versions_) + "\n";
    c += std::string(std::uniform_int_distribution<int>(0, 3000)(rng_), 'x');
    must_survive_.insert(c);
    return c;
  }

  // The user's files; with engine_files, the engine's partial and displaced
  // files as well.
  std::map<std::string, std::string> local_files(bool engine_files = false) const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(engine_.local_root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file() || it->is_symlink()) continue;
      const std::string rel = fs::relative(it->path(), engine_.local_root).string();
      if (!engine_files && rel.ends_with(".ostrel-part")) continue;
      out[rel] = read_file(it->path());
    }
    return out;
  }
  std::set<std::string> local_dirs() const {
    std::set<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(engine_.local_root)) {
      if (e.is_directory() && !e.is_symlink()) out.insert(fs::relative(e.path(), engine_.local_root).string());
    }
    return out;
  }
  std::map<std::string, std::string> server_files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : server_->entries(kUser)) {
      if (e.is_dir || !e.path.starts_with("Sync/")) continue;
      out[e.path.substr(5)] = server_->file_content(kUser, e.path).value_or("");
    }
    return out;
  }
  std::set<std::string> server_dirs() const {
    std::set<std::string> out;
    for (const auto& e : server_->entries(kUser)) {
      if (e.is_dir && e.path.starts_with("Sync/")) out.insert(e.path.substr(5));
    }
    return out;
  }

  // What the user deletes locally goes, with whatever the engine kept there.
  void forget_local_under(const std::string& rel) {
    for (const auto& [p, c] : local_files(true)) {
      if (p == rel || p.starts_with(rel + "/")) must_survive_.erase(c);
    }
  }

  // One random change on one side, as a user or another device would make it.
  void random_change() {
    const int kind = std::uniform_int_distribution<int>(0, 13)(rng_);
    switch (kind) {
      case 0:
      case 1:
      case 2: {  // write a local file
        const std::string rel = pick(kFiles);
        std::error_code ec;
        fs::create_directories(local(rel).parent_path(), ec);
        if (ec || fs::is_directory(local(rel)) || fs::is_symlink(local(rel))) return;
        forget_local_under(rel);
        put_local(rel, new_content());
        note("local write " + rel + " v" + std::to_string(versions_));
        return;
      }
      case 3: {  // delete a local file (a conflict copy too)
        const auto files = local_files();
        if (files.empty()) return;
        std::vector<std::string> names;
        for (const auto& [p, c] : files) names.push_back(p);
        const std::string rel = pick(names);
        forget_local_under(rel);
        fs::remove(local(rel));
        note("local delete " + rel);
        return;
      }
      case 4: {  // remove or make a local folder
        const std::string rel = pick(kDirs);
        if (chance(0.5)) {
          forget_local_under(rel);
          std::error_code ec;
          fs::remove_all(local(rel), ec);
          note("local rm -r " + rel);
        } else {
          std::error_code ec;
          fs::create_directories(local(rel), ec);
          note("local mkdir " + rel);
        }
        return;
      }
      case 5:
      case 6:
      case 7: {  // write a server file
        const std::string rel = pick(kFiles);
        const std::string content = new_content();
        const auto mtime = std::uniform_int_distribution<std::int64_t>(1600000000000, 1700000000000)(rng_);
        std::vector<std::string> before;
        if (server_->replace_file(kUser, "Sync/" + rel, content, mtime, before).ok()) {
          for (const auto& c : before) must_survive_.erase(c);
          note("server write " + rel + " v" + std::to_string(versions_));
        } else {
          must_survive_.erase(content);
        }
        return;
      }
      case 8: {  // delete on the server
        const auto files = server_files();
        if (files.empty()) return;
        std::vector<std::string> names;
        for (const auto& [p, c] : files) names.push_back(p);
        const std::string rel = chance(0.7) ? pick(names) : pick(kDirs);
        std::vector<std::string> removed;
        (void)server_->remove_all(kUser, "Sync/" + rel, removed);
        for (const auto& c : removed) must_survive_.erase(c);
        note("server remove " + rel);
        return;
      }
      case 9: {  // both sides edit one file
        const std::string rel = pick(kFiles);
        std::error_code ec;
        fs::create_directories(local(rel).parent_path(), ec);
        if (ec || fs::is_directory(local(rel)) || fs::is_symlink(local(rel))) return;
        forget_local_under(rel);
        put_local(rel, new_content());
        note("both: local write " + rel + " v" + std::to_string(versions_));
        const std::string content = new_content();
        std::vector<std::string> before;
        if (server_->replace_file(kUser, "Sync/" + rel, content, 1650000000000, before).ok()) {
          for (const auto& c : before) must_survive_.erase(c);
          note("both: server write " + rel + " v" + std::to_string(versions_));
        } else {
          must_survive_.erase(content);
        }
        return;
      }
      case 10: {  // a server file where this computer may have a folder
        const std::string rel = pick(std::vector<std::string>{"d3", "d4", "d4/d5"});
        const std::string content = new_content();
        std::vector<std::string> before;
        if (server_->replace_file(kUser, "Sync/" + rel, content, 1660000000000, before).ok()) {
          for (const auto& c : before) must_survive_.erase(c);
          clashes_.insert(rel);
          note("server file over folder " + rel + " v" + std::to_string(versions_));
        } else {
          must_survive_.erase(content);
        }
        return;
      }
      case 11: {  // a link where the server may have a file
        const std::string rel = pick(kFiles);
        std::error_code ec;
        fs::create_directories(local(rel).parent_path(), ec);
        if (ec || fs::exists(fs::symlink_status(local(rel)))) return;
        fs::create_symlink(tmp_ / "outside" / "canary.txt", local(rel), ec);
        if (ec) return;
        clashes_.insert(rel);
        note("local link " + rel);
        return;
      }
      case 12: {  // a file or a link where the server may have a folder
        const std::string rel = pick(std::vector<std::string>{"d1/d2", "d3", "d4", "d4/d5"});
        std::error_code ec;
        fs::create_directories(local(rel).parent_path(), ec);
        if (ec || fs::exists(fs::symlink_status(local(rel)))) return;
        if (chance(0.5)) {
          fs::create_symlink(tmp_ / "outside" / "canary.txt", local(rel), ec);
          if (ec) return;
          note("local link over folder " + rel);
        } else {
          put_local(rel, new_content());
          note("local file over folder " + rel + " v" + std::to_string(versions_));
        }
        clashes_.insert(rel);
        return;
      }
      case 13: {  // write a local file under a name the server would refuse
        const RefusedName& r = pick(kRefused);
        std::error_code ec;
        fs::create_directories(local(r.file).parent_path(), ec);
        if (ec || fs::is_directory(local(r.file)) || fs::is_symlink(local(r.file))) return;
        forget_local_under(r.file);
        const std::string content = new_content();
        refused_contents_.insert(content);
        put_local(r.file, content);
        note("local write (refused name) " + r.item_text + " v" + std::to_string(versions_));
        return;
      }
    }
  }

  // The item errors that the refused names standing here must bring: one for
  // each, wherever it stands, and nothing below it.
  std::set<std::string> refused_items() const {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(engine_.local_root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const RefusedName* r = refused_leaf(it->path().filename().string());
      if (!r || it->is_symlink()) continue;
      const std::string folder = fs::relative(it->path().parent_path(), engine_.local_root).string();
      const std::string_view text = r->item_text;
      const std::string_view leaf = text.substr(text.rfind('/') + 1);
      out.insert(folder == "." ? std::string(leaf) : folder + "/" + std::string(leaf));
      it.disable_recursion_pending();
    }
    return out;
  }

  // Whether the server lists a file at rel while this computer has something
  // else than a file there, or a folder while it has something else than a folder.
  bool clash_stands(const std::string& rel) const {
    const auto e = server_->entry(kUser, "Sync/" + rel);
    if (!e) return false;
    const auto st = fs::symlink_status(local(rel));
    if (!fs::exists(st)) return false;
    return e->is_dir ? !fs::is_directory(st) : !fs::is_regular_file(st);
  }

  // The user clears what clashes: the link goes, the server file over a
  // folder, or the local file under the server's folder.
  void resolve_clashes() {
    for (const auto& rel : clashes_) {
      if (fs::is_symlink(local(rel))) {
        fs::remove(local(rel));
        note("user removes the link " + rel);
      } else if (clash_stands(rel) && fs::is_regular_file(fs::symlink_status(local(rel)))) {
        forget_local_under(rel);
        fs::remove(local(rel));
        note("user removes the local file " + rel);
      } else if (clash_stands(rel)) {
        std::vector<std::string> removed;
        (void)server_->remove_all(kUser, "Sync/" + rel, removed);
        for (const auto& c : removed) must_survive_.erase(c);
        note("user removes the server file " + rel);
      }
    }
    clashes_.clear();
  }

  void random_fault() {
    ts::Fault f;
    const int kind = std::uniform_int_distribution<int>(0, 6)(rng_);
    f.method = pick(std::vector<std::string>{"*", "GET", "PUT", "DELETE", "POST"});
    f.path = pick(std::vector<std::string>{"*", "/api/files/*", "/api/tree*", "/api/dirs/*"});
    f.times = std::uniform_int_distribution<int>(1, 2)(rng_);
    switch (kind) {
      case 0: f.status = 500; break;
      case 1: f.reset_after = std::uniform_int_distribution<std::uint64_t>(0, 2000)(rng_); break;
      case 2: f.truncate_after = std::uniform_int_distribution<std::uint64_t>(0, 2000)(rng_); break;
      case 3: f.refuse_token = true; break;
      case 4: f.reset_request_after = std::uniform_int_distribution<std::uint64_t>(0, 1000)(rng_); break;
      case 5:  // content that never matches its listed hash, until faults stop
        f.method = "GET";
        f.path = "/api/files/Sync/" + pick(kFiles);
        f.times = -1;
        f.status = 200;
        f.body = "not the listed content";
        f.content_type = "application/octet-stream";
        break;
      case 6:  // an upload refused as changed on the server, until faults stop
        f.method = "PUT";
        f.path = "/api/files/Sync/" + pick(kFiles);
        f.times = -1;
        f.status = 409;
        f.body = R"({"error":"changed_on_server","message":"le fichier a été modifié sur le serveur"})";
        break;
    }
    server_->add_fault(f);
    note("fault " + std::to_string(kind) + " " + f.method + " " + f.path);
  }

  void check_state_file() {
    if (!fs::exists(engine_.state_path)) return;
    ASSERT_TRUE(state_from_json(read_file(engine_.state_path)).has_value()) << "the state file does not parse";
  }

  // The engine task died: a new one starts from what is on disk.
  void restart_engine() {
    engine_ = make_engine();
    memory_ = PassMemory{};
  }

  // One pass; the answer to held-back deletions comes as the user's.
  Result<PassStats> run_one(bool chaos, bool full = false) {
    engine_.full_pass_due = full;
    clock_.advance_wall(std::chrono::seconds(1));  // passes take time: trash folders are named per second
    if (chaos) {
      killed_this_pass_ = false;
      memory_.probe = [this](std::string_view step) {
        if (chance(0.08)) {
          note("  during " + std::string(step) + ":");
          random_change();
        }
        if (!killed_this_pass_ && chance(0.03)) {
          killed_this_pass_ = true;
          note("  killed at " + std::string(step));
          throw PassKilled{};
        }
      };
    } else {
      memory_.probe = nullptr;
    }
    std::optional<Result<PassStats>> r;
    note(full ? "full pass" : "pass");
    try {
      r.emplace(pass());
    } catch (const PassKilled&) {
      restart_engine();
      check_state_file();
      return Error("killed");
    }
    check_state_file();
    if (!*r) note("  pass error: " + r->error().full());
    if (!engine_.held_back.empty()) {
      if (chance(0.5)) {
        engine_.mass_delete_confirmed = true;
      } else {
        for (const auto& p : engine_.held_back) engine_.state.files.erase(p);
        engine_.held_back.clear();
        EXPECT_TRUE(save_state(engine_.state, engine_.state_path));
      }
    }
    return std::move(*r);
  }

  void play_seed(std::uint64_t seed) {
    journal_.clear();
    start_seed(seed);
    const int rounds = std::uniform_int_distribution<int>(4, 9)(rng_);
    for (int round = 0; round < rounds; ++round) {
      const int changes = std::uniform_int_distribution<int>(0, 4)(rng_);
      for (int i = 0; i < changes; ++i) random_change();
      if (chance(0.3)) random_fault();
      const int passes = std::uniform_int_distribution<int>(1, 2)(rng_);
      for (int p = 0; p < passes; ++p) (void)run_one(true, chance(0.3));
      if (::testing::Test::HasFatalFailure()) return;
    }
    server_->clear_faults();

    // A standing clash is an item error of its path, and asks for no pass of its own.
    std::vector<std::string> standing;
    for (const auto& rel : clashes_) {
      if (clash_stands(rel)) standing.push_back(rel);
    }
    if (!standing.empty()) {
      auto r = run_one(false);
      if (r) {
        std::set<std::string> errors;
        for (const auto& i : engine_.pass_errors) errors.insert(i.path);
        for (const auto& rel : standing) {
          if (clash_stands(rel)) {
            EXPECT_TRUE(errors.count(rel)) << "no item error for the clash at " << rel;
          }
        }
      }
    }
    resolve_clashes();

    bool quiet = false;
    bool full = true;
    for (int i = 0; i < 25 && !quiet; ++i) {
      const State before = engine_.state;
      auto r = run_one(false, full);
      full = true;
      if (!r) continue;
      const PassStats& s = *r;
      full = !s.again;
      // What stays home for a refused name is one item error a pass, and
      // nothing more. A pass that only forgets (a folder deleted on the server
      // that still holds such a name, to be created there again) did something.
      quiet = s.up + s.down + s.del_remote + s.del_local + s.conflicts == 0 &&
              s.failures == refused_items().size() && !s.again && engine_.held_back.empty() &&
              !engine_.mass_delete_confirmed && engine_.state == before;
    }
    ASSERT_TRUE(quiet) << "passes never became quiet";
    std::set<std::string> errors;
    for (const auto& i : engine_.pass_errors) {
      EXPECT_NE(i.message.find("est un nom que le serveur refuse"), std::string::npos) << i.path << " : " << i.message;
      errors.insert(i.path);
    }
    EXPECT_EQ(errors, refused_items()) << "the refused names are not each one item error";

    // Refused names stay where they are, and only here.
    const auto all_here = local_files();
    const auto there = server_files();
    for (const auto& [p, c] : there) EXPECT_EQ(p.find('\\'), std::string::npos) << "sent: " << p;
    std::map<std::string, std::string> here;
    for (const auto& [p, c] : all_here) {
      if (!under_refused(p)) here.emplace(p, c);
    }
    EXPECT_EQ(here, there) << "both sides differ";
    std::set<std::string> dirs_here = local_dirs();
    std::erase_if(dirs_here, [](const std::string& d) { return under_refused(d); });
    EXPECT_EQ(dirs_here, server_dirs()) << "folders differ";
    for (const auto& t : trash_files()) {
      EXPECT_FALSE(refused_contents_.count(read_file(t))) << "a file under a refused name went to the trash: " << t;
    }
    for (const auto& [p, c] : all_here) {
      if (under_refused(p)) refused_contents_.erase(c);
    }
    for (const auto& c : refused_contents_) {
      EXPECT_FALSE(must_survive_.count(c)) << "a file under a refused name left its place: " << c.substr(0, c.find('\n'));
    }

    std::set<std::string> everywhere;
    for (const auto& [p, c] : all_here) everywhere.insert(c);
    for (const auto& [p, c] : there) everywhere.insert(c);
    for (const auto& t : trash_files()) everywhere.insert(read_file(t));
    for (const auto& v : must_survive_) {
      EXPECT_TRUE(everywhere.count(v)) << "content lost: " << v.substr(0, v.find('\n'));
    }
    EXPECT_TRUE(outside_untouched());
    std::set<std::string> top;
    for (auto& e : fs::directory_iterator(tmp_.path())) top.insert(e.path().filename().string());
    EXPECT_EQ(top, (std::set<std::string>{"config", "outside", "server", "sync"}));
  }

  // Plays each seed in turn and stops at the first that fails, naming it.
  void play_seeds(const std::vector<std::uint64_t>& seeds) {
    for (const std::uint64_t seed : seeds) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " (replay: OSTREL_SYNC_SEED_BASE=" + std::to_string(seed) +
                   " OSTREL_SYNC_SEEDS=1)");
      log::Capture cap("ostrel_client::engine=info");
      journal_.clear();
      play_seed(seed);
      if (HasFailure()) {
        if (std::getenv("OSTREL_SYNC_TRACE")) {
          for (const auto& j : journal_) std::printf("%s\n", j.c_str());
          for (const auto& l : cap.lines()) std::printf("  log: %s\n", l.c_str());
        }
        ADD_FAILURE() << "failing seed: " << seed;
        return;
      }
    }
  }

  std::mt19937_64 rng_;
  std::uint64_t seed_ = 0;
  int versions_ = 0;
  bool killed_this_pass_ = false;
  std::set<std::string> must_survive_;
  std::set<std::string> clashes_;  // paths where a clash was set up
  std::set<std::string> refused_contents_;  // contents written under refused names
  std::vector<std::string> journal_;
};

// The seeds are shared out over four tests, each a CTest entry of its own, so
// that they run side by side: the default 300 as four of 75, and a range
// chosen by the variables (`make soak`) the same way, whole.
class SeedQuarter : public Convergence, public ::testing::WithParamInterface<std::uint64_t> {};

// The first seed of quarter `q` (0 to 3) of the `count` seeds from `base`;
// for q = 4, the end of the range.
std::uint64_t quarter_start(std::uint64_t base, std::uint64_t count, std::uint64_t q) {
  return base + count / 4 * q + std::min(q, count % 4);
}

TEST_P(SeedQuarter, RandomChangesFaultsAndCrashesConverge) {
  const std::uint64_t base = env_number("OSTREL_SYNC_SEED_BASE", 1);
  const std::uint64_t count = env_number("OSTREL_SYNC_SEEDS", 300);
  const std::uint64_t q = GetParam();
  std::vector<std::uint64_t> seeds;
  for (std::uint64_t seed = quarter_start(base, count, q); seed < quarter_start(base, count, q + 1); ++seed)
    seeds.push_back(seed);
  play_seeds(seeds);
}

// Seeds that once failed, run at every run beside the others: each names the
// case it found.
TEST_F(Convergence, SeedsThatOnceFailedConverge) {
  play_seeds({
      9310778,  // the server puts a folder with a file at the name of a file deleted here, during the pass
      9347294,  // a folder holding a refused name becomes a conflict copy: the name stays home under it
  });
}

INSTANTIATE_TEST_SUITE_P(Convergence, SeedQuarter, ::testing::Range<std::uint64_t>(0, 4));

}  // namespace
}  // namespace ostrel::test
