/*
 * Checks the sync engine's decisions without files or a server, mostly by tables of inputs and
 * expected results. Rows for decide() pass through expect_rows, which builds a FileVersions from
 * each and compares the chosen action. Other tables cover conflict copy names, the guard's
 * thresholds and the sorting of listed paths. CheckpointCounter and RetryMemory keep state between
 * calls, so their steps depend on the ones before and can't be reordered.
 */
#include "engine/decisions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <span>
#include <string>

namespace ostrel {
namespace {

// An absent version, as opposed to a present one with an empty hash.
const std::optional<std::string> none;
// The rows depend on which of these are equal, not on their text.
const std::string A = "aaaa", B = "bbbb", C = "cccc";

// The number opening a row's name is that of the rule it exercises; a prime marks the same rule
// when the absence is kept from the server.
struct Row {
  const char* name;
  std::optional<std::string> L, R, base;
  bool remote_entry, ro, ro_restore, hold;
  FileAction want;
};

void expect_rows(std::span<const Row> rows, bool absence_kept) {
  for (const Row& r : rows) {
    // Filled by position, so the order here has to follow the members of FileVersions; the
    // neighbouring bools would swap without a compile error.
    FileVersions v{r.L, r.R, r.base, r.remote_entry, r.ro, r.ro_restore, r.hold};
    // Set apart from the row because it holds for a whole table, which lets both tables share one
    // Row type.
    v.absence_kept = absence_kept;
    // Comparing the names makes a failure print the action as a word instead of a number.
    EXPECT_EQ(to_string(decide(v)), std::string(to_string(r.want))) << r.name;
  }
}

TEST(Decide, EveryRowOfTheTable) {
  // Several rows differ in one flag only, which shows the precedence of the rules. With none, A, A
  // the result is delete_remote, but held once hold is set, and restore once ro_restore is set,
  // even with hold. With B, A, A it is upload, or refuse under ro_restore.
  const Row rows[] = {
      {"1 local unchanged, server changed", A, B, A, true, false, false, false, FileAction::download},
      {"1 new server file", none, B, none, true, false, false, false, FileAction::download},
      {"2 local unchanged, server gone", A, none, A, false, false, false, false, FileAction::delete_local},
      {"2 server lists it without hash", A, none, A, true, false, false, false, FileAction::delete_local},
      {"3 deleted here, changed there", none, B, A, true, false, false, false, FileAction::restore},
      {"4 deleted under a read-only share", none, A, A, true, true, true, false, FileAction::restore},
      {"4 before 5: read-only restore wins over hold", none, A, A, true, true, true, true, FileAction::restore},
      {"5 held back", none, A, A, true, false, false, true, FileAction::held},
      {"5 a read-only share root itself is held", none, A, A, true, true, false, true, FileAction::held},
      {"6 deleted here", none, A, A, true, false, false, false, FileAction::delete_remote},
      {"6 a read-only share root itself", none, A, A, true, true, false, false, FileAction::delete_remote},
      {"7 edit under a read-only share", B, A, A, true, true, true, false, FileAction::refuse},
      {"7 new file under a read-only share", B, none, none, false, true, true, false, FileAction::refuse},
      {"8 edited here", B, A, A, true, false, false, false, FileAction::upload},
      {"8 new here", B, none, none, false, false, false, false, FileAction::upload},
      {"8 server gone, edited here", B, none, A, false, false, false, false, FileAction::upload},
      {"9 both edited", B, C, A, true, false, false, false, FileAction::conflict},
      {"9 both new, different", B, C, none, true, false, false, false, FileAction::conflict},
  };
  expect_rows(rows, false);
}

// Where the local file's absence is kept from the server (a state an earlier
// pairing left, the original of a conflict pair not answered), a file gone
// here is one the server has only, whatever the server did and whatever the
// guard says; a file that is here is decided as any other.
TEST(Decide, AnAbsenceKeptFromTheServerTakesTheServersFile) {
  // The same none, A, A that gave delete_remote, held or restore above now gives server_only in
  // each case. A base is needed for that: none, B, none is still a plain download.
  const Row rows[] = {
      {"6' deleted here, server unchanged", none, A, A, true, false, false, false, FileAction::server_only},
      {"3' deleted here, changed there", none, B, A, true, false, false, false, FileAction::server_only},
      {"5' deleted here, the guard holds", none, A, A, true, false, false, true, FileAction::server_only},
      {"6' a read-only share root itself", none, A, A, true, true, false, false, FileAction::server_only},
      {"4' deleted under a read-only share", none, A, A, true, true, true, false, FileAction::server_only},
      {"1 new server file", none, B, none, true, false, false, false, FileAction::download},
      {"1 local unchanged, server changed", A, B, A, true, false, false, false, FileAction::download},
      {"2 local unchanged, server gone", A, none, A, false, false, false, false, FileAction::delete_local},
      {"8 edited here", B, A, A, true, false, false, false, FileAction::upload},
      {"8 server gone, edited here", B, none, A, false, false, false, false, FileAction::upload},
      {"9 both edited", B, C, A, true, false, false, false, FileAction::conflict},
  };
  expect_rows(rows, true);
}

TEST(ConflictCopy, NameWithEnDashes) {
  // The label goes before the last dot of the file name, so "rapport.final.docx" keeps ".docx". A
  // leading dot starts no extension: ".profile" gets the label at its end.
  struct {
    const char* rel;
    const char* want;
  } rows[] = {
      {"Docs/rapport.final.docx", "Docs/rapport.final (conflit – PC-Bureau – 2024-05-03 14h07).docx"},
      {".profile", ".profile (conflit – PC-Bureau – 2024-05-03 14h07)"},
      {"Makefile", "Makefile (conflit – PC-Bureau – 2024-05-03 14h07)"},
      {"a/b/c.txt", "a/b/c (conflit – PC-Bureau – 2024-05-03 14h07).txt"},
  };
  for (const auto& r : rows) EXPECT_EQ(conflict_copy_path(r.rel, "PC-Bureau", "2024-05-03 14h07"), r.want);
  // The dashes are U+2013 with one space each side.
  EXPECT_NE(conflict_copy_path("x", "d", "t").find(" \xE2\x80\x93 d \xE2\x80\x93 t)"), std::string::npos);
  // A copy number follows the label and still precedes the extension.
  EXPECT_EQ(conflict_copy_path("a/c.txt", "PC", "D", 3), "a/c (conflit – PC – D) (3).txt");
}

TEST(ConflictCopy, DeviceNameCannotMakeAPath) {
  EXPECT_EQ(sanitize_device_name("PC-Bureau"), "PC-Bureau");
  // The result is what remains when slashes turn into dashes ("..-..-etc") and each double dot
  // shrinks to one.
  EXPECT_EQ(sanitize_device_name("../../etc"), ".-.-etc");
  // The length of 7 is given explicitly; without it the string would end at the NUL and test only
  // "a".
  EXPECT_EQ(sanitize_device_name(std::string("a\0b/c\\d", 7)), "a-b-c-d");
  EXPECT_EQ(sanitize_device_name(""), "poste");
  // Nothing usable is left of this name, so it gets the same fallback as an empty one.
  EXPECT_EQ(sanitize_device_name(".."), "poste");
  // "f.txt" has neither a slash nor a double dot, so either one in the result could only have come
  // from the device name.
  const std::string copy = conflict_copy_path("f.txt", "../x/..", "D");
  EXPECT_EQ(copy.find('/'), std::string::npos);
  EXPECT_EQ(copy.find(".."), std::string::npos);
}

TEST(ConflictCopy, LongNamesStillFitOneSegment) {
  // With "é" taking two bytes and ".txt" four, the name is 256 bytes before the label is added.
  // The stem has to give way, while label and extension survive whole.
  const std::string stem(250, 'e');
  const std::string copy = conflict_copy_path("d/" + stem + "é.txt", "PC", "2024-05-03 14h07");
  // Drops "d/", since the limit of 255 bytes applies to the name alone.
  const std::string name = copy.substr(2);
  EXPECT_LE(name.size(), 255u);
  EXPECT_TRUE(name.ends_with("(conflit – PC – 2024-05-03 14h07).txt"));
}

TEST(Guard, Thresholds) {
  // Two conditions must meet: a first count of at least 20, and at least half of the second. So 19
  // of 19 passes, 20 of 40 is held, and 20 of 41 falls just short of half. A true third argument
  // lifts the hold even at 500 of 500.
  EXPECT_FALSE(guard_holds(19, 19, false));
  EXPECT_TRUE(guard_holds(20, 40, false));
  EXPECT_FALSE(guard_holds(20, 41, false));
  EXPECT_TRUE(guard_holds(20, 20, false));
  EXPECT_FALSE(guard_holds(500, 500, true));
}

TEST(Checkpoints, EachPositionSavesOnce) {
  // A minute between calls: the interval never holds a save back here.
  CheckpointCounter c;
  CheckpointCounter::Time t{};
  // Moves the clock on before asking, so repeated calls with the same count still differ in time.
  const auto at = [&](std::uint64_t ops) {
    t += std::chrono::minutes(1);
    return c.due(ops, t);
  };
  // The positions are 19, 39, 59 and so on, twenty apart, so counts 0 to 18 reach none.
  for (std::uint64_t ops = 0; ops < 19; ++ops) EXPECT_FALSE(at(ops)) << ops;
  EXPECT_TRUE(at(19));
  EXPECT_FALSE(at(19));  // an unchanged path after the 19th operation saves nothing
  EXPECT_FALSE(at(20));
  EXPECT_FALSE(at(38));
  EXPECT_TRUE(at(40));  // a conflict (2) jumped from 38 over 39
  EXPECT_FALSE(at(40));
  // The save at 40 stood for position 39 and doesn't shift the later ones: the next is 59, not 60.
  EXPECT_TRUE(at(59));
}

TEST(Checkpoints, APositionWithinASecondOfThePreviousSaveIsPassedOver) {
  using std::chrono::milliseconds;
  struct Step {
    std::uint64_t ops;
    int ms;  // time since the start of the pass
    bool due;
  };
  // The second is measured from the last save, not from the last call: 79 saves at 1010 ms, 1000
  // ms after the save at 10, although a call was turned down 1 ms earlier. Likewise 119 at 5999 ms
  // comes 999 ms after the save at 5000.
  const Step steps[] = {
      {19, 10, true},     // the first checkpoint of a pass always saves
      {39, 500, false},   // 490 ms after it: passed over
      {59, 1009, false},  // 999 ms after it
      {79, 1010, true},   // exactly one second after it
      {85, 3000, false},  // time enough, but 85 is no new position
      {99, 5000, true},
      {100, 5500, false},  // 99 was already reached
      {119, 5999, false},
      {140, 6000, true},  // a conflict jumped over 139; a second has passed
  };
  // One counter serves the whole table, so each expected value depends on the rows above it.
  CheckpointCounter c;
  const CheckpointCounter::Time start{};
  for (const Step& s : steps) EXPECT_EQ(c.due(s.ops, start + milliseconds(s.ms)), s.due) << s.ops << " at " << s.ms;
}

TEST(ListedPath, HostileFormsAreRefused) {
  using K = ListedPath::Kind;
  struct {
    std::string path;
    std::string prefix;
    K kind;
    std::string rel;
  } rows[] = {
      {"Docs/a.txt", "Docs/", K::ok, "a.txt"},
      {"a/b", "", K::ok, "a/b"},
      {"Docs", "Docs/", K::outside, ""},
      {"Docsx/a", "Docs/", K::outside, ""},
      {"Other/a", "Docs/", K::outside, ""},
      {"", "", K::outside, ""},
      {"Docs/../etc/passwd", "Docs/", K::hostile, ""},
      {"../x", "", K::hostile, ""},
      {"Docs/./a", "Docs/", K::hostile, ""},
      {"Docs//a", "Docs/", K::hostile, ""},
      {"/Docs/a", "Docs/", K::hostile, ""},
      {"Docs/a/", "Docs/", K::hostile, ""},
      {"Docs\\..\\a", "Docs/", K::hostile, ""},
      {"Docs/a\\b", "Docs/", K::hostile, ""},
      {std::string("Docs/a\0b", 8), "Docs/", K::hostile, ""},
      {"Docs/" + std::string(256, 'x'), "Docs/", K::hostile, ""},
      {"..", "", K::hostile, ""},
  };
  for (const auto& r : rows) {
    const ListedPath lp = listed_relative(r.path, r.prefix);
    EXPECT_EQ(static_cast<int>(lp.kind), static_cast<int>(r.kind)) << r.path;
    // Only an accepted path has its relative part compared; the empty strings in the other rows
    // are not checked.
    if (r.kind == K::ok) {
      EXPECT_EQ(lp.rel, r.rel);
    }
  }
}

TEST(RetryMemory, GivesUpAfterThreeFailuresOfTheSameKey) {
  RetryMemory m;
  // Failures are counted per path and key together: two leave the key open, the third exhausts it.
  m.failed("a", "v1");
  m.failed("a", "v1");
  EXPECT_FALSE(m.exhausted("a", "v1"));
  m.failed("a", "v1");
  EXPECT_TRUE(m.exhausted("a", "v1"));
  EXPECT_FALSE(m.exhausted("a", "v2"));  // a new listing starts again
  // A failure under a new key replaces what was remembered for the path, so "v1" is open again
  // below despite its three failures.
  m.failed("a", "v2");
  EXPECT_FALSE(m.exhausted("a", "v1"));
  m.succeeded("a");
  EXPECT_FALSE(m.exhausted("a", "v2"));
}

}  // namespace
}  // namespace ostrel
