/*
 * Checks how failures are booked during a pass and how the issue list is built from them.
 * record_error writes to the pass counters, pass_errors, the recent events and the log;
 * build_issues then fills status.issues from held_back, pass_errors and the state's conflicts, so
 * these must be set before it is called.
 */
#include "engine/issues.hpp"

#include <gtest/gtest.h>

#include "engine/engine.hpp"
#include "support/log.hpp"

namespace ostrel {
namespace {

Engine engine_for_issues() {
  Engine e;
  e.folder_id = "abcdef012345";
  e.local_root = "/home/marie/Ostrel";
  return e;
}

// Two failures of one path stay two entries, while last_error keeps just the later one, with the
// path in front.
TEST(RecordError, BooksEveryFailureSeparately) {
  Engine e = engine_for_issues();
  PassStats stats;
  // Has to exist before the first record_error, or that warning would be missing from its lines.
  log::Capture cap;
  record_error(e, stats, "a/b.txt", "lecture : Permission denied");
  record_error(e, stats, "a/b.txt", "envoi : refusé");
  EXPECT_EQ(stats.failures, 2u);
  EXPECT_EQ(stats.last_error, "a/b.txt : envoi : refusé");
  ASSERT_EQ(e.pass_errors.size(), 2u);
  EXPECT_EQ(e.pass_errors[0], (Issue{"error", "a/b.txt", std::nullopt, "lecture : Permission denied", "abcdef012345"}));
  EXPECT_EQ(e.pass_errors[1].message, "envoi : refusé");
  ASSERT_EQ(e.status.recent.size(), 2u);
  EXPECT_EQ(e.status.recent[0].kind, "error");
  EXPECT_EQ(e.status.recent[0].path, "a/b.txt");
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{
                             "WARN ostrel_client::engine: a/b.txt : lecture : Permission denied",
                             "WARN ostrel_client::engine: a/b.txt : envoi : refusé",
                         }));
}

TEST(BuildIssues, MassDeleteThenItemErrorsThenConflictsInKeyOrder) {
  Engine e = engine_for_issues();
  build_issues(e);
  EXPECT_TRUE(e.status.issues.empty());

  PassStats stats;
  record_error(e, stats, "z.txt", "boom");
  // Three held-back paths give a single issue that carries their count and the local root as its
  // path.
  e.held_back = {"a", "b", "c"};
  // Inserted with "y" before "b", yet expected as "b" then "y": the key, which is the conflict
  // copy's name, sets the order.
  e.state.conflicts["y (conflit).txt"] = "y.txt";
  e.state.conflicts["b (conflit).txt"] = "b.txt";
  build_issues(e);
  const std::vector<Issue> want = {
      {"mass_delete", "/home/marie/Ostrel", std::nullopt,
       "3 fichier(s) ont disparu de ce dossier sur cet ordinateur. Ils sont toujours sur le serveur : rien n'est "
       "supprimé tant que vous n'avez pas choisi.",
       "abcdef012345"},
      {"error", "z.txt", std::nullopt, "boom", "abcdef012345"},
      {"conflict", "b (conflit).txt", std::string("b.txt"), "modifié sur ce poste et sur le serveur", "abcdef012345"},
      {"conflict", "y (conflit).txt", std::string("y.txt"), "modifié sur ce poste et sur le serveur", "abcdef012345"},
  };
  EXPECT_EQ(e.status.issues, want);
}

}  // namespace
}  // namespace ostrel
