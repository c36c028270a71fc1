// The state file reader takes a fast way through texts in exactly the form
// state_to_json writes. Every text here is read twice: as it stands, and with
// one space after its first brace (which only the general reader accepts);
// both readings must agree, accepted or not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/state.hpp"

namespace ostrel {
namespace {

std::string entry(const std::string& key, const std::string& size, const std::string& mtime,
                  const std::string& hash = "\"h\"") {
  return "\"" + key + "\":{\"hash\":" + hash + ",\"size\":" + size + ",\"mtime_ms\":" + mtime + "}";
}

std::string state_text(const std::string& files, const std::string& conflicts = "", const std::string& dirs = "") {
  return "{\"files\":{" + files + "},\"conflicts\":{" + conflicts + "},\"dirs\":[" + dirs + "]}";
}

// A state text with a member put after "dirs".
std::string marked(const std::string& text, const std::string& member) {
  return text.substr(0, text.size() - 1) + member + "}";
}

TEST(StateForms, CanonicalTextsReadAsTheGeneralReaderReadsThem) {
  const std::vector<std::string> texts = {
      state_text(""),
      state_text(entry("a", "1", "2"), "\"a (conflit).txt\":\"a\"", "\"d\",\"d/e\""),
      state_text(entry("\xc3\xa9/\xc3\xbc.txt", "0", "0")),
      state_text(entry("caf\xe9", "1", "1")),          // not UTF-8
      state_text(entry("a\x01", "1", "1")),            // a raw control character
      state_text(entry("a \\\"q\\\" \\\\ \\u0001", "1", "1")),  // escapes
      state_text(entry("a", "1", "1", "\"\\u00e9\"")),
      state_text(entry("a", "18446744073709551615", "1")),
      state_text(entry("a", "18446744073709551616", "1")),
      state_text(entry("a", "01", "1")),
      state_text(entry("a", "1.5", "1")),
      state_text(entry("a", "1e3", "1")),
      state_text(entry("a", "-1", "1")),
      state_text(entry("a", "1", "-5")),
      state_text(entry("a", "1", "9223372036854775807")),
      state_text(entry("a", "1", "9223372036854775808")),
      state_text(entry("a", "1", "1", "1")),
      state_text(entry("b", "2", "2") + "," + entry("a", "1", "1") + "," + entry("b", "3", "3")),
      state_text("", "\"c\":\"x\",\"c\":\"y\"", "\"d\",\"d\""),
      state_text(entry("a", "1", "1")) + "x",
      state_text(entry("a", "1", "1")) + "\n",
      state_text(entry("a", "1", "1")).substr(0, 20),
      // The mark of a state an earlier pairing left.
      marked(state_text(entry("a", "1", "1"), "", "\"d\""), ",\"earlier_pairing\":true"),
      marked(state_text(""), ",\"earlier_pairing\":false"),
      marked(state_text(""), ",\"earlier_pairing\":1"),
      marked(state_text(""), ",\"earlier_pairing\":true,\"earlier_pairing\":true"),
      marked(state_text(""), ",\"earlier_pairing\":true") + "x",
      marked(state_text(""), ",\"earlier_pairing\":tru"),
  };
  for (const auto& text : texts) {
    std::string general = text;
    general.insert(1, " ");
    const auto fast = state_from_json(text);
    const auto slow = state_from_json(general);
    EXPECT_EQ(fast.has_value(), slow.has_value()) << text;
    if (fast && slow) {
      EXPECT_EQ(*fast, *slow) << text;
    }
  }
}

TEST(StateForms, WrittenTextReadsBackWhateverTheNames) {
  State s;
  s.files["plain/a.txt"] = {"af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262", 12, 1700000000123};
  s.files["quote \" back \\ tab \t"] = {"h", 18446744073709551615ull, -1};
  s.files["\xc3\xa9t\xc3\xa9"] = {"", 0, 0};
  s.conflicts["x (conflit).txt"] = "x.txt";
  s.dirs = {"plain", "\xc3\xa9"};
  const auto back = state_from_json(state_to_json(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  EXPECT_FALSE(back->earlier_pairing);
}

// The mark of a state an earlier pairing left is written after "dirs", only
// while it stands, and read back by both readers.
TEST(StateForms, TheMarkOfAnEarlierPairingReadsBack) {
  State s;
  s.files["a.txt"] = {"h", 1, 2};
  s.dirs = {"d"};
  const std::string unmarked = state_to_json(s);
  EXPECT_EQ(unmarked, R"({"files":{"a.txt":{"hash":"h","size":1,"mtime_ms":2}},"conflicts":{},"dirs":["d"]})");
  s.earlier_pairing = true;
  const std::string text = state_to_json(s);
  EXPECT_EQ(text, marked(unmarked, R"(,"earlier_pairing":true)"));
  std::string general = text;
  general.insert(1, " ");
  for (const auto& t : {text, general}) {
    const auto back = state_from_json(t);
    ASSERT_TRUE(back) << t;
    EXPECT_EQ(*back, s) << t;
  }
}

}  // namespace
}  // namespace ostrel
