// Conflict resolution and comparison, with fake engines.
#include "folder_fixture.hpp"

#include "src/folders/conflict_commands.hpp"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cstddef>
#include <set>

#include "engine/safe_fs.hpp"
#include "engine/state.hpp"
#include "fake_fs_calls.hpp"

namespace folders_test {
namespace {

// Tests that drive resolve_conflict and compare_conflict through the window's page calls, on real
// files in a scratch folder, with fake engines that record starts, stops and messages. The fixture
// configures one folder, waits for its engine and then writes one conflicting pair, so a test can
// read the outcome from the folder, the program's trash, the state file and the engine counters. A
// file system without exchange is simulated in two ways: a system call filter in a child process,
// or hooks installed over the file calls. The hooks also inject a failure at a chosen rename or
// write.
struct ConflictFixture : FolderFixture {
  fs::path root = scratch.dir("Sync");
  explicit ConflictFixture(const Clock* clock = nullptr) : FolderFixture(clock) {
    save(config_with({folder(root, "f1")}));
    runtime.block_on(start_engines(desktop));
    // Tests compare engines.started with a value read later, so the first start has to be over
    // before the constructor returns.
    EXPECT_TRUE(eventually([&] { return engines.running_total() == 1; }));
    scratch.write("Sync/docs/plan (conflit).txt", "le mien");
    scratch.write("Sync/docs/plan.txt", "celui du serveur");
  }
  shell::MemoryWindow::PageReply resolve(const std::string& choice, const std::string& copy = "docs/plan (conflit).txt",
                                         const std::string& original = "docs/plan.txt") {
    return call("resolve_conflict", {{"folder", nullptr}, {"copy", copy}, {"original", original}, {"choice", choice}});
  }
  // Every file of the program's trash: its path below "conflits-{secs}", its content.
  std::vector<std::pair<std::string, std::string>> trashed() {
    std::vector<std::pair<std::string, std::string>> out;
    const fs::path trash = dir.path() / "corbeille";
    // No trash folder yet counts as an empty trash, which lets a test assert that nothing was
    // moved.
    if (!fs::exists(trash)) return out;
    for (const auto& e : fs::recursive_directory_iterator(trash)) {
      if (!e.is_regular_file()) continue;
      // For conflits-100/docs/plan.txt the first component is checked against the prefix and the
      // rest, docs/plan.txt, goes into the result.
      const fs::path rel = fs::relative(e.path(), trash);
      EXPECT_EQ(rel.begin()->string().rfind("conflits-", 0), 0u) << rel;
      out.emplace_back(rel.lexically_relative(*rel.begin()).string(), read_file(e.path()));
    }
    // Directory iteration has no defined order; sorting lets callers compare the whole list with a
    // literal.
    std::sort(out.begin(), out.end());
    return out;
  }
  // The one "conflits-{secs}" folder of the program's trash.
  std::string trashed_dir() {
    // Returns the first entry found, so it suits a test that made a single resolution. The
    // iterator throws if the trash folder does not exist.
    for (const auto& e : fs::directory_iterator(dir.path() / "corbeille")) return e.path().filename().string();
    return {};
  }
  // The folder's state file, as its engine names it.
  fs::path state_path() {
    auto config = *load_config();
    // The path is taken from an opened folder instead of being rebuilt here, so tests read and
    // write the very file the engine uses. If opening fails, the expectation reports it and an
    // empty path comes back.
    auto engine = open_sync_folder(config, config.folders[0]);
    EXPECT_TRUE(engine.ok()) << engine.error().message();
    return engine ? engine->state_path : fs::path();
  }
  std::vector<std::size_t> message_kinds() {
    // The list is shared with the engines, so it is copied under their mutex and compared outside
    // it.
    std::lock_guard lk(engines.mu);
    std::vector<std::size_t> out;
    for (const auto& m : engines.messages) out.push_back(m.second);
    return out;
  }
};

TEST(ResolveConflict, MineReplacesTheFile) {
  ConflictFixture fx;
  auto r = fx.resolve("mine");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, "null");
  EXPECT_FALSE(fs::exists(fx.root / "docs/plan (conflit).txt"));
  EXPECT_EQ(read_file(fx.root / "docs/plan.txt"), "le mien");
  // Polled, because the message may reach the engine after the reply has reached the page.
  EXPECT_TRUE(eventually([&] { return fx.message_kinds() == std::vector<std::size_t>{0}; }));  // SyncNow
}

TEST(ResolveConflict, MineKeepsWhatTheOriginalHeldInTheProgramsTrash) {
  // The original may have changed since the conflict (an edit here, a newer
  // server version): replacing it must not lose that content.
  ConflictFixture fx;
  fx.scratch.write("Sync/docs/plan.txt", "modifié depuis");
  auto r = fx.resolve("mine");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_FALSE(fs::exists(fx.root / "docs/plan (conflit).txt"));
  EXPECT_EQ(read_file(fx.root / "docs/plan.txt"), "le mien");
  EXPECT_EQ(fx.trashed(), (std::vector<std::pair<std::string, std::string>>{{"docs/plan.txt", "modifié depuis"}}));

  // With no file at the original's place, the copy simply moves there.
  fx.scratch.write("Sync/seul (conflit).txt", "copie");
  r = fx.resolve("mine", "seul (conflit).txt", "seul.txt");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(read_file(fx.root / "seul.txt"), "copie");
  // Still one entry: no file was displaced the second time, so nothing new goes to the trash.
  EXPECT_EQ(fx.trashed().size(), 1u);
}

TEST(ResolveConflict, TheSameCopyResolvedTwiceInOneSecondKeepsBothInTheTrash) {
  // The clock is never advanced, so the three resolutions share one conflits-{secs} folder and
  // their names collide. It is declared before the fixture, which holds a pointer to it, so that
  // it outlives it.
  ManualClock clock;
  ConflictFixture fx(&clock);
  ASSERT_TRUE(fx.resolve("server").ok);
  fx.scratch.write("Sync/docs/plan (conflit).txt", "le mien, encore");
  ASSERT_TRUE(fx.resolve("server").ok);
  fx.scratch.write("Sync/docs/plan (conflit).txt", "et encore");
  ASSERT_TRUE(fx.resolve("server").ok);
  // The numbered names come first because the list is sorted and a space orders before a dot.
  EXPECT_EQ(fx.trashed(), (std::vector<std::pair<std::string, std::string>>{
                              {"docs/plan (conflit) (2).txt", "le mien, encore"},
                              {"docs/plan (conflit) (3).txt", "et encore"},
                              {"docs/plan (conflit).txt", "le mien"}}));
}

// Two answers to one conflict at once (a double click, or two buttons): one
// settles the pair, the other fails and changes nothing; no content is lost
// or doubled, and the original's path holds a file at every instant.
TEST(ResolveConflict, TwoAnswersAtOnceSettleThePairOnceAndTheOriginalIsNeverMissing) {
  ConflictFixture fx;
  // Either call of a pair may win, whatever the order they start in. Seven pairs over 25 passes
  // give 175 rounds.
  const std::pair<std::string, std::string> answers[] = {{"mine", "mine"},   {"mine", "server"}, {"server", "mine"},
                                                         {"mine", "both"},   {"both", "mine"},   {"both", "both"},
                                                         {"server", "server"}};
  std::mutex mu;
  std::string watched;  // the original's full path, watched while not empty
  std::atomic<int> missing{0};
  std::atomic<bool> watching{true};
  // The watcher's loop takes no stop token, so the jthread destructor alone would wait for it
  // forever when an ASSERT returns early. Clearing the flag on scope exit lets that join finish.
  struct Stop {
    std::atomic<bool>& flag;
    ~Stop() { flag = false; }
  };
  std::jthread watcher([&] {
    while (watching) {
      std::string path;
      {
        // The lock covers the copy of the path only. A path copied just before it is cleared may
        // still be checked afterwards, which is harmless because the original stays in place once
        // its round is over.
        std::lock_guard lk(mu);
        path = watched;
      }
      struct stat st {};
      if (!path.empty() && ::lstat(path.c_str(), &st) != 0) ++missing;
    }
  });
  Stop stop{watching};  // before the watcher is joined, whatever ends the test
  int round = 0;
  for (int n = 0; n < 25; ++n) {
    for (const auto& [a, b] : answers) {
      SCOPED_TRACE(a + " + " + b + " #" + std::to_string(n));
      // Each round has file names and contents of its own, so what earlier rounds left in the
      // trash cannot be mistaken for this round's versions.
      const std::string tag = std::to_string(++round);
      const std::string copy = "docs/f" + tag + " (conflit).txt", original = "docs/f" + tag + ".txt";
      fx.scratch.write("Sync/" + copy, "mien " + tag);
      fx.scratch.write("Sync/" + original, "serveur " + tag);
      {
        std::lock_guard lk(mu);
        // Set only after both files are written; otherwise the watcher would count the time before
        // the original's creation as a gap.
        watched = (fx.root / original).string();
      }
      const auto before = fx.trashed().size();
      auto args = [&](const std::string& choice) {
        return ojson{{"folder", nullptr}, {"copy", copy}, {"original", original}, {"choice", choice}};
      };
      auto first = fx.start_call("resolve_conflict", args(a));
      // Both calls are started before either reply is awaited, so that they can overlap.
      auto second = fx.start_call("resolve_conflict", args(b));
      auto ra = first.get(), rb = second.get();
      {
        std::lock_guard lk(mu);
        watched.clear();
      }
      // Exactly one of the two may succeed, even when both ask for the same choice.
      ASSERT_NE(ra.ok, rb.ok) << ra.json << " " << rb.json;
      const auto& refused = ra.ok ? rb : ra;
      EXPECT_EQ(FolderFixture::text(refused), "ce conflit est déjà résolu");
      // What the copy, the original and the trash hold: the two versions, once each.
      std::multiset<std::string> held{read_file(fx.root / original)};
      if (fs::exists(fx.root / copy)) held.insert(read_file(fx.root / copy));
      const auto trash = fx.trashed();
      EXPECT_EQ(trash.size(), before + (held.size() == 2 ? 0 : 1));
      for (const auto& [rel, content] : trash) {
        // The space before the tag matters: without it, tag 1 would also match "mien 11".
        if (content.ends_with(" " + tag)) held.insert(content);
      }
      EXPECT_EQ(held, (std::multiset<std::string>{"mien " + tag, "serveur " + tag}));
    }
  }
  watching = false;
  // Joined before the counter is read, so that the watcher's last check is included.
  watcher.join();
  EXPECT_EQ(missing.load(), 0);
}

// From now on every renameat2 with RENAME_EXCHANGE in this process fails
// with EINVAL, as on a file system that cannot exchange.
bool refuse_exchange() {
  // The jumps are relative to the next instruction. A call other than renameat2 skips three and
  // lands on the final ALLOW; a renameat2 without the exchange bit skips one and lands there too.
  // Plain renames and those with other flags therefore still work.
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[4])),  // the flags' low half
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, RENAME_EXCHANGE, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog {};
  prog.len = static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0]));
  prog.filter = filter;
  // An unprivileged process may install a filter only after giving up the right to gain
  // privileges.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  // TSYNC puts the filter on every thread of the process. A thread that cannot be synchronised
  // makes the call return its positive id, so only 0 is success. A filter cannot be removed again,
  // so this has to run in a process that is about to end.
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog) == 0;
}

// Where the file system cannot exchange, "mine" still keeps both versions,
// with the engines stopped for its two steps and started again after.
TEST(ResolveConflict, MineWithoutExchangeStopsTheEnginesForItsTwoSteps) {
  // The threadsafe style runs the test binary afresh for the child instead of carrying on from a
  // bare fork, which matters in a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each exit code names the step that failed: 2 the filter, 3 the probe showing that exchange
  // really is refused, 4 the reply, 5 the folder, 6 the trash, 7 the engine counts. Code 7 is
  // stored instead of exiting at once, and the inner block destroys the fixture before the last
  // exit, so a run that gets that far removes its scratch files.
  EXPECT_EXIT(
      {
        if (!refuse_exchange()) std::_Exit(2);
        int code = 0;
        {
          ConflictFixture fx;
          if (ostrel::renameat_exchange(AT_FDCWD, (fx.root / "docs/plan.txt").c_str(), AT_FDCWD,
                                        (fx.root / "docs/plan (conflit).txt").c_str()) == 0 ||
              errno != EINVAL)
            std::_Exit(3);
          const int started = fx.engines.started;
          auto r = fx.resolve("mine");
          if (!r.ok) std::_Exit(4);
          if (fs::exists(fx.root / "docs/plan (conflit).txt") || read_file(fx.root / "docs/plan.txt") != "le mien")
            std::_Exit(5);
          if (fx.trashed() != std::vector<std::pair<std::string, std::string>>{{"docs/plan.txt", "celui du serveur"}})
            std::_Exit(6);
          if (fx.engines.stopped != 1 || !eventually([&] { return fx.engines.started == started + 1; })) code = 7;
        }
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

// Where the file system cannot exchange and the copy's rename onto the
// original's name fails (the copy removed while the engines stop, an I/O
// error), the original goes back to its name and the reply says what failed.
// Where that fails too, the reply says where the original is, and the state
// forgets the original so that the engines bring the server's version back to
// the empty name instead of deleting it on the server; where the state cannot
// be saved either, the engines start all the same: the pair still stands in
// the state, and an engine takes the missing original of a pair that stands
// from the server.
struct MineFailure {
  const char* name;
  bool copy_removed_at_stop;  // else its rename fails with EIO
  bool restore_fails;         // the way back: its rename and its copy
  bool state_unsaved;         // the state file's rename into place fails
  // Only the start of the reply is compared, because some replies go on with a trash path that
  // depends on the time.
  const char* reply_start;
};

// GoogleTest finds this by argument lookup and prints the case's name instead of the bytes of the
// struct.
void PrintTo(const MineFailure& c, std::ostream* os) { *os << c.name; }

class MineWithoutExchange : public ::testing::TestWithParam<MineFailure> {};

TEST_P(MineWithoutExchange, ASecondStepThatFailsPutsTheOriginalBack) {
  const MineFailure& c = GetParam();
  ConflictFixture fx;
  const std::string copy = "docs/plan (conflit).txt", original = "docs/plan.txt";
  // Resolved, like the state saved below, before the hooks are installed, so that the setup cannot
  // hit an injected failure.
  const fs::path state_path = fx.state_path();
  State state;
  state.files[original] = Base{};
  // A bystander: it must still be known at the end, which shows that forgetting the original does
  // not clear the rest of the state.
  state.files["docs/autre.txt"] = Base{};
  state.conflicts[copy] = original;
  ASSERT_TRUE(save_state(state, state_path).ok());

  ostrel::test::FakeFsCalls calls;
  calls.no_exchange = true;
  const std::string root = fx.root.string();
  const std::string trash = (fx.dir.path() / "corbeille").string();
  // The slash is part of the prefix, so that /tmp/Sync2/a does not count as being under /tmp/Sync.
  const auto under = [](const std::string& path, const std::string& dir) { return path.rfind(dir + "/", 0) == 0; };
  // A non-zero result makes the rename fail with that errno; 0 lets it through. The copy is
  // matched by its bare name, since that rename is made relative to a directory descriptor; the
  // way back is recognised by its source directory lying in the trash, and the state file by its
  // full target path.
  calls.on_rename = [&](int from_dir, const char* from, int, const char* to) {
    if (!c.copy_removed_at_stop && std::string_view(from) == "plan (conflit).txt") return EIO;
    if (c.restore_fails && under(ostrel::test::fd_path(from_dir), trash)) return EIO;
    if (c.state_unsaved && std::string_view(to) == state_path.string()) return EIO;
    return 0;
  };
  // When the rename back from the trash fails, the content is copied instead. This refuses the
  // copy's writes below the root, so the way back ends with ENOSPC while the first failure was
  // EIO, and the reply has to report both.
  calls.on_write = [&](int fd) { return c.restore_fails && under(ostrel::test::fd_path(fd), root) ? ENOSPC : 0; };
  // No error is injected in this case: the copy is really gone by the time it is renamed, hence
  // ENOENT in the expected reply.
  if (c.copy_removed_at_stop) fx.engines.on_stop = [&] { fs::remove(fx.root / copy); };
  // Declared after the hooks, so it is uninstalled before they are destroyed.
  ostrel::ScopedFsCalls installed(calls);
  const int started = fx.engines.started;

  auto r = fx.resolve("mine");
  ASSERT_FALSE(r.ok);
  const std::string text = FolderFixture::text(r);
  EXPECT_EQ(text.rfind(c.reply_start, 0), 0u) << text;
  // A failed resolution must leave the user's copy where it was, unless the test itself removed
  // it.
  EXPECT_EQ(fs::exists(fx.root / copy), !c.copy_removed_at_stop);
  if (!c.copy_removed_at_stop) {
    EXPECT_EQ(read_file(fx.root / copy), "le mien");
  }
  // The hook refers to local variables that are destroyed before the fixture, so it must not be
  // there when the fixture stops its engines.
  fx.engines.on_stop = nullptr;
  const State after = load_state(state_path);
  if (!c.restore_fails) {
    EXPECT_EQ(read_file(fx.root / original), "celui du serveur");
    // Putting the original back must move it out of the trash, not leave a second version there.
    EXPECT_TRUE(fx.trashed().empty());
    EXPECT_EQ(after.files.count(original), 1u);
  } else {
    EXPECT_FALSE(fs::exists(fx.root / original));
    const auto trashed = fx.trashed();
    ASSERT_EQ(trashed, (std::vector<std::pair<std::string, std::string>>{{original, "celui du serveur"}}));
    const fs::path kept = fs::path(trash) / fs::path(fx.trashed_dir()) / original;
    // With the original's name empty, the reply is how the user learns where the content is, so it
    // must give the full path.
    EXPECT_NE(text.find("« " + kept.string() + " »"), std::string::npos) << text;
    // Forgotten unless the state could not be saved; the other files stay known.
    EXPECT_EQ(after.files.count(original), c.state_unsaved ? 1u : 0u);
    EXPECT_EQ(after.conflicts.count(copy), c.state_unsaved ? 1u : 0u);
    EXPECT_EQ(after.files.count("docs/autre.txt"), 1u);
  }
  EXPECT_EQ(fx.engines.stopped, 1);
  EXPECT_TRUE(eventually([&] { return fx.engines.started == started + 1; }));
  // No engine message is sent for a resolution that failed, although the engines were stopped and
  // started again.
  EXPECT_TRUE(fx.message_kinds().empty());
}

// The flags follow the struct's order: copy removed, restore fails, state unsaved. The last two
// cases expect the same start of reply, so the unsaved state shows only in the checks on the state
// file. The case names become part of the test names, which is why they hold only letters.
INSTANTIATE_TEST_SUITE_P(
    ResolveConflict, MineWithoutExchange,
    ::testing::Values(
        MineFailure{"RenameFails", false, false, false,
                    "votre version n'a pas pu remplacer « docs/plan.txt » (Input/output error) : l'original est "
                    "resté à sa place"},
        MineFailure{"CopyRemovedWhileTheEnginesStop", true, false, false,
                    "votre version n'a pas pu remplacer « docs/plan.txt » (No such file or directory) : l'original "
                    "est resté à sa place"},
        MineFailure{"RestoreFailsToo", false, true, false,
                    "votre version n'a pas pu remplacer « docs/plan.txt » (Input/output error), et l'original n'a "
                    "pas pu y être remis (No space left on device) : il est dans « "},
        MineFailure{"RestoreAndStateFail", false, true, true,
                    "votre version n'a pas pu remplacer « docs/plan.txt » (Input/output error), et l'original n'a "
                    "pas pu y être remis (No space left on device) : il est dans « "}),
    [](const auto& info) { return std::string(info.param.name); });

// Where the file system cannot exchange, the pair is made to stand in the
// folder's state before the original's name can be left empty; a state that
// cannot record it moves nothing.
TEST(ResolveConflict, MineWithoutExchangeFirstMakesThePairStand) {
  for (const bool unsaved : {false, true}) {
    SCOPED_TRACE(unsaved);
    ConflictFixture fx;
    const std::string copy = "docs/plan (conflit).txt", original = "docs/plan.txt";
    const fs::path state_path = fx.state_path();
    State state;
    // The saved state knows the original but has no conflict, so a pair found at the move can only
    // have been recorded by the command.
    state.files[original] = Base{};
    ASSERT_TRUE(save_state(state, state_path).ok());
    ostrel::test::FakeFsCalls calls;
    calls.no_exchange = true;
    // Saving ends with a rename onto the state file; failing that rename leaves the earlier state
    // in place.
    calls.on_rename = [&](int, const char*, int, const char* to) {
      return unsaved && std::string_view(to) == state_path.string() ? ENOSPC : 0;
    };
    bool pair_at_move = false;
    calls.before_rename = [&](const char* to) {
      // Each rename to a name ending in plan.txt sets the flag afresh, so it reflects the state on
      // disk at the last such rename.
      if (fs::path(to).filename() == "plan.txt") pair_at_move = load_state(state_path).conflicts.count(copy) == 1;
    };
    ostrel::ScopedFsCalls installed(calls);
    const int started = fx.engines.started;
    auto r = fx.resolve("mine");
    EXPECT_EQ(r.ok, !unsaved) << r.json;
    // Holds in both cases: a command that gives up because the state cannot be saved must still
    // leave the engines running.
    EXPECT_TRUE(eventually([&] { return fx.engines.started == started + 1; }));
    if (unsaved) {
      EXPECT_EQ(FolderFixture::text(r).rfind("votre version n'a pas pu remplacer l'original : l'état du dossier n'a "
                                             "pas pu être mis à jour : ",
                                             0),
                0u)
          << FolderFixture::text(r);
      EXPECT_EQ(read_file(fx.root / copy), "le mien");
      EXPECT_EQ(read_file(fx.root / original), "celui du serveur");
      EXPECT_TRUE(fx.trashed().empty());
    } else {
      EXPECT_TRUE(pair_at_move);
      EXPECT_EQ(read_file(fx.root / original), "le mien");
    }
  }
}

TEST(ResolveConflict, PathsThatAreNotFilesBelowTheRootChangeNothing) {
  ConflictFixture fx;
  fx.scratch.write("Sync/docs/sous/note.txt", "note");
  const std::string copy = "docs/plan (conflit).txt", original = "docs/plan.txt";
  // Besides empty paths and folders, the table has a trailing slash, the same path given twice,
  // and docs/./plan.txt, another spelling of the original: accepting it would make a file replace
  // itself. The last row shows that "both" checks its paths too, though it moves no file.
  const struct {
    std::string copy, original, choice;
  } bad[] = {
      {"", original, "server"},      {".", original, "server"},     {"docs", original, "server"},
      {"docs/", original, "server"}, {"docs/sous", original, "mine"}, {copy, "", "mine"},
      {copy, ".", "mine"},           {copy, "docs/sous", "mine"},   {copy, copy, "mine"},
      {"docs/./plan.txt", original, "mine"}, {"", original, "both"},
  };
  for (const auto& [c, o, choice] : bad) {
    auto r = fx.resolve(choice, c, o);
    ASSERT_FALSE(r.ok) << "«" << c << "» «" << o << "» " << choice;
    EXPECT_EQ(FolderFixture::text(r).rfind("chemin de fichier invalide : ", 0), 0u) << FolderFixture::text(r);
  }
  EXPECT_EQ(read_file(fx.root / copy), "le mien");
  EXPECT_EQ(read_file(fx.root / original), "celui du serveur");
  EXPECT_EQ(read_file(fx.root / "docs/sous/note.txt"), "note");
  EXPECT_TRUE(fx.trashed().empty());
  EXPECT_TRUE(fx.message_kinds().empty());
}

TEST(ResolveConflict, ServerMovesTheCopyToTheProgramsTrash) {
  ConflictFixture fx;
  auto r = fx.resolve("server");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_FALSE(fs::exists(fx.root / "docs/plan (conflit).txt"));
  EXPECT_EQ(read_file(fx.root / "docs/plan.txt"), "celui du serveur");
  std::vector<fs::path> trashed;
  for (const auto& e : fs::recursive_directory_iterator(fx.dir.path() / "corbeille"))
    if (e.is_regular_file()) trashed.push_back(fs::relative(e.path(), fx.dir.path() / "corbeille"));
  ASSERT_EQ(trashed.size(), 1u);
  EXPECT_EQ(trashed[0].begin()->string().rfind("conflits-", 0), 0u);
  EXPECT_EQ(trashed[0].lexically_relative(*trashed[0].begin()), fs::path("docs/plan (conflit).txt"));
  // The same message as after "mine": files changed, so the engine is asked to sync.
  EXPECT_TRUE(eventually([&] { return fx.message_kinds() == std::vector<std::size_t>{0}; }));
}

TEST(ResolveConflict, BothTouchesNoFileAndTellsTheEngine) {
  ConflictFixture fx;
  auto r = fx.resolve("both");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_TRUE(fs::exists(fx.root / "docs/plan (conflit).txt"));
  EXPECT_EQ(read_file(fx.root / "docs/plan.txt"), "celui du serveur");
  EXPECT_TRUE(eventually([&] { return fx.message_kinds() == std::vector<std::size_t>{1}; }));  // ConflictResolved
}

TEST(ResolveConflict, UnknownChoiceAndPathsLeavingTheFolderAreRefused) {
  ConflictFixture fx;
  // The paths are valid here, so the choice alone causes the refusal. "Mine" shows that the
  // comparison is case-sensitive.
  for (const char* choice : {"Mine", "", "tout"}) {
    auto r = fx.resolve(choice);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(FolderFixture::text(r), "choix inconnu") << choice;
  }
  fx.scratch.write("dehors.txt", "à garder");
  // The link lies inside the synced folder but leads out of it, so lien/dehors.txt looks like a
  // path below the root and only resolving the link shows otherwise.
  fs::create_directory_symlink(fx.scratch.path(), fx.root / "lien");
  // Drive letters and backslashes are refused on Linux too, where they would otherwise be legal
  // characters in a file name.
  const std::pair<std::string, std::string> bad[] = {
      {"../dehors.txt", "docs/plan.txt"}, {"docs/plan (conflit).txt", "../dehors.txt"},
      {"/etc/passwd", "docs/plan.txt"},   {"C:\\x.txt", "docs/plan.txt"},
      {"docs\\..\\..\\dehors.txt", "docs/plan.txt"}, {"docs/plan (conflit).txt", "lien/dehors.txt"}};
  for (const auto& [copy, original] : bad) {
    auto r = fx.resolve("mine", copy, original);
    EXPECT_FALSE(r.ok) << copy << " " << original;
  }
  EXPECT_EQ(read_file(fx.scratch.path() / "dehors.txt"), "à garder");
  EXPECT_EQ(read_file(fx.root / "docs/plan (conflit).txt"), "le mien");
  EXPECT_TRUE(fx.message_kinds().empty());
}

TEST(CompareConflict, OpensBothAndShowsProgramsInsteadOfRunningThem) {
  ConflictFixture fx;
  // The suffix after .sh hides the usual extension, so this file is recognised by its first line,
  // and the launcher by its extension.
  fx.scratch.write("Sync/run.sh (conflit)", "#!/bin/sh\necho\n");
  fx.scratch.write("Sync/lanceur.desktop", "[Desktop Entry]\n");
  auto r = fx.call("compare_conflict", {{"copy", "docs/plan (conflit).txt"}, {"original", "docs/plan.txt"}});
  ASSERT_TRUE(r.ok) << r.json;
  r = fx.call("compare_conflict", {{"copy", "run.sh (conflit)"}, {"original", "lanceur.desktop"}});
  ASSERT_TRUE(r.ok) << r.json;
  r = fx.call("compare_conflict", {{"copy", "../x"}, {"original", "docs/plan.txt"}});
  EXPECT_FALSE(r.ok);
  // The cast to a reference throws if the application was not given the in-memory opener.
  auto& opener = dynamic_cast<shell::MemoryOpener&>(fx.app->opener());
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& a : opener.actions()) got.emplace_back(a.kind, a.target);
  // Copy first, then original. The refused call with ../x adds no entry, not even for its valid
  // original.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"path", (fx.root / "docs/plan (conflit).txt").string()},
                     {"path", (fx.root / "docs/plan.txt").string()},
                     {"reveal", (fx.root / "run.sh (conflit)").string()},
                     {"reveal", (fx.root / "lanceur.desktop").string()}}));
}

TEST(CompareConflict, ProgramsAreRecognised) {
  Scratch s;
  s.write("a.txt", "texte");
  // A harmless extension does not outweigh a script's first line. The next two cover an extension
  // in mixed case and an execute bit on an ordinary document.
  s.write("b.TXT", "#!/usr/bin/env python3\n");
  s.write("c.Desktop", "x");
  s.write("d.pdf", "%PDF");
  fs::permissions(s.path() / "d.pdf", fs::perms::owner_exec, fs::perm_options::add);
  EXPECT_FALSE(opens_as_program(s.path() / "a.txt"));
  EXPECT_TRUE(opens_as_program(s.path() / "b.TXT"));
  EXPECT_TRUE(opens_as_program(s.path() / "c.Desktop"));
  EXPECT_TRUE(opens_as_program(s.path() / "d.pdf"));
}

}  // namespace
}  // namespace folders_test
