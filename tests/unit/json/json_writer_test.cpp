// The writer: compact and pretty layouts, string escaping.
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace ostrel::json {
namespace {

// Writes one fixed document that both layout tests compare against, so a change here must be
// matched in both expected texts. It covers empty containers, an array inside an array, a null
// element and the largest unsigned 64-bit value.
void write_sample(Writer& w) {
  w.begin_object();
  w.key("a").i64(-1);
  w.key("b").begin_array().end_array();
  w.key("c").begin_object().end_object();
  w.key("d").begin_array().string("x").null().begin_array().u64(UINT64_MAX).end_array().end_array();
  // An optional without a value still writes its key, with null as the value, so g appears in both
  // expected texts.
  w.key("e").begin_object().key("f").boolean(true).key("g").optional_i64(std::nullopt).end_object();
  w.end_object();
}

TEST(JsonWriter, CompactHasNoWhiteSpace) {
  Writer w(Layout::compact);
  write_sample(w);
  EXPECT_EQ(w.text(),
            R"({"a":-1,"b":[],"c":{},"d":["x",null,[18446744073709551615]],"e":{"f":true,"g":null}})");
}

TEST(JsonWriter, PrettyUsesTwoSpacesAndNoFinalNewline) {
  Writer w(Layout::pretty);
  write_sample(w);
  EXPECT_EQ(w.text(),
            "{\n"
            "  \"a\": -1,\n"
            "  \"b\": [],\n"
            "  \"c\": {},\n"
            "  \"d\": [\n"
            "    \"x\",\n"
            "    null,\n"
            "    [\n"
            "      18446744073709551615\n"
            "    ]\n"
            "  ],\n"
            "  \"e\": {\n"
            "    \"f\": true,\n"
            "    \"g\": null\n"
            "  }\n"
            "}");
}

TEST(JsonWriter, EmptyTopLevelContainers) {
  // An empty container stays on one line even in the pretty layout; it takes an element to bring
  // in line breaks, as the last case shows.
  EXPECT_EQ(Writer(Layout::pretty).begin_object().end_object().text(), "{}");
  EXPECT_EQ(Writer(Layout::pretty).begin_array().end_array().text(), "[]");
  EXPECT_EQ(Writer(Layout::pretty).begin_array().i64(1).end_array().text(), "[\n  1\n]");
}

TEST(JsonWriter, StringEscaping) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The NUL case passes its length, 3, because a conversion from the bare literal would stop at
  // the first byte and give an empty string. Control bytes without a short escape become four
  // lowercase hex digits, while 0x7f, the slash and non-ASCII text pass through unchanged.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x1b[0m", R"("\u001b[0m")"},
      {"/ \x7f é € 😀", "\"/ \x7f é € 😀\""},
      {"C:\\Users\\Zoé", R"("C:\\Users\\Zoé")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::quoted(c.in), c.out);
    // The size counts the two quotes and the added backslashes: plain has 5 characters and gives
    // 7.
    EXPECT_EQ(json::quoted_size(c.in), c.out.size());
    EXPECT_EQ(Writer().string(c.in).text(), c.out);
  }
  // Keys go through the same escaping as string values.
  EXPECT_EQ(Writer().begin_object().key("k\n").string("v").end_object().text(), R"({"k\n":"v"})");
}

TEST(JsonWriter, IntegersInPlainDecimal) {
  Writer w;
  // raw counts as one array element and gets its comma, but its text goes in unescaped.
  w.begin_array().i64(INT64_MIN).i64(0).i64(INT64_MAX).u64(0).boolean(false).raw(R"({"x":1})").end_array();
  EXPECT_EQ(w.text(), R"([-9223372036854775808,0,9223372036854775807,0,false,{"x":1}])");
}

TEST(JsonWriter, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("abc é € 😀"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  // 0xc3 opens a two-byte sequence, and the text ends before its second byte.
  EXPECT_FALSE(is_valid_utf8("\xc3"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
}

}  // namespace
}  // namespace ostrel::json
