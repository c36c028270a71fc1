// UTF-8 repair, white-space trimming and lower-casing.
#include "text/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel {
namespace {

struct Case {
  std::string in;
  std::string out;
};

// Bytes and their repair: the input is well-formed exactly when it comes back unchanged.
const std::vector<Case>& repair_cases() {
  static const std::vector<Case> cases = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80"},
      {"Hello \xF0\x90\x80World", "Hello \uFFFDWorld"},
      {"caf\xE9", "caf\uFFFD"},
      {"\xC0\xAF", "\uFFFD\uFFFD"},                        // overlong lead byte
      {"\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD"},              // overlong three-byte form
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},              // encoded surrogate
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},    // past U+10FFFF
      {"\xF5\x80", "\uFFFD\uFFFD"},
      {"\xE1\x80", "\uFFFD"},                              // truncated at the end
      {"\xE1\x80" "A", "\uFFFD" "A"},
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", "\uFFFD\xF0\x9F\x98\x80"},
      {"\xFF\xFE", "\uFFFD\uFFFD"},
      {"\x80", "\uFFFD"},
      // The example of the Unicode Standard's table of maximal subparts.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  return cases;
}

TEST(Utf8Lossy, MaximalSubpartsBecomeOneReplacementEach) {
  for (const auto& c : repair_cases()) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << "input bytes of length " << c.in.size();
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
    // Decoding character by character agrees with the repaired text.
    std::string again;
    for (char32_t cp : to_code_points(c.in)) append_utf8(again, cp);
    EXPECT_EQ(again, c.out);
  }
}

// Text checked in pieces gives what the whole text gives, wherever two cuts fall.
TEST(Utf8Check, PiecesCutAnywhereGiveWhatTheWholeGives) {
  std::vector<Case> cases = repair_cases();
  cases.push_back({"\xC3" "a\xA9", "\uFFFD" "a\uFFFD"});  // a character cut by an ASCII byte
  cases.push_back({"\xE0\xA0\x80\xF4\x8F\xBF\xBF", "\xE0\xA0\x80\xF4\x8F\xBF\xBF"});
  for (const auto& c : cases) {
    const std::string_view in = c.in;
    for (std::size_t a = 0; a <= in.size(); ++a) {
      for (std::size_t b = a; b <= in.size(); ++b) {
        Utf8Check check;
        bool fed = check.feed(in.substr(0, a));
        fed = check.feed(in.substr(a, b - a)) && fed;
        fed = check.feed(in.substr(b)) && fed;
        EXPECT_EQ(fed && check.whole(), c.in == c.out) << "input of length " << in.size() << " cut at " << a << ", " << b;
      }
    }
  }
}

// A character, well-formed or not, tells the same wherever the ASCII around it
// puts it, inside an eight-byte word or across two, and the check of ASCII
// alone never hides it.
TEST(Utf8Check, ACharacterCountsWhereverTheAsciiAroundItPutsIt) {
  for (const auto& c : repair_cases()) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after : {0, 1, 7, 8, 9}) {
        const std::string in = std::string(before, 'a') + c.in + std::string(after, 'z');
        EXPECT_EQ(is_valid_utf8(in), c.in == c.out) << before << " bytes before, " << after << " after";
      }
    }
  }
}

TEST(Utf8Lossy, LimitsOfEachLength) {
  EXPECT_TRUE(is_valid_utf8("\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"));
  EXPECT_TRUE(is_valid_utf8("\xED\x9F\xBF\xEE\x80\x80"));  // just around the surrogates
  EXPECT_FALSE(is_valid_utf8("\xC1\xBF"));
  EXPECT_EQ(to_code_points("\xF4\x8F\xBF\xBF"), std::u32string(1, U'\U0010FFFF'));
}

TEST(Utf16, LoneSurrogatesBecomeReplacements) {
  EXPECT_EQ(utf16_to_utf8_lossy(u"caf\u00E9"), "caf\xC3\xA9");
  EXPECT_EQ(utf16_to_utf8_lossy(std::u16string{0xD83D, 0xDE00}), "\xF0\x9F\x98\x80");
  EXPECT_EQ(utf16_to_utf8_lossy(std::u16string{0xD83D}), "\uFFFD");
  EXPECT_EQ(utf16_to_utf8_lossy(std::u16string{0xDE00, 0x41}), "\uFFFD" "A");
  EXPECT_EQ(utf16_to_utf8_lossy(std::u16string{0xD83D, 0xD83D, 0xDE00}), "\uFFFD\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8_to_utf16("a\xF0\x9F\x98\x80\xFF"), (std::u16string{0x61, 0xD83D, 0xDE00, 0xFFFD}));
}

TEST(TrimWhiteSpace, RemovesTheWhiteSpacePropertyAtBothEnds) {
  const std::vector<Case> cases = {
      {"", ""},
      {"   ", ""},
      {" \t\n\v\f\r a b \r\n", "a b"},
      {"\u3000x\u00A0", "x"},
      {"\u0085\u1680\u2000\u200A\u2028\u2029\u202F\u205Fx\u2003", "x"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero width space is not White_Space
      {"\uFEFFx", "\uFEFFx"},
      {"\u180Ex", "\u180Ex"},
      {"x\xFF ", "x\xFF"},                 // bytes that are not UTF-8 stop the trim
      {" \x80", "\x80"},
      {"\xA0 x", "\xA0 x"},                // a stray continuation byte is not U+00A0
      {"a\u00A0b", "a\u00A0b"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
  EXPECT_EQ(trim_white_space_start("  a  "), "a  ");
  EXPECT_EQ(trim_white_space_end("  a  "), "  a");
  for (char32_t c : {U'\t', U' ', U'\u0085', U'\u00A0', U'\u3000'}) EXPECT_TRUE(is_white_space(c));
  for (char32_t c : {U'a', U'\u200B', U'\uFEFF', U'\u180E', U'\0'}) EXPECT_FALSE(is_white_space(c));
}

TEST(ToLower, FullMappingOfTheRootLocale) {
  const std::vector<Case> cases = {
      {"", ""},
      {"Ostrel.Example-1.COM", "ostrel.example-1.com"},
      {"\xC3\x89T\xC3\x89 \xC3\x80 \xC3\x87" "A", "\xC3\xA9t\xC3\xA9 \xC3\xA0 \xC3\xA7" "a"},   // ÉTÉ À ÇA
      {"\xC5\x92UVRE \xC5\xB8", "\xC5\x93uvre \xC3\xBF"},                                   // ŒUVRE Ÿ
      {"\xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2 \xD0\x81", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD1\x91"},  // ПРИВЕТ Ё
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},               // ΟΔΟΣ: final sigma
      {"\xCE\xA3", "\xCF\x83"},                                                              // Σ alone
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                                              // ΣΑ
      {"\xCE\x91\xCE\xA3.", "\xCE\xB1\xCF\x82."},                                            // ΑΣ.
      {"\xCE\x91\xCE\xA3'\xCE\x92", "\xCE\xB1\xCF\x83'\xCE\xB2"},                            // ΑΣ'Β: not word-final
      {"\xC4\xB0", "i\xCC\x87"},                  // İ becomes two characters
      {"I", "i"},                                 // no Turkish rule
      {"\xC7\x85", "\xC7\x86"},                   // ǅ
      {"\xE1\xBA\x9E", "\xC3\x9F"},               // ẞ
      {"\xE2\x84\xAA", "k"},                      // Kelvin sign
      {"\xE2\x92\xB6", "\xE2\x93\x90"},           // Ⓐ
      {"\xEF\xBC\xA1", "\xEF\xBD\x81"},           // fullwidth Ａ
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},   // Deseret, outside the BMP
      {"A\xFF", "a\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace ostrel
