// Records read by name: every key lands in its own member whatever the order
// of the rows, the array form follows the rows, and errors are the reader's.
#include "json/record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::json {
namespace {

// The defaulted equality compares every member, so the tests also notice a field that a failed
// read has filled in or left at its default.
struct Pair {
  std::string first;
  std::string second;
  std::optional<std::int64_t> size;
  std::vector<std::string> tags;
  bool flag = false;

  friend bool operator==(const Pair&, const Pair&) = default;
};

// Stores the opposite of what it reads: false in the text gives flag true. A read error is
// returned before p is touched.
Status read_flag_inverted(Reader& r, Pair& p) {
  bool v = false;
  if (Status s = r.read_bool(v); !s) return s;
  p.flag = !v;
  return {};
}

constexpr Record kInOrder{"Pair", {
    member<&Pair::first>("first"),
    member<&Pair::second>("second"),
    member<&Pair::size>("size", Presence::optional_in_object),
    member<&Pair::tags>("tags", Presence::optional),
    custom<Pair>("not_flag", Presence::required, read_flag_inverted),
}};

// The same fields, rows reversed: reading an object must give the same record.
constexpr Record kReversed{"Pair", {
    custom<Pair>("not_flag", Presence::required, read_flag_inverted),
    member<&Pair::tags>("tags", Presence::optional),
    member<&Pair::size>("size", Presence::optional_in_object),
    member<&Pair::second>("second"),
    member<&Pair::first>("first"),
}};

// Turns the outcome into one string, ok or the error message, so a case can hold either. out is
// not reset, and after an error it keeps the fields read up to that point.
template <class R>
std::string read_text(const R& record, std::string_view text, Pair& out) {
  Status s = read_whole(text, [&](Reader& r) { return record.read(r, out); });
  return s ? "ok" : s.error().message();
}

TEST(Record, EachKeyIsReadIntoItsOwnMemberWhateverTheRowOrder) {
  struct Case {
    std::string_view text;
    std::string outcome;
    Pair want;
  };
  // Leaving out size and tags is no error, but leaving out not_flag is, and it is reported at the
  // closing brace, column 40. The unknown key other is skipped with its whole value. A duplicate
  // is refused at the end of the second key, column 20, so first keeps its earlier value a.
  const Case cases[] = {
      {R"({"first":"a","second":"b","size":3,"tags":["x"],"not_flag":false})", "ok", {"a", "b", 3, {"x"}, true}},
      {R"({"not_flag":true,"second":"b","first":"a"})", "ok", {"a", "b", std::nullopt, {}, false}},
      {R"({"second":"b","first":"a","other":[1,2]})", "missing field `not_flag` at line 1 column 40", {"a", "b", std::nullopt, {}, false}},
      {R"({"first":"a","first":"b"})", "duplicate field `first` at line 1 column 20", {"a", "", std::nullopt, {}, false}},
      {R"({"first":1})", "invalid type: integer `1`, expected a string at line 1 column 10", {}},
  };
  for (const auto& c : cases) {
    // Both records are fresh for each case, since read_text would otherwise leave values from the
    // case before.
    Pair forward, reversed;
    EXPECT_EQ(read_text(kInOrder, c.text, forward), c.outcome) << c.text;
    EXPECT_EQ(read_text(kReversed, c.text, reversed), c.outcome) << c.text;
    EXPECT_EQ(forward, c.want) << c.text;
    EXPECT_EQ(reversed, c.want) << c.text;
  }
}

TEST(Record, TheArrayFormFollowsTheRows) {
  Pair forward, reversed;
  // Without keys, position alone picks the row. The null fills the place of size, so that tags and
  // not_flag stay in theirs.
  EXPECT_EQ(read_text(kInOrder, R"(["a","b",null,["t"],true])", forward), "ok");
  EXPECT_EQ(forward, (Pair{"a", "b", std::nullopt, {"t"}, false}));
  EXPECT_EQ(read_text(kReversed, R"([true,["t"],null,"b","a"])", reversed), "ok");
  EXPECT_EQ(reversed, forward);
  // One element for five rows fails at the closing bracket, column 5.
  EXPECT_EQ(read_text(kInOrder, R"(["a"])", forward), "invalid length 1, expected struct Pair with 5 elements at line 1 column 5");
}

TEST(Record, KeysAreFoundByName) {
  // size is the middle one of five rows, so reversing them leaves it at index 2, while first moves
  // from 0 to 4.
  static_assert(kInOrder.index_of("size") == 2);
  static_assert(kReversed.index_of("size") == 2);
  static_assert(kInOrder.index_of("first") == 0 && kReversed.index_of("first") == 4);
  // An unknown name gives the number of rows, 5, one past the last valid index, so a caller has to
  // compare before using it.
  static_assert(kInOrder.index_of("other") == 5);
}

}  // namespace
}  // namespace ostrel::json
