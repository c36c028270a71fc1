// The strict reader: exact error texts and positions, integers, strings,
// nesting, and the chunked source giving the same results as one buffer.
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::json {
namespace {

// A small record with one field of each presence kind.
struct Sample {
  // Must be present, and null is refused.
  std::string name;
  // May be left out of an object or be null, both giving no value. The array form needs its place
  // filled: ["a"] fails with length 1.
  std::optional<std::int64_t> size;
  // Keeps 7 when the field is absent. In the array form it may be missing at the end, which is why
  // ["a",1] fails with length 3: the reader passes over this field and stops at flag.
  std::uint64_t count = 7;
  bool flag = false;
};

// The order matters twice: the position in this table is the index handed to the callback in
// read_sample, and it is the order of the elements in the array form. Moving an entry means
// changing the switch there too.
constexpr FieldSpec kSampleFields[] = {
    {"name", Presence::required},
    {"size", Presence::optional_in_object},
    {"count", Presence::optional},
    {"flag", Presence::required},
};
constexpr RecordSpec kSample{"Sample", kSampleFields};

// The reader matches the key and calls back with the index of the field; the callback has to read
// exactly one value. Fields that never come up keep what s already held. Index 3, flag, falls
// under default.
Status read_sample(Reader& r, Sample& s) {
  return r.read_record(kSample, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: return r.read_string(s.name);
      case 1: return r.read_optional_i64(s.size);
      case 2: return r.read_u64(s.count);
      default: return r.read_bool(s.flag);
    }
  });
}

// Reads a whole input as a Sample, from one buffer or in chunks of `chunk` bytes.
Result<Sample> parse(std::string_view text, std::size_t chunk = 0) {
  Sample s;
  Status st;
  if (chunk == 0) {
    st = read_whole(text, [&](Reader& r) { return read_sample(r, s); });
  } else {
    // The source hands out the next chunk bytes on each call and an empty view once the text is
    // used up, which the reader takes as the end. pos grows by what was really returned, so it
    // never passes the size and substr cannot throw.
    std::size_t pos = 0;
    Reader r([&]() -> Result<std::string_view> {
      std::string_view piece = text.substr(pos, chunk);
      pos += piece.size();
      return piece;
    });
    st = read_sample(r, s);
    // read_sample stops after the closing bracket, so finish() is needed to refuse text after the
    // value. read_whole does the same in the other branch, and that keeps the errors equal.
    if (st) st = r.finish();
  }
  if (!st) return std::move(st).error();
  return s;
}

std::string error_of(std::string_view text, std::size_t chunk = 0) {
  auto r = parse(text, chunk);
  // An input that is wrongly accepted then shows up as a readable mismatch.
  if (r) return "(ok)";
  return r.error().message();
}

// An input, as raw bytes that need not be valid UTF-8, and the full message expected for it,
// position included.
struct BadCase {
  std::string input;
  std::string message;
};

// Columns count the bytes read on the line, and a line feed starts the next line at column 0. A
// wrong scalar is reported after its last byte, so {"name":5 gives column 9, while a wrong list or
// map is reported before its bracket, so {"name":[1] gives column 8. A control character is
// reported at once, but ill-formed UTF-8 only after the closing quote: a lone 0xFF as byte 10
// gives column 11.
const std::vector<BadCase>& bad_cases() {
  static const std::vector<BadCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF{\"name\":\"a\",\"flag\":true}", "expected value at line 1 column 1"},
      {R"({"name":"a","flag":true} x)", "trailing characters at line 1 column 26"},
      {R"({"name":"a"})", "missing field `flag` at line 1 column 12"},
      {R"({"flag":true})", "missing field `name` at line 1 column 13"},
      {"{\n  \"name\": \"a\"\n}", "missing field `flag` at line 3 column 1"},
      {R"({"name":"a","name":"b","flag":true})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"a","name":"a","flag":true})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":5,"flag":true})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":"a","flag":null})", "invalid type: null, expected a boolean at line 1 column 23"},
      {R"({"name":"a","flag":0})", "invalid type: integer `0`, expected a boolean at line 1 column 20"},
      {R"({"name":null,"flag":true})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":[1],"flag":true})", "invalid type: sequence, expected a string at line 1 column 8"},
      {R"({"name": {},"flag":true})", "invalid type: map, expected a string at line 1 column 9"},
      {R"({"name":true})", "invalid type: boolean `true`, expected a string at line 1 column 12"},
      {R"({"name":"a","flag":true,"count":-5})",
       "invalid value: integer `-5`, expected u64 at line 1 column 34"},
      {R"({"name":"a","flag":true,"count":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 35"},
      {R"({"name":"a","flag":true,"count":"abc"})",
       "invalid type: string \"abc\", expected u64 at line 1 column 37"},
      {R"({"name":"a","flag":true,"size":"abc"})",
       "invalid type: string \"abc\", expected i64 at line 1 column 36"},
      {R"({"size":"a\"b\n\u0001"})",
       "invalid type: string \"a\\\"b\\n\\u{1}\", expected i64 at line 1 column 22"},
      {R"({"name":"a","flag":true,"size":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 50"},
      {R"({"name":"a","flag":true,"size":-9223372036854775809})",
       "invalid type: floating point `-9223372036854776000.0`, expected i64 at line 1 column 51"},
      {R"({"name":"a","flag":true,"size":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected i64 at line 1 column 51"},
      {R"({"name":"a","flag":true,"size":-0})",
       "invalid type: floating point `-0.0`, expected i64 at line 1 column 33"},
      {R"({"name":"a","flag":true,"size":1.0})",
       "invalid type: floating point `1.0`, expected i64 at line 1 column 34"},
      {R"({"name":"a","flag":true,"size":1e3})",
       "invalid type: floating point `1000.0`, expected i64 at line 1 column 34"},
      {R"({"name":"a","flag":true,"size":2.5e-3})",
       "invalid type: floating point `0.0025`, expected i64 at line 1 column 37"},
      {R"({"name":"a","flag":true,"size":1e400})", "number out of range at line 1 column 36"},
      {R"({"name":"a","flag":true,"size":1e99999999999})", "number out of range at line 1 column 43"},
      {R"({"name":"a","flag":true,"size":01})", "invalid number at line 1 column 33"},
      {R"({"name":"a","flag":true,"size":-})", "invalid number at line 1 column 33"},
      {R"({"name":"a","flag":true,"size":1.})", "invalid number at line 1 column 34"},
      {R"({"name":"a","flag":true,"size":1e})", "invalid number at line 1 column 34"},
      {R"({"name":"a","flag":true,"size":1.)", "EOF while parsing a value at line 1 column 33"},
      {R"({"name":"a","flag":true,"size":+1})", "expected value at line 1 column 32"},
      {R"({"name":"a","flag":true,})", "trailing comma at line 1 column 25"},
      {R"({"name":"a" "flag":true})", "expected `,` or `}` at line 1 column 13"},
      {R"({"name" "a"})", "expected `:` at line 1 column 9"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"name":"a",,})", "key must be a string at line 1 column 13"},
      {R"({"name":"a","flag":true)", "EOF while parsing an object at line 1 column 23"},
      {R"({"name":"a","flag":)", "EOF while parsing a value at line 1 column 19"},
      {R"({"name":"a)", "EOF while parsing a string at line 1 column 10"},
      {R"({"name":"a","flag":tru})", "expected ident at line 1 column 23"},
      {R"({"name":"a","flag":tr)", "EOF while parsing a value at line 1 column 21"},
      {R"({"name":"a\qb"})", "invalid escape at line 1 column 12"},
      {R"({"name":"\ud800"})", "unexpected end of hex escape at line 1 column 16"},
      {R"({"name":"\ud800\n"})", "unexpected end of hex escape at line 1 column 17"},
      {R"({"name":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 15"},
      {R"({"name":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 21"},
      {R"({"name":"\u12"})", "invalid escape at line 1 column 14"},
      {R"({"name":"\u12)", "EOF while parsing a string at line 1 column 13"},
      {"{\"name\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{\"name\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"{\"name\":\"\xff\"}", "invalid unicode code point at line 1 column 11"},
      {"{\"name\":\"\xed\xa0\x80\"}", "invalid unicode code point at line 1 column 13"},
      {"{\"na\xffme\":1}", "invalid unicode code point at line 1 column 8"},
      {R"(5)", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {R"(null)", "invalid type: null, expected struct Sample at line 1 column 4"},
      // The array form: fields in declaration order.
      {R"(["a"])", "invalid length 1, expected struct Sample with 4 elements at line 1 column 5"},
      {R"(["a",1])", "invalid length 3, expected struct Sample with 4 elements at line 1 column 7"},
      {R"([])", "invalid length 0, expected struct Sample with 4 elements at line 1 column 2"},
      {R"(["a",1,2,true,5])", "trailing characters at line 1 column 15"},
      {R"(["a",1,2,true,])", "trailing comma at line 1 column 15"},
      {R"(["a",1,])", "trailing comma at line 1 column 8"},
      {R"(["a" 1])", "expected `,` or `]` at line 1 column 6"},
      {R"(["a",1)", "EOF while parsing a list at line 1 column 6"},
      // Skipped values must still be well-formed.
      {R"({"name":"a","flag":true,"extra":[1,}})", "expected value at line 1 column 36"},
      {R"({"name":"a","flag":true,"extra":[1 2]})", "expected `,` or `]` at line 1 column 36"},
      {R"({"name":"a","flag":true,"extra":{"k" 1}})", "expected `:` at line 1 column 38"},
      {R"({"name":"a","flag":true,"extra":{1:1}})", "key must be a string at line 1 column 34"},
      {R"({"name":"a","flag":true,"extra":"\x"})", "invalid escape at line 1 column 35"},
      {R"({"name":"a","flag":true,"extra":[)", "EOF while parsing a list at line 1 column 33"},
      {R"({"name":"a","flag":true,"extra":[1)", "EOF while parsing a list at line 1 column 34"},
      {R"({"name":"a","flag":true,"extra":{)", "EOF while parsing an object at line 1 column 33"},
      {R"({"name":"a","flag":true,"extra":nul})", "expected ident at line 1 column 36"},
      {R"({"name":"a","flag":true,"extra":-x})", "invalid number at line 1 column 34"},
      // Text inside skipped strings must be UTF-8 as well, wherever they stand.
      {"{\"name\":\"a\",\"flag\":true,\"extra\":\"caf\xe9\"}", "invalid unicode code point at line 1 column 38"},
      {"{\"name\":\"a\",\"flag\":true,\"extra\":[\"\\n\xed\xa0\x80\\t\"]}",
       "invalid unicode code point at line 1 column 42"},
      {"{\"name\":\"a\",\"flag\":true,\"extra\":{\"k\xff\":1}}", "invalid unicode code point at line 1 column 37"},
      {"{\"ex\xc3tra\":1,\"name\":\"a\",\"flag\":true}", "invalid unicode code point at line 1 column 9"},
  };
  return cases;
}

TEST(JsonReader, MalformedInputsGiveExactMessagesAndPositions) {
  for (const auto& c : bad_cases()) {
    EXPECT_EQ(error_of(c.input), c.message) << "input: " << c.input;
  }
}

TEST(JsonReader, ChunkedSourceGivesTheSameErrors) {
  for (const auto& c : bad_cases()) {
    // With one byte per chunk every token, escape and multi-byte character is cut; 2, 3 and 7 move
    // the cuts to other places.
    for (std::size_t chunk : {1u, 2u, 3u, 7u}) {
      EXPECT_EQ(error_of(c.input, chunk), c.message) << "input: " << c.input << " chunk " << chunk;
    }
  }
}

TEST(JsonReader, ErrorsCarryTheirPosition) {
  auto r = parse("{\n\"name\":\"a\"\n}");
  ASSERT_FALSE(r);
  const SyntaxError* e = r.error().find<SyntaxError>();
  ASSERT_NE(e, nullptr);
  // The text and the position are kept apart in the error; message() joins them.
  EXPECT_EQ(e->text, "missing field `flag`");
  EXPECT_EQ(e->at, (Position{3, 1}));
}

// Unknown keys are skipped whatever their value. The last one holds a lone surrogate escape, which
// is refused in a string that is read but passes in a skipped one, where only the form of the
// escape counts.
TEST(JsonReader, RecordWithDefaultsUnknownKeysAndWhiteSpace) {
  auto r = parse(
      " \r\n\t{ \"extra\" : {\"deep\":[1,-2.5e+3,{\"z\":null},\"\\u00e9\\ud83d\\ude00\"]},"
      "\"name\" : \"n\" , \"flag\" : false , \"more\":[[],{}], \"x\":\"\\uD800\"}\n ");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->name, "n");
  EXPECT_FALSE(r->size.has_value());
  EXPECT_EQ(r->count, 7u);
  EXPECT_FALSE(r->flag);
}

TEST(JsonReader, NullableFieldTakesNullOrValue) {
  auto a = parse(R"({"name":"a","size":null,"flag":true,"count":0})");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_FALSE(a->size.has_value());
  // An explicit 0 replaces the default of 7.
  EXPECT_EQ(a->count, 0u);
  auto b = parse(R"({"name":"a","size":-1,"flag":true})");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->size, -1);
}

TEST(JsonReader, ArrayFormGivesFieldsInOrder) {
  auto full = parse(R"(["a",null,3,true])");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->name, "a");
  EXPECT_FALSE(full->size.has_value());
  EXPECT_EQ(full->count, 3u);
  EXPECT_TRUE(full->flag);
}

TEST(JsonReader, IntegerLimits) {
  // No value means that the text must be refused.
  struct Case {
    std::string text;
    std::optional<std::int64_t> value;
  };
  // 9223372036854775808 is one too many for i64. "-0", "1.0" and "1e3" are refused although their
  // values are whole, because the reader takes them as floating point, and "00" because a number
  // may not go on after a leading zero.
  const Case cases[] = {
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0", 0},
      {"-1", -1},
      {"9223372036854775808", std::nullopt},
      {"-0", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"1E3", std::nullopt},
      {"00", std::nullopt},
  };
  for (const auto& c : cases) {
    // 42 is not among the expected values, so a read that succeeds without storing anything is
    // noticed.
    std::int64_t v = 42;
    Status st = read_whole(c.text, [&](Reader& r) { return r.read_i64(v); });
    if (c.value) {
      ASSERT_TRUE(st) << c.text << ": " << st.error().message();
      EXPECT_EQ(v, *c.value) << c.text;
    } else {
      EXPECT_FALSE(st) << c.text;
    }
  }
  std::uint64_t u = 0;
  ASSERT_TRUE(read_whole("18446744073709551615", [&](Reader& r) { return r.read_u64(u); }));
  EXPECT_EQ(u, UINT64_MAX);
}

TEST(JsonReader, StringEscapesAreDecoded) {
  std::string s;
  // The surrogate pair stands for one character: 0x10000 + (0x3D << 10) + 0x200 is 0x1F600, four
  // bytes in UTF-8. The last é stands in the input as plain UTF-8 and must come through unchanged.
  Status st = read_whole(R"("\"\\\/\b\f\n\r\t\u0000\u001f\u00e9\u20AC\ud83d\ude00 é")",
                         [&](Reader& r) { return r.read_string(s); });
  ASSERT_TRUE(st) << st.error().message();
  std::string want = "\"\\/\b\f\n\r\t";
  // Added as a single character, because a literal with a zero inside would be cut off there.
  want += '\0';
  want += "\x1f" "\xc3\xa9" "\xe2\x82\xac" "\xf0\x9f\x98\x80" " " "\xc3\xa9";
  EXPECT_EQ(s, want);
}

// Whatever run of plain bytes comes before it, a byte that ends the string, a
// control character or an ill-formed character is seen where it lies.
TEST(JsonReader, StringsTellTheSameWhateverTheRunBeforeTheirEnd) {
  struct Tail {
    std::string text;  // what follows the run inside the quotes
    // Whether a string with this tail is accepted, as a value and as a key alike.
    bool ok;
  };
  // "\xc3" "a" is split because a hex escape takes every hex digit that follows, so "\xc3a" would
  // be read as one number. The lone 0xC3 opens a two-byte character that never gets its second
  // byte.
  const std::vector<Tail> tails = {
      {"", true},           {"\\\"x", true},  {"\\u00e9", true},   {"\xc3\xa9", true},
      {"\xf0\x9f\x98\x80", true},            {"\xc3", false},   {"\xc3" "a", false}, {"\xed\xa0\x80", false},
      {"\xff", false},     {"\x01", false},    {"\x1f", false},
  };
  for (const Tail& t : tails) {
    // Runs of 0 to 17 bytes put the tail at every offset of an 8-byte or 16-byte step, and just
    // past it.
    for (std::size_t run = 0; run <= 17; ++run) {
      // With 0 the closing quote follows the tail directly, with 9 more plain bytes come in
      // between.
      for (std::size_t after : {0, 9}) {
        const std::string body = std::string(run, 'r') + t.text + std::string(after, 'z');
        std::string value;
        EXPECT_EQ(bool(read_whole("\"" + body + "\"", [&](Reader& r) { return r.read_string(value); })), t.ok)
            << run << " bytes, then " << t.text;
        // The same body as a map key. The callback has to read the 1, since read_map leaves the
        // value to it.
        const Status key = read_whole("{\"" + body + "\":1}", [&](Reader& r) {
          std::int64_t one = 0;
          return r.read_map([&](std::string&&) { return r.read_i64(one); });
        });
        EXPECT_EQ(bool(key), t.ok) << "key: " << run << " bytes, then " << t.text;
      }
    }
  }
}

TEST(JsonReader, EscapesRoundTripThroughTheWriter) {
  static const char raw[] = "quote\" back\\ slash/ \b\f\n\r\t \x01\x1f\x7f \0 é € 😀";
  // The text holds a zero byte, so the length comes from the array, less its terminator; building
  // from the pointer alone would stop at that byte.
  const std::string original(raw, sizeof raw - 1);
  std::string text = json::quoted(original);
  std::string back;
  ASSERT_TRUE(read_whole(text, [&](Reader& r) { return r.read_string(back); }));
  EXPECT_EQ(back, original);
}

// nested(2) gives "[[]]".
std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

TEST(JsonReader, NestingIsLimitedTo128Levels) {
  EXPECT_TRUE(read_whole(nested(128), [](Reader& r) { return r.skip_value(); }));
  // The error comes at the bracket that opens level 129, hence column 129.
  Status deep = read_whole(nested(129), [](Reader& r) { return r.skip_value(); });
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded at line 1 column 129");

  // Levels inside a skipped key count with the record's own level.
  std::string ok = R"({"name":"a","flag":true,"x":)" + nested(127) + "}";
  EXPECT_TRUE(parse(ok)) << parse(ok).error().message();
  // One list more makes 129 levels. The text before the lists is 28 bytes long, and 28 + 128 gives
  // column 156.
  std::string too_deep = R"({"name":"a","flag":true,"x":)" + nested(128) + "}";
  EXPECT_EQ(error_of(too_deep), "recursion limit exceeded at line 1 column 156");
  EXPECT_EQ(error_of(too_deep, 5), "recursion limit exceeded at line 1 column 156");

  // Lists of records count too.
  std::function<Status(Reader&)> deep_lists = [&](Reader& r) -> Status {
    return r.read_array([&]() { return deep_lists(r); });
  };
  Status lists = read_whole(nested(200), deep_lists);
  ASSERT_FALSE(lists);
  EXPECT_EQ(lists.error().message(), "recursion limit exceeded at line 1 column 129");
}

// A variant is written either as its name or as an object with the name as key and null as value.
// The result is the index in names, and names match by exact case: "Ok" is unknown.
TEST(JsonReader, VariantsByName) {
  static constexpr std::string_view names[] = {"ok", "syncing", "lost"};
  auto variant = [](std::string_view text) -> Result<std::size_t> {
    // 99 lies outside the table, so an index that was never stored cannot pass for a valid one.
    std::size_t i = 99;
    Status st = read_whole(text, [&](Reader& r) { return r.read_variant(names, i); });
    if (!st) return std::move(st).error();
    return i;
  };
  EXPECT_EQ(*variant(R"("syncing")"), 1u);
  EXPECT_EQ(*variant(R"( {"lost" : null} )"), 2u);
  EXPECT_EQ(variant(R"("Ok")").error().message(),
            "unknown variant `Ok`, expected one of `ok`, `syncing`, `lost` at line 1 column 4");
  EXPECT_EQ(variant(R"({"x":null})").error().message(),
            "unknown variant `x`, expected one of `ok`, `syncing`, `lost` at line 1 column 4");
  EXPECT_EQ(variant("5").error().message(), "expected value at line 1 column 1");
  EXPECT_EQ(variant(R"({"ok":{}})").error().message(),
            "invalid type: map, expected unit at line 1 column 6");

  // With just two names the message joins them with "or" and drops "one of".
  static constexpr std::string_view two[] = {"a", "b"};
  std::size_t i = 0;
  Status st = read_whole(R"("c")", [&](Reader& r) { return r.read_variant(two, i); });
  EXPECT_EQ(st.error().message(), "unknown variant `c`, expected `a` or `b` at line 1 column 3");
}

TEST(JsonReader, ListsAndMaps) {
  std::vector<std::string> list;
  ASSERT_TRUE(read_whole(R"([ "a" , "b" ])", [&](Reader& r) { return r.read_string_array(list); }));
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  Status bad = read_whole(R"({"a":1})", [&](Reader& r) { return r.read_string_array(list); });
  // Column 0, because a map is reported before its opening brace is consumed.
  EXPECT_EQ(bad.error().message(), "invalid type: map, expected a sequence at line 1 column 0");

  std::vector<std::pair<std::string, std::int64_t>> pairs;
  Status st = read_whole(R"({"x":1,"y":-2})", [&](Reader& r) {
    // Called once per entry, in the order of the text, with the key handed over for the callback
    // to keep. It must read the value itself, and an error it returns ends the map.
    return r.read_map([&](std::string&& k) -> Status {
      std::int64_t v = 0;
      if (Status s = r.read_i64(v); !s) return s;
      pairs.emplace_back(std::move(k), v);
      return {};
    });
  });
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[1].first, "y");
  EXPECT_EQ(pairs[1].second, -2);
}

TEST(JsonReader, LargeListReadInChunksMatchesOneBuffer) {
  std::string body = "[";
  for (int i = 0; i < 2000; ++i) {
    // The line feeds spread the list over 2000 lines, so the reader also passes many line ends
    // between elements.
    if (i) body += ",\n";
    body += R"({"name":"fichier \u00e9 )" + std::to_string(i) + R"(","size":)" + std::to_string(i * 1000003LL) +
            R"(,"flag":)" + (i % 2 ? "true" : "false") + R"(,"ignored":{"a":[1,2.5,"x"]}})";
  }
  body += "]";
  // Shared by both ways of reading, so that only the source differs. A bad element ends the list
  // with its own error, and finish() then makes sure that nothing follows the closing bracket.
  auto read_all = [&](Reader& r, std::vector<Sample>& out) -> Status {
    Status st = r.read_array([&]() -> Status {
      Sample s;
      if (Status e = read_sample(r, s); !e) return e;
      out.push_back(std::move(s));
      return {};
    });
    if (!st) return st;
    return r.finish();
  };
  std::vector<Sample> whole;
  {
    Reader r(body);
    ASSERT_TRUE(read_all(r, whole));
  }
  // The small sizes cut inside names, escapes and numbers; 4096 makes chunks that hold many whole
  // records and cut one at the end.
  for (std::size_t chunk : {1u, 13u, 4096u}) {
    std::vector<Sample> pieces;
    std::size_t pos = 0;
    Reader r([&]() -> Result<std::string_view> {
      std::string_view p = std::string_view(body).substr(pos, chunk);
      pos += p.size();
      return p;
    });
    ASSERT_TRUE(read_all(r, pieces));
    ASSERT_EQ(pieces.size(), whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i) {
      EXPECT_EQ(pieces[i].name, whole[i].name);
      EXPECT_EQ(pieces[i].size, whole[i].size);
      EXPECT_EQ(pieces[i].flag, whole[i].flag);
    }
  }
  ASSERT_EQ(whole.size(), 2000u);
  // Checked against fixed values, because two readings that are wrong in the same way would still
  // agree. The size of record 5 is 5 * 1000003.
  EXPECT_EQ(whole[5].name, "fichier \xc3\xa9 5");
  EXPECT_EQ(whole[5].size, 5000015);
}

TEST(JsonReader, SourceErrorIsReturnedAsIs) {
  int calls = 0;
  Reader r([&]() -> Result<std::string_view> {
    // The first piece ends in the middle of the key "flag", so the reader has to ask for more and
    // meets the failure there.
    if (calls++ == 0) return std::string_view(R"({"name":"a","fl)");
    return Error("connexion interrompue");
  });
  Sample s;
  Status st = read_sample(r, s);
  ASSERT_FALSE(st);
  // The source's own text comes back with no line or column added.
  EXPECT_EQ(st.error().message(), "connexion interrompue");

  // A failure after a complete value is seen by finish().
  calls = 0;
  Reader r2([&]() -> Result<std::string_view> {
    if (calls++ == 0) return std::string_view("12");
    return Error("connexion interrompue");
  });
  std::int64_t v = 0;
  // The digits could go on in the next piece, so the reader has to look past "12" to know that the
  // number has ended. The failure met there does not spoil the finished value; finish() gives it.
  ASSERT_TRUE(r2.read_i64(v));
  Status end = r2.finish();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "connexion interrompue");
}

TEST(JsonReader, OneElementRecordLengthErrorIsSingular) {
  static constexpr FieldSpec fields[] = {{"code", Presence::required}};
  static constexpr RecordSpec one{"C", fields};
  std::string code;
  Status st = read_whole("[]", [&](Reader& r) {
    return r.read_record(one, [&](std::size_t) { return r.read_string(code); });
  });
  // With a single field the message says "1 element", without the plural.
  EXPECT_EQ(st.error().message(), "invalid length 0, expected struct C with 1 element at line 1 column 2");
}

}  // namespace
}  // namespace ostrel::json
