// login.json and app.json: the exact bytes written, and the reading rules
// that turn a damaged file into the defaults rather than a partial record.
#include <gtest/gtest.h>

#include "host_fixture.hpp"
#include "src/remember/prefs.hpp"

namespace {

using namespace ostrel::desktop;
using host_test::ConfigDir;

// Binary mode keeps line ends as they are on disk. A file that cannot be opened yields an empty
// string, so a missing file shows up as a failed comparison.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(PrefsFiles, WrittenByteForByte) {
  // The save and load functions take no path; they work in the directory this object sets up, so
  // it must outlive the calls.
  ConfigDir dir;
  // The quote in the login must be escaped in the file, while the é is written as plain UTF-8. The
  // expected text also fixes the two-space indent, the key order and the absence of a final
  // newline.
  save_login_prefs(Prefs{"https://h.example", "al\"ice", "poste é", false});
  EXPECT_EQ(read_file(dir.path() / "login.json"),
            "{\n  \"server\": \"https://h.example\",\n  \"login\": \"al\\\"ice\",\n  \"device\": \"poste é\",\n"
            "  \"remember\": false\n}");
  save_app_prefs(AppPrefs{false, true, false, "dark"});
  EXPECT_EQ(read_file(dir.path() / "app.json"),
            "{\n  \"show_in_dock\": false,\n  \"notifications\": true,\n  \"auto_update\": false,\n"
            "  \"theme\": \"dark\"\n}");
  EXPECT_EQ(load_login_prefs(), (Prefs{"https://h.example", "al\"ice", "poste é", false}));
  EXPECT_EQ(load_app_prefs(), (AppPrefs{false, true, false, "dark"}));
}

// Created 0600, and narrowed to 0600 when an older version left them 0644.
TEST(PrefsFiles, TheUsersOnly) {
  ConfigDir dir;
  const auto mode = [&](const char* name) { return std::filesystem::status(dir.path() / name).permissions(); };
  const auto only_user = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  // The first pass creates the files, the second overwrites existing ones.
  for (bool existed : {false, true}) {
    if (existed) {
      for (const char* name : {"login.json", "app.json"}) {
        dir.write(name, "{}");
        // Widened explicitly, because the first pass has left both files at 0600 and the second
        // would otherwise prove nothing.
        std::filesystem::permissions(dir.path() / name, std::filesystem::perms(0644));
      }
    }
    save_login_prefs(Prefs{"https://h.example", "alice", "poste", true});
    save_app_prefs(AppPrefs{});
    EXPECT_EQ(mode("login.json"), only_user) << existed;
    EXPECT_EQ(mode("app.json"), only_user) << existed;
  }
}

// A preference file that is a link is replaced by a file of its own: the
// link's target (another file of the user's) is neither written nor narrowed.
TEST(PrefsFiles, ALinkIsReplacedNeverWrittenThrough) {
  ConfigDir dir;
  namespace fs = std::filesystem;
  const fs::path target = dir.path() / "elsewhere.txt";
  for (const char* name : {"login.json", "app.json"}) {
    dir.write("elsewhere.txt", "the user's own text");
    fs::permissions(target, fs::perms(0644));
    // create_symlink fails if the name is taken; removing a name that does not exist is harmless.
    fs::remove(dir.path() / name);
    fs::create_symlink(target, dir.path() / name);
    if (std::string_view(name) == "login.json") {
      save_login_prefs(Prefs{"https://h.example", "alice", "poste", true});
      EXPECT_EQ(load_login_prefs(), (Prefs{"https://h.example", "alice", "poste", true}));
    } else {
      save_app_prefs(AppPrefs{false, true, false, "dark"});
      EXPECT_EQ(load_app_prefs(), (AppPrefs{false, true, false, "dark"}));
    }
    // is_symlink looks at the name itself, whereas the status call below follows links. Both are
    // needed to show that the 0600 belongs to a new regular file and not to the target.
    EXPECT_FALSE(fs::is_symlink(dir.path() / name)) << name;
    EXPECT_EQ(fs::status(dir.path() / name).permissions(), fs::perms(0600)) << name;
    EXPECT_EQ(read_file(target), "the user's own text") << name;
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0644)) << name;
    // For login.json this looks for login.json.tmp: a save must leave no temporary file next to
    // the result.
    EXPECT_FALSE(fs::exists(dir.path() / (std::string(name) + ".tmp"))) << name;
  }
}

TEST(PrefsFiles, LoginFileUnusableGivesDefaultsNotAPartialRecord) {
  const Prefs defaults;
  // Left without braces and without `remember`, so that each case can complete it in its own way.
  const std::string whole = R"("server":"s","login":"l","device":"d")";
  struct Case {
    const char* why;
    std::string text;
  } cases[] = {
      {"remember missing", "{" + whole + "}"},
      {"key given twice", "{" + whole + R"(,"login":"x","remember":false})"},
      {"trailing text", "{" + whole + R"(,"remember":false} x)"},
      {"null value", R"({"server":null,"login":"l","device":"d","remember":false})"},
      {"wrong type", "{" + whole + R"(,"remember":"false"})"},
      {"not an object", "[]"},
      {"not UTF-8", "{\"server\":\"\xff\",\"login\":\"l\",\"device\":\"d\",\"remember\":false}"},
  };
  for (const auto& c : cases) {
    // The parser must refuse the text, and the loader must turn that refusal into the defaults.
    // Checking both shows that values such as login "l" are not carried over from a file that is
    // otherwise readable.
    EXPECT_FALSE(parse_login_prefs(c.text)) << c.why;
    ConfigDir dir;
    dir.write("login.json", c.text);
    EXPECT_EQ(load_login_prefs(), defaults) << c.why;
  }
  // Unknown keys and trailing white space are fine.
  EXPECT_EQ(parse_login_prefs("{" + whole + R"(,"extra":[1],"remember":false} )" "\n"),
            (Prefs{"s", "l", "d", false}));
  // A directory without login.json gives the same defaults as a damaged file.
  ConfigDir empty;
  EXPECT_EQ(load_login_prefs(), defaults);
}

TEST(PrefsFiles, AppFileKeysOptionalButChecked) {
  // Unlike login.json, this file may leave keys out: the three absent switches come out as true.
  // Duplicates, trailing text and null are still refused.
  EXPECT_EQ(parse_app_prefs(R"({"theme":"dark"})"), (AppPrefs{true, true, true, "dark"}));
  EXPECT_EQ(parse_app_prefs("{}"), AppPrefs{});
  EXPECT_FALSE(parse_app_prefs(R"({"theme":"dark","theme":"light"})"));
  EXPECT_FALSE(parse_app_prefs(R"({"notifications":false}})"));
  EXPECT_FALSE(parse_app_prefs(R"({"theme":null})"));
  ConfigDir dir;
  // One bad value discards the whole record: `notifications` is well formed here, yet loads as the
  // default true because `theme` is a number.
  dir.write("app.json", R"({"notifications":false,"theme":1})");
  EXPECT_EQ(load_app_prefs(), AppPrefs{});
}

}  // namespace
