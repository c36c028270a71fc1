// Server path normalisation, joining, trimming, prefixes and URL encoding.
#include "text/server_path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace ostrel {
namespace {

TEST(NormalizeServerPath, Table) {
  const std::string seg255(255, 'x');
  const std::string seg256(256, 'x');
  // 85 three-byte characters: 255 bytes, then one more byte.
  std::string e255;
  for (int i = 0; i < 85; ++i) e255 += "\xE2\x82\xAC";
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"/", ""},
      {"//\\\\/./", ""},
      {"a", "a"},
      {"/Photos/2024/", "Photos/2024"},
      {"a//b", "a/b"},
      {"./a/./b/.", "a/b"},
      {"a\\b\\c.txt", "a/b/c.txt"},
      {"/a/.\\b//", "a/b"},
      {"a/.../b", "a/.../b"},
      {"a/..b/c..", "a/..b/c.."},
      {" a / b ", " a / b "},
      {"a/../b", std::nullopt},
      {"..", std::nullopt},
      {"a\\..", std::nullopt},
      {std::string("a/b\0c", 5), std::nullopt},
      {std::string("\0", 1), std::nullopt},
      {seg255, seg255},
      {"a/" + seg255 + "/b", "a/" + seg255 + "/b"},
      {seg256, std::nullopt},
      {"a/" + seg256, std::nullopt},
      {e255, e255},
      {e255 + "x", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_server_path(c.in), c.out) << c.in.substr(0, 40);
    EXPECT_EQ(split_server_path(c.in).has_value(), c.out.has_value());
  }
  auto segs = split_server_path("/a\\b//c/");
  ASSERT_TRUE(segs);
  EXPECT_EQ(*segs, (std::vector<std::string_view>{"a", "b", "c"}));
}

// A path is normal exactly when normalising gives it back; a name is plain
// exactly when it is a normal path of one segment.
TEST(NormalServerPath, IsWhatNormalisingKeeps) {
  const std::vector<std::string> pieces = {"a", "é", "/", "\\", ".", std::string("\0", 1), std::string(120, 'x')};
  std::mt19937 rng(4404);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 7);
  for (int i = 0; i < 20000; ++i) {
    std::string path;
    for (int n = length(rng); n > 0; --n) path += pieces[pick(rng)];
    const auto normal = normalize_server_path(path);
    ASSERT_EQ(is_normal_server_path(path), normal && *normal == path) << ::testing::PrintToString(path);
    ASSERT_EQ(is_plain_server_name(path), !path.empty() && path.find('/') == std::string::npos &&
                                              is_normal_server_path(path))
        << ::testing::PrintToString(path);
  }
  EXPECT_TRUE(is_normal_server_path(""));
  EXPECT_FALSE(is_plain_server_name(""));
  EXPECT_TRUE(is_plain_server_name(std::string(255, 'x')));
  EXPECT_FALSE(is_plain_server_name(std::string(256, 'x')));
  EXPECT_FALSE(is_plain_server_name("a\\b.txt"));
  EXPECT_FALSE(is_plain_server_name(".."));
  EXPECT_TRUE(is_plain_server_name("..."));
}

TEST(ServerPaths, JoinTrimAndPrefix) {
  EXPECT_EQ(join_server_path("", "b/c"), "b/c");
  EXPECT_EQ(join_server_path("a", ""), "a");
  EXPECT_EQ(join_server_path("", ""), "");
  EXPECT_EQ(join_server_path("a/b", "c"), "a/b/c");
  EXPECT_EQ(join_server_path("a/", "/c"), "a///c");  // no normalisation

  EXPECT_EQ(trim_slashes("///a/b//"), "a/b");
  EXPECT_EQ(trim_slashes("////"), "");
  EXPECT_EQ(trim_slashes(" /a/ "), " /a/ ");
  EXPECT_EQ(trim_slashes("a//b"), "a//b");

  EXPECT_TRUE(is_at_or_under("docs", "docs"));
  EXPECT_TRUE(is_at_or_under("docs/a/b", "docs"));
  EXPECT_FALSE(is_at_or_under("docs2", "docs"));
  EXPECT_FALSE(is_at_or_under("doc", "docs"));
  EXPECT_FALSE(is_at_or_under("Docs/a", "docs"));
  EXPECT_TRUE(is_at_or_under("", ""));
  EXPECT_FALSE(is_at_or_under("a", ""));
}

TEST(ServerPaths, EncodeForUrls) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"Photos/\xC3\xA9t\xC3\xA9 2024/a+b.jpg", "Photos/%C3%A9t%C3%A9%202024/a%2Bb.jpg"},
      {"a//b", "a//b"},
      {"/a/", "/a/"},
      {"a b/c", "a%20b/c"},
      {"~x-y_z.", "~x-y_z."},
      {"Docs/2024 Q1/r&d.txt", "Docs/2024%20Q1/r%26d.txt"},
      {"100%\\x", "100%25%5Cx"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(encode_server_path(in), out) << in;
}

}  // namespace
}  // namespace ostrel
