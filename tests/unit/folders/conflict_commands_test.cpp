// Conflict resolution and comparison, with fake engines.
#include "folder_fixture.hpp"

#include "src/folders/conflict_commands.hpp"

namespace folders_test {
namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct ConflictFixture : FolderFixture {
  fs::path root = scratch.dir("Sync");
  explicit ConflictFixture(const Clock* clock = nullptr) : FolderFixture(clock) {
    save(config_with({folder(root, "f1")}));
    runtime.block_on(start_engines(desktop));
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
    if (!fs::exists(trash)) return out;
    for (const auto& e : fs::recursive_directory_iterator(trash)) {
      if (!e.is_regular_file()) continue;
      const fs::path rel = fs::relative(e.path(), trash);
      EXPECT_EQ(rel.begin()->string().rfind("conflits-", 0), 0u) << rel;
      out.emplace_back(rel.lexically_relative(*rel.begin()).string(), read_file(e.path()));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::size_t> message_kinds() {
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
  EXPECT_EQ(fx.trashed().size(), 1u);
}

TEST(ResolveConflict, TheSameCopyResolvedTwiceInOneSecondKeepsBothInTheTrash) {
  ManualClock clock;
  ConflictFixture fx(&clock);
  ASSERT_TRUE(fx.resolve("server").ok);
  fx.scratch.write("Sync/docs/plan (conflit).txt", "le mien, encore");
  ASSERT_TRUE(fx.resolve("server").ok);
  fx.scratch.write("Sync/docs/plan (conflit).txt", "et encore");
  ASSERT_TRUE(fx.resolve("server").ok);
  EXPECT_EQ(fx.trashed(), (std::vector<std::pair<std::string, std::string>>{
                              {"docs/plan (conflit) (2).txt", "le mien, encore"},
                              {"docs/plan (conflit) (3).txt", "et encore"},
                              {"docs/plan (conflit).txt", "le mien"}}));
}

TEST(ResolveConflict, PathsThatAreNotFilesBelowTheRootChangeNothing) {
  ConflictFixture fx;
  fx.scratch.write("Sync/docs/sous/note.txt", "note");
  const std::string copy = "docs/plan (conflit).txt", original = "docs/plan.txt";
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
  for (const char* choice : {"Mine", "", "tout"}) {
    auto r = fx.resolve(choice);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(FolderFixture::text(r), "choix inconnu") << choice;
  }
  fx.scratch.write("dehors.txt", "à garder");
  fs::create_directory_symlink(fx.scratch.path(), fx.root / "lien");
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
  fx.scratch.write("Sync/run.sh (conflit)", "#!/bin/sh\necho\n");
  fx.scratch.write("Sync/lanceur.desktop", "[Desktop Entry]\n");
  auto r = fx.call("compare_conflict", {{"copy", "docs/plan (conflit).txt"}, {"original", "docs/plan.txt"}});
  ASSERT_TRUE(r.ok) << r.json;
  r = fx.call("compare_conflict", {{"copy", "run.sh (conflit)"}, {"original", "lanceur.desktop"}});
  ASSERT_TRUE(r.ok) << r.json;
  r = fx.call("compare_conflict", {{"copy", "../x"}, {"original", "docs/plan.txt"}});
  EXPECT_FALSE(r.ok);
  auto& opener = dynamic_cast<shell::MemoryOpener&>(fx.app->opener());
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& a : opener.actions()) got.emplace_back(a.kind, a.target);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"path", (fx.root / "docs/plan (conflit).txt").string()},
                     {"path", (fx.root / "docs/plan.txt").string()},
                     {"reveal", (fx.root / "run.sh (conflit)").string()},
                     {"reveal", (fx.root / "lanceur.desktop").string()}}));
}

TEST(CompareConflict, ProgramsAreRecognised) {
  Scratch s;
  s.write("a.txt", "texte");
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
