/*
 * Pins which names and paths are kept out of a synced tree, and how remote paths are cleaned and
 * joined. Hand-written tables fix the plain rules first. Then glob_match is compared with
 * reference_match, a slow matcher written below, and ExclusionMatcher with is_excluded and
 * glob_match, so the tables must hold before the comparisons mean much. The random texts come from
 * seeded generators, so a failing pair comes up again on the next run with the same standard
 * library.
 */
#include "engine/exclusions.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "text/unicode.hpp"

namespace ostrel {
namespace {

// Comparison is by exact case: "Thumbs.db" is ignored and "thumbs.db" is not. The rows cover whole
// names, beginnings such as "~$" and endings such as ".tmp", where the beginning or ending alone
// already counts.
TEST(BuiltinIgnored, Table) {
  struct Case {
    std::string name;
    bool ignored;
  };
  const std::vector<Case> cases = {
      {std::string("Icon\r", 5), true},
      {"Icon", false},
      {".DS_Store", true},
      {"Thumbs.db", true},
      {"thumbs.db", false},
      {".localized", true},
      {"desktop.ini", true},
      {"Desktop.ini", false},
      {"~$rapport.docx", true},
      {"~$", true},
      {"~rapport", false},
      {".~lock.doc#", true},
      {".~lock.", true},
      {".photo.jpg.ostrel-part", true},
      {".ostrel-part", true},
      {"a.ostrel-part.txt", false},
      {"brouillon.tmp", true},
      {".tmp", true},
      {"brouillon.TMP", false},
      {"tmp", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_builtin_ignored(c.name), c.ignored) << c.name;
}

TEST(GlobMatch, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  // A pattern must cover the whole name, and `*` may have to give up an early fit: for "a*b*c" on
  // "abcabc", stopping at the first "c" leaves "abc" over, so the second `*` has to grow to "cab"
  // before the last "c" matches.
  const std::vector<Case> cases = {
      {"*.tmp", "a.tmp", true},
      {"*.tmp", "a.TMP", false},
      {"*.tmp", ".tmp", true},
      {"*.tmp", "a.tmpx", false},
      {"node_modules", "node_modules", true},
      {"node_modules", "node_modules2", false},
      {"*", "", true},
      {"**", "", true},
      {"", "", true},
      {"", "a", false},
      {"?", "", false},
      {"?", "a", true},
      {"?", "é", true},   // one character, two bytes
      {"?", "日", true},  // three bytes
      {"?", "ab", false},
      {"??", "é", false},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "abcabc", true},
      {"a*b*c", "acb", false},
      {"*a", "aaaa", true},
      {"a*", "a", true},
      {"*x*", "abc", false},
      {"é*", "été", true},
      {"?t?", "été", true},
      {".git/config", ".git/config", true},  // `/` is an ordinary character here
      {"[ab]", "a", false},                   // no character classes
      {"[ab]", "[ab]", true},
      {"\\*", "\\abc", true},  // no escapes: `\` is literal
      // `*` matches any run, one holding `*` included.
      {"*", "*a", true},
      {"*", "*", true},
      {"*.swp", "*x.swp", true},
      {"*cache*", "*mycache", true},
      {"*b", "*ab", true},
      {"a*", "a*b", true},
      {"*?", "*", true},
      {"?*", "*x", true},
      {"*a", "*", false},
      {"a*", "*a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
}

// The rule in its plainest form, over characters: `*` any run, `?` one
// character, anything else itself; table[i][j]: the first i characters of the
// pattern match the first j of the name.
bool reference_match(std::string_view pattern_text, std::string_view name_text) {
  // Decoded first so that one table column is one character; over bytes, `?` would take only half
  // of "é".
  const std::u32string pattern = to_code_points(pattern_text);
  const std::u32string name = to_code_points(name_text);
  // One extra row and column stand for the empty pattern and the empty name. The rest of row 0
  // stays false, since an empty pattern matches nothing but an empty name.
  std::vector<std::vector<bool>> table(pattern.size() + 1, std::vector<bool>(name.size() + 1, false));
  table[0][0] = true;
  // Rows go up in i and cells up in j, because a cell reads the row above and, for `*`, the cell
  // to its left.
  for (std::size_t i = 1; i <= pattern.size(); ++i) {
    for (std::size_t j = 0; j <= name.size(); ++j) {
      const char32_t c = pattern[i - 1];
      if (c == U'*') {
        // Either `*` takes nothing (the cell above) or it takes one more character (the cell to
        // the left). For "a*" on "ab", table[1][1] is true, so table[2][1] is true from above and
        // table[2][2] from the left. At j = 0 only the cell above counts, which is how "**"
        // matches "".
        table[i][j] = table[i - 1][j] || (j > 0 && table[i][j - 1]);
      } else if (j > 0 && (c == U'?' || c == name[j - 1])) {
        // Both texts give up one character. With j = 0 there is none to give, so the cell keeps
        // its false.
        table[i][j] = table[i - 1][j - 1];
      }
    }
  }
  return table[pattern.size()][name.size()];
}

// A seeded random text of up to max_length pieces, each taken from pieces.
std::string random_text(std::mt19937& rng, const std::vector<std::string>& pieces, int max_length) {
  // The length is drawn in pieces, not bytes, and may be 0, so empty patterns and names turn up
  // too.
  std::string out;
  const int length = std::uniform_int_distribution<int>(0, max_length)(rng);
  // pieces must not be empty: size() - 1 would wrap around to the largest std::size_t.
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  for (int i = 0; i < length; ++i) out += pieces[pick(rng)];
  return out;
}

// "\xff" can never occur in valid UTF-8, so the decoding of bad bytes is exercised along with the
// wildcards.
const std::vector<std::string> kPatternPieces = {"a", "b", "*", "?", "é", "\xff", "."};
// Names also get "/", which splits a path into segments for the matcher test below, and "\xc3",
// the first byte of a two-byte character without its second.
const std::vector<std::string> kNamePieces = {"a", "b", "*", "?", "é", "\xff", ".", "/", "\xc3"};

TEST(GlobMatch, AgreesWithThePlainRuleOnRandomTexts) {
  std::mt19937 rng(4401);
  for (int i = 0; i < 20000; ++i) {
    const std::string pattern = random_text(rng, kPatternPieces, 6);
    const std::string name = random_text(rng, kNamePieces, 8);
    // Stops at the first mismatch; PrintToString escapes the odd bytes so that the failing pair
    // can be read and copied into a table.
    ASSERT_EQ(glob_match(pattern, name), reference_match(pattern, name))
        << ::testing::PrintToString(pattern) << " ~ " << ::testing::PrintToString(name);
  }
}

// The order shows in "/ a /": its ends are slashes, so no blank is trimmed, and taking the slashes
// off leaves " a " with its blanks. Blanks include U+00A0 and U+3000. Texts that end up empty are
// dropped, while duplicates, inner slashes and the input order stay.
TEST(CollectPatterns, TrimsBlanksThenSlashes) {
  const std::vector<std::string> in = {"  /node_modules/ ", "   ", "///", "\t*.tmp\n", "a b", "\u00a0x\u3000",
                                       "/ a /", "", "dup", "dup", "a/b"};
  const std::vector<std::string> want = {"node_modules", "*.tmp", "a b", "x", " a ", "dup", "dup", "a/b"};
  EXPECT_EQ(collect_patterns(in), want);
}

// A prefix counts only up to a segment boundary, so "docs" covers "docs/x/y" but not "docs-old",
// and "a/b" does not cover its parent "a".
TEST(IsUnderAny, Table) {
  const std::vector<std::string> prefixes = {"docs", "a/b"};
  EXPECT_TRUE(is_under_any(prefixes, "docs"));
  EXPECT_TRUE(is_under_any(prefixes, "docs/x/y"));
  EXPECT_FALSE(is_under_any(prefixes, "docs-old"));
  EXPECT_FALSE(is_under_any(prefixes, "doc"));
  EXPECT_TRUE(is_under_any(prefixes, "a/b/c"));
  EXPECT_FALSE(is_under_any(prefixes, "a"));
  EXPECT_FALSE(is_under_any({}, "docs"));
}

TEST(IsExcluded, Table) {
  // The defaults include ".git" and "node_modules"; only the ones used here matter.
  ExclusionRules rules;
  // These are held against single segments at any depth, so an excluded folder takes everything
  // below it along; unsynced entries are paths from the root instead.
  rules.excludes = {"node_modules", ".git", "*.tmp", "*.bak"};
  rules.unsynced = {"Photos/2019"};
  struct Case {
    const char* path;
    bool excluded;
  };
  const std::vector<Case> cases = {
      {"node_modules", true},
      {"web/node_modules", true},
      {"web/node_modules/x/index.js", true},
      {"web/node_modules.txt", false},
      {".git", true},
      {"src/.git/config", true},
      {"src/git/config", false},
      {"a/Thumbs.db", true},
      {"a/.x.ostrel-part", true},
      {"Photos/2019", true},
      {"Photos/2019/a.jpg", true},
      {"Photos/2019b/a.jpg", false},
      {"Photos", false},
      {"a//b", false},  // the empty segment only meets a pattern of `*`
      {"notes.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_excluded(rules, c.path), c.excluded) << c.path;

  ExclusionRules star;
  star.excludes = {"*"};
  EXPECT_TRUE(is_excluded(star, "anything/at/all"));
  ExclusionRules question;
  question.excludes = {"?"};
  EXPECT_TRUE(is_excluded(question, "dir/é"));
  EXPECT_FALSE(is_excluded(question, "dir/ab"));
  EXPECT_TRUE(is_excluded(question, "x/long"));  // the segment "x" has one character
  ExclusionRules with_slash;
  // The path is split into ".git" and "config" before matching, so a pattern holding `/` meets
  // neither of them.
  with_slash.excludes = {".git/config"};
  EXPECT_FALSE(is_excluded(with_slash, ".git/config"));
  ExclusionRules stars;
  stars.excludes = {"**"};
  EXPECT_TRUE(is_excluded(stars, "a//b"));
  ExclusionRules reserved;
  // Reserved paths end at a segment boundary as unsynced ones do, hence "ostrel2" stays in.
  reserved.reserved = {".config/ostrel"};
  EXPECT_TRUE(is_excluded(reserved, ".config/ostrel/client.json"));
  EXPECT_FALSE(is_excluded(reserved, ".config/ostrel2"));
}

// The prepared matcher takes shortcuts by pattern shape; it must answer as the
// plain rules do for every pattern and path, odd texts included.
TEST(ExclusionMatcher, AnswersAsThePlainRules) {
  // Mixes plain names, `*` at either end, in the middle or at both ends, `?` in several places,
  // and texts that decode to U+FFFD.
  const std::vector<std::string> patterns = {
      "node_modules", "*.tmp", "build*", "?", "a*b", "*", "**", "é*", "*é", "caf?", "\xef\xbf\xbd",
      "*\xef\xbf\xbd", "\xff*", "", ".git", "?a", "?abc", "?é", "??", "a?", "ab?", "?*", "*?", "*.swp",
      "*cache*"};
  // "\xe9t\xe9" is no valid UTF-8, unlike "\xc3\xa9", which is "é" spelled in bytes. The last
  // three hold a real `*` in the name.
  const std::vector<std::string> paths = {
      "node_modules", "web/node_modules/x", "node_modules.txt", "a.tmp", "x/.tmp", "tmp", "buildx", "x/build",
      "rebuild", "é", "ab", "a/b", "aXb", "a//b", "éte", "dé", "café", "cafe/x", "\xff", "x/\xff.tmp",
      "\xc3", "\xc3\xa9", "\xe9t\xe9", "Thumbs.db", "d/.~lock.x#", "Photos/2019/a", ".git/config", "", "/",
      "banana", "a", "ba", "abc", "xabc", "xyzabc", "aé", "éé", "ab", "abx", "*x.swp", "x/*mycache", "*a"};
  std::vector<ExclusionRules> rule_sets;
  // One rule set for each pattern, so that no other pattern can hide a wrong answer; in the joint
  // set below, `*` alone already matches any name.
  for (const auto& p : patterns) {
    ExclusionRules r;
    r.excludes = {p};
    rule_sets.push_back(r);
  }
  ExclusionRules all;
  all.excludes = patterns;
  all.unsynced = {"Photos/2019"};
  all.reserved = {".config/ostrel"};
  rule_sets.push_back(all);
  for (const auto& rules : rule_sets) {
    const ExclusionMatcher m(rules);
    for (const auto& path : paths) {
      SCOPED_TRACE(::testing::PrintToString(rules.excludes) + " / " + ::testing::PrintToString(path));
      EXPECT_EQ(m.path_excluded(path), is_excluded(rules, path));
      // name_excluded takes the whole text as one name, without splitting it. With "a*b", the text
      // "a/b" is excluded as a name, since `/` is ordinary to the glob, but not as a path, whose
      // segments are "a" and "b".
      bool by_glob = is_builtin_ignored(path);
      for (const auto& p : rules.excludes) by_glob = by_glob || glob_match(p, path);
      EXPECT_EQ(m.name_excluded(path), by_glob);
    }
  }
  // The case the shortcuts alone would get wrong: a byte that is not UTF-8
  // reads as U+FFFD, which a literal pattern of U+FFFD then matches.
  ExclusionRules replacement;
  replacement.excludes = {"\xef\xbf\xbd"};
  EXPECT_TRUE(ExclusionMatcher(replacement).path_excluded("dir/\xff"));
}

// The same over seeded random patterns (one to three at a time) and paths.
TEST(ExclusionMatcher, AnswersAsThePlainRulesOnRandomTexts) {
  std::mt19937 rng(4407);
  for (int i = 0; i < 4000; ++i) {
    ExclusionRules rules;
    const int count = std::uniform_int_distribution<int>(1, 3)(rng);
    // Pushed without going through collect_patterns, so empty and repeated patterns reach the
    // matcher as well.
    for (int k = 0; k < count; ++k) rules.excludes.push_back(random_text(rng, kPatternPieces, 5));
    const ExclusionMatcher m(rules);
    for (int j = 0; j < 8; ++j) {
      const std::string path = random_text(rng, kNamePieces, 8);
      ASSERT_EQ(m.path_excluded(path), is_excluded(rules, path))
          << ::testing::PrintToString(rules.excludes) << " / " << ::testing::PrintToString(path);
    }
  }
}

// The last argument is the depth in the walk, 0 being its start. "Photos" has to stay although
// "Photos/2019" is left out, or the walk would never reach "Photos/2020".
TEST(WalkFilter, KeepsExactlyWhatIsExcludedKeepsOut) {
  ExclusionRules rules;
  rules.excludes = {"node_modules"};
  rules.unsynced = {"Photos/2019"};
  const std::filesystem::path root = "/data/sync";
  EXPECT_TRUE(walk_filter(rules, root, root, 0));
  EXPECT_FALSE(walk_filter(rules, root, root / "web" / "node_modules", 2));
  EXPECT_FALSE(walk_filter(rules, root, root / "deep" / "Thumbs.db", 2));
  EXPECT_FALSE(walk_filter(rules, root, root / "Photos" / "2019", 2));
  EXPECT_TRUE(walk_filter(rules, root, root / "Photos" / "2020", 2));
  EXPECT_TRUE(walk_filter(rules, root, root / "Photos", 1));
  EXPECT_TRUE(walk_filter(rules, root, "/elsewhere/Photos/2019", 2));  // not under the root
  // The start of a walk always stays, even with an excluded name.
  EXPECT_TRUE(walk_filter(rules, root / "node_modules", root / "node_modules", 0));
}

TEST(NormalizeRemote, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // std::nullopt means refused, while "" is a valid result. "./a//./b\c/" first reads as
  // "./a//./b/c/"; dropping the empty and "." segments leaves "a/b/c". A ".." segment is refused
  // rather than resolved, but "..b" is an ordinary name. The text with a NUL needs its length
  // given, or it would end at "a/b".
  const std::vector<Case> cases = {
      {"/Documents/Travail/", "Documents/Travail"},
      {"Documents\\Travail", "Documents/Travail"},
      {"./a//./b\\c/", "a/b/c"},
      {"", ""},
      {"///\\\\", ""},
      {"a/../b", std::nullopt},
      {"..", std::nullopt},
      {"a/..b/c", "a/..b/c"},
      {std::string("a/b\0c", 5), std::nullopt},
      {std::string(255, 'x'), std::string(255, 'x')},
      {std::string(256, 'x'), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_remote(c.in), c.out) << c.in;
  // A segment is measured in bytes: 128 two-byte letters make 256 bytes.
  std::string wide;
  for (int i = 0; i < 128; ++i) wide += "é";
  EXPECT_EQ(normalize_remote(wide), std::nullopt);
  // Dropping two bytes removes one whole "é" and leaves 254 bytes, within the limit of 255.
  EXPECT_EQ(normalize_remote(wide.substr(2)), wide.substr(2));
}

// The slash is added only between two non-empty parts, so an empty side leaves no stray slash at
// either end.
TEST(JoinRemote, Table) {
  EXPECT_EQ(join_remote("", "a/b"), "a/b");
  EXPECT_EQ(join_remote("a", ""), "a");
  EXPECT_EQ(join_remote("", ""), "");
  EXPECT_EQ(join_remote("Docs", "x/y"), "Docs/x/y");
}

}  // namespace
}  // namespace ostrel
