// The label wildcard matcher and its compile errors.
#include <gtest/gtest.h>

#include "manifest/pattern.hpp"

using ostrel::manifest::Pattern;
using ostrel::manifest::PatternError;

namespace {
// A pattern that does not compile is reported with `EXPECT_TRUE`, because the fatal `ASSERT`
// macros need a function returning void. The match still runs afterwards.
bool match(const char* pattern, const char* label) {
  Pattern p;
  PatternError e;
  EXPECT_TRUE(Pattern::compile(pattern, p, e)) << pattern << ": " << e.to_string();
  return p.matches(label);
}
}  // namespace

TEST(Pattern, Matching) {
  struct Case { const char* pattern; const char* label; bool ok; } cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"main", "mai", false},
      {"main", "", false},
      {"*", "", true},
      {"*", "anything", true},
      {"web-*", "web-1", true},
      {"web-*", "web-", true},
      {"web-*", "web", false},
      {"*-view", "a-view", true},
      {"m?in", "main", true},
      {"m?in", "min", false},
      {"[mw]ain", "wain", true},
      {"[mw]ain", "pain", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]x", "dx", true},
      {"[!a-c]x", "ax", false},
      {"[]]", "]", true},
      {"[!]]", "a", true},
      {"**", "a/b/c", true},
      {"a/**", "a/b/c", true},
      {"a/**/z", "a/b/c/z", true},
      {"**/z", "z", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY", false},
  };
  for (const auto& c : cases) EXPECT_EQ(match(c.pattern, c.label), c.ok) << c.pattern << " ~ " << c.label;
}

// The position is the zero-based index of the part at fault: `ab[c` gives 2 for the open bracket,
// and `***` gives 2 for the third star. `[!]` fails because its `]` counts as a member of the set,
// which leaves the range open.
TEST(Pattern, CompileErrors) {
  struct Case { const char* pattern; std::size_t pos; const char* msg; } cases[] = {
      {"***", 2, "wildcards are either regular `*` or recursive `**`"},
      {"a**", 1, "recursive wildcards must form a single path component"},
      {"**a", 0, "recursive wildcards must form a single path component"},
      {"[", 0, "invalid range pattern"},
      {"ab[c", 2, "invalid range pattern"},
      {"[!]", 0, "invalid range pattern"},
      {"[z-a]", 0, "invalid range pattern"},
      {"a]", 1, "invalid range pattern"},
  };
  for (const auto& c : cases) {
    Pattern p;
    PatternError e;
    ASSERT_FALSE(Pattern::compile(c.pattern, p, e)) << c.pattern;
    EXPECT_EQ(e.pos, c.pos) << c.pattern;
    EXPECT_EQ(e.msg, c.msg) << c.pattern;
  }
  PatternError e{2, "invalid range pattern"};
  EXPECT_EQ(e.to_string(), "Pattern syntax error near position 2: invalid range pattern");
}
