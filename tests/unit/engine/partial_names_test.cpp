// The names of partial files and displaced local versions: they fit, they are
// never synced, and no two targets (nor the two names of one target) share one.
#include "engine/partial_names.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine/exclusions.hpp"
#include "json/json.hpp"

namespace ostrel {
namespace {

std::vector<std::string> sample_names() {
  std::vector<std::string> names = {"plan.txt", ".profile", "a", "a.ostrel-keep", "x.tmp.txt"};
  for (std::size_t n : {200u, 230u, 231u, 242u, 243u, 250u, 255u}) {
    names.push_back(std::string(n - 4, 'a') + ".txt");
    names.push_back(std::string(n - 4, 'a') + ".doc");  // differs only at the end
  }
  std::string accented;
  while (accented.size() + 2 <= 251) accented += "é";
  names.push_back(accented + "e.txt");  // 255 bytes of two-byte characters and one more
  return names;
}

TEST(PartialNames, FitAreIgnoredAndKeepTheirShortForm) {
  for (const auto& n : sample_names()) {
    SCOPED_TRACE(std::to_string(n.size()) + " bytes");
    for (const std::string& made : {partial_name(n), displaced_name(n)}) {
      EXPECT_LE(made.size(), 255u);
      EXPECT_TRUE(made.ends_with(".ostrel-part"));
      EXPECT_TRUE(is_builtin_ignored(made));
      EXPECT_TRUE(json::is_valid_utf8(made));
    }
    if (n.size() <= 242) {
      EXPECT_EQ(partial_name(n), "." + n + ".ostrel-part");
    }
    if (n.size() <= 230) {
      EXPECT_EQ(displaced_name(n), "." + n + ".ostrel-part.ostrel-part");
    }
    EXPECT_TRUE(may_be_displaced_name(displaced_name(n)));
  }
  EXPECT_EQ(partial_name("plan.txt"), ".plan.txt.ostrel-part");
  EXPECT_FALSE(may_be_displaced_name(partial_name("plan.txt")));
}

TEST(PartialNames, NoTwoTargetsAndNoTwoRolesShareAName) {
  std::set<std::string> seen;
  std::size_t made = 0;
  for (const auto& n : sample_names()) {
    seen.insert(partial_name(n));
    seen.insert(displaced_name(n));
    made += 2;
  }
  EXPECT_EQ(seen.size(), made);
  // A displaced name is never the partial name of a name that is synced.
  for (const auto& n : sample_names()) {
    const std::string d = displaced_name(n);
    const std::string inner = d.substr(1, d.size() - 1 - std::string(".ostrel-part").size());
    EXPECT_TRUE(is_builtin_ignored(inner)) << inner;
  }
}

}  // namespace
}  // namespace ostrel
