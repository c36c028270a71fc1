/*
 * Fills PathTable and a std::map with the same rows and requires the same contents, order and
 * lookups from both. Rows may come in any order and repeat, the last value given for a path wins,
 * and finish() leaves one row per path in byte order. Lookups by path also work before finish(),
 * while walking the table, size() and lower_bound() are tested only after it. A table can keep
 * text too, either through store(), whose TextRef is read back with text(), or as bytes placed
 * after a path and read with bytes_after().
 */
#include "engine/path_table.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ostrel {
namespace {

using Rows = std::vector<std::pair<std::string, int>>;

// What a std::map filled by insert_or_assign in the same order holds.
std::map<std::string, int> expected_of(const Rows& rows) {
  std::map<std::string, int> out;
  // emplace would keep the first value of a repeated path; here the last must win.
  for (const auto& [path, value] : rows) out.insert_or_assign(path, value);
  return out;
}

Rows rows_of(const PathTable<int>& table) {
  Rows out;
  for (const auto& [path, value] : table) out.emplace_back(path, value);
  return out;
}

// Whatever the order and the repeats, the finished table holds what a map
// filled the same way holds, in the same order; every lookup agrees with it,
// before finish() too.
TEST(PathTable, HoldsWhatAMapFilledTheSameWayHolds) {
  struct Case {
    const char* what;
    Rows rows;
  };
  // In the case with three repeats, six rows shrink to three: a=6, m=4, x=5. In the byte order
  // case "Z" comes before "a", and "é" after "z". The paths with a NUL are built with an explicit
  // length, as a plain literal would stop at that byte.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"one row", {{"a", 1}}},
      {"ascending", {{"a", 1}, {"a/b", 2}, {"b", 3}}},
      {"descending", {{"c", 1}, {"b", 2}, {"a", 3}}},
      {"repeat in a row", {{"a", 1}, {"a", 2}, {"b", 3}}},
      {"repeat later, ascending around it", {{"a", 1}, {"b", 2}, {"a", 3}, {"c", 4}}},
      {"repeat three times, out of order", {{"x", 1}, {"a", 2}, {"x", 3}, {"m", 4}, {"x", 5}, {"a", 6}}},
      {"byte order, not letters", {{"é", 1}, {"z", 2}, {"Z", 3}, {"a b", 4}, {"a/b", 5}, {"a!", 6}, {"a", 7}}},
      {"empty path and long paths",
       {{"", 1}, {std::string(300, 'q') + "/end", 2}, {std::string(300, 'q'), 3}, {"", 4}}},
      {"a NUL inside a path", {{std::string("a\0b", 3), 1}, {"a", 2}, {std::string("a\0a", 3), 3}}},
  };
  // Not absent everywhere: "" is a real row in the case with the empty path, so the checks ask the
  // map what to expect. 299 times "q" is a prefix of a stored path and must not be taken for it.
  const std::vector<std::string> absent = {"", "0", "a/", "aa", "b/c", "zz", std::string(299, 'q'), "\xff"};
  for (const auto& c : cases) {
    const std::map<std::string, int> expected = expected_of(c.rows);
    PathTable<int> table;
    for (const auto& [path, value] : c.rows) table.add(path, value);
    // Looks up every path while rows are still as added, so a repeat must already give its last
    // value.
    for (const auto& [path, value] : expected) {
      ASSERT_NE(table.find(path), nullptr) << c.what << ": " << path;
      EXPECT_EQ(*table.find(path), value) << c.what << " (not finished): " << path;
    }
    table.finish();
    EXPECT_EQ(rows_of(table), Rows(expected.begin(), expected.end())) << c.what;
    EXPECT_EQ(table.size(), expected.size()) << c.what;
    EXPECT_EQ(table.empty(), expected.empty()) << c.what;
    for (const auto& [path, value] : expected) {
      ASSERT_NE(table.find(path), nullptr) << c.what << ": " << path;
      EXPECT_EQ(*table.find(path), value) << c.what << ": " << path;
    }
    for (const auto& path : absent) {
      EXPECT_EQ(table.contains(path), expected.count(path) > 0) << c.what << ": " << path;
      const auto lower = table.lower_bound(path);
      const auto map_lower = expected.lower_bound(path);
      EXPECT_EQ(lower == table.end(), map_lower == expected.end()) << c.what << ": " << path;
      // A failed EXPECT_ does not stop the test, so this keeps it from reading through an end
      // iterator.
      if (lower != table.end() && map_lower != expected.end()) {
        EXPECT_EQ(lower->first, map_lower->first) << c.what;
      }
    }
  }
}

// Texts kept beside the rows read back as stored, however the buffer grew.
TEST(PathTable, KeepsTextsOfTheValues) {
  PathTable<TextRef> table;
  std::vector<std::pair<std::string, std::string>> given;
  for (int i = 0; i < 2000; ++i) {
    // 7919 and 1500 share no factor, so the first 1500 rounds make each path once in scattered
    // order and the last 500 repeat the first 500. "p0" is added for i = 0 and i = 1500 and must
    // end with "text of 1500".
    const std::string path = "p" + std::to_string((i * 7919) % 1500);
    const std::string text = "text of " + std::to_string(i);
    table.add(path, table.store(text));
    given.emplace_back(path, text);
  }
  table.finish();
  std::map<std::string, std::string> expected;
  for (const auto& [path, text] : given) expected.insert_or_assign(path, text);
  ASSERT_EQ(table.size(), expected.size());
  for (const auto& [path, text] : expected) {
    ASSERT_NE(table.find(path), nullptr) << path;
    EXPECT_EQ(table.text(*table.find(path)), text) << path;
  }
}

// Paths and texts that fill many blocks of the buffer, one of them longer than
// a block, read back whole at every block's edge, in a copy too.
TEST(PathTable, TextsAcrossManyBlocksReadBackWhole) {
  PathTable<TextRef> table;
  std::map<std::string, std::string> expected;
  for (int i = 0; i < 6000; ++i) {
    char key[16];
    // The fixed width makes the keys ascend as they are added, and 8 characters with the closing
    // NUL fit the buffer.
    std::snprintf(key, sizeof key, "d/%06d", i);
    // Lengths run from 100 to 999 bytes, except for one text of 3 MiB that no single block can
    // hold.
    const std::size_t n = i == 3001 ? (3u << 20) : 100 + (i * 37) % 900;
    std::string text(n, static_cast<char>('a' + i % 26));
    // The letter returns every 26 rows, so the number is what makes each text different and shows
    // up a neighbour's text read by mistake.
    text += std::to_string(i);
    table.add(key, table.store(text));
    expected.emplace(key, std::move(text));
  }
  table.finish();
  // The TextRefs copied with the rows must give the same texts when read through the copy.
  const PathTable<TextRef> copy = table;
  // The cast gives both pointers one type, which the braced list needs.
  for (const PathTable<TextRef>* t : {static_cast<const PathTable<TextRef>*>(&table), &copy}) {
    ASSERT_EQ(t->size(), expected.size());
    auto it = t->begin();
    for (const auto& [key, text] : expected) {
      ASSERT_EQ(it->first, key);
      ASSERT_EQ(t->text(it->second), text) << key;
      ++it;
    }
  }
}

// Bytes kept right after each path read back as given, the last given for a
// repeated path, before and after finish(), at every block's edge too; the row
// found for a path is the one a map holds.
TEST(PathTable, TailsReadBackAsAMapHoldsThem) {
  struct Row {
    std::string path;
    int value;
    std::string tail;
  };
  struct Case {
    const char* what;
    std::vector<Row> rows;
  };
  std::vector<Case> cases = {
      {"ascending", {{"a", 1, "x"}, {"a/b", 2, "yy"}, {"b", 3, std::string("\0z", 2)}}},
      {"descending", {{"c", 1, "1"}, {"b", 2, "22"}, {"a", 3, "333"}}},
      {"repeat in a row, the later tail wins", {{"a", 1, "old"}, {"a", 2, "new!"}, {"b", 3, "b"}}},
      {"repeat later, out of order", {{"x", 1, "x1"}, {"a", 2, "a1"}, {"x", 3, "x2"}, {"m", 4, "m"}, {"a", 5, "a2"}}},
      {"empty path", {{"", 1, "root"}, {"a", 2, "a"}, {"", 3, "root again"}}},
      {"a tail longer than a block", {{"a", 1, std::string((1u << 20) + 5, 't')}, {"b", 2, "after"}}},
  };
  // Rows that fill blocks to their last byte and past it.
  Case edges{"rows across block edges", {}};
  for (int i = 0; i < 3000; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "e/%05d", i);
    // Tails are 700 to 2099 bytes and a closing "|", so row ends fall at many different offsets.
    // The mark shows that the last byte read belongs to this row.
    edges.rows.push_back({key, i, std::string(700 + (i * 131) % 1400, static_cast<char>('a' + i % 26)) + "|"});
  }
  cases.push_back(std::move(edges));
  const std::vector<std::string> absent = {"0", "a/", "aa", "e/", "e/99999", "zz"};
  for (const auto& c : cases) {
    std::map<std::string, std::pair<int, std::string>> expected;
    PathTable<int> table;
    for (const Row& r : c.rows) {
      table.add(r.path, r.tail, r.value);
      expected.insert_or_assign(r.path, std::make_pair(r.value, r.tail));
    }
    // The first round checks the rows as added, the second the finished table.
    for (int finished = 0; finished < 2; ++finished) {
      if (finished) {
        table.finish();
        ASSERT_EQ(table.size(), expected.size()) << c.what;
      }
      for (const auto& [path, kept] : expected) {
        const auto row = table.find_row(path);
        ASSERT_NE(row, table.end()) << c.what << ": " << path;
        EXPECT_EQ(row->first, path) << c.what;
        EXPECT_EQ(row->second, kept.first) << c.what << ": " << path;
        // bytes_after gives only where the tail starts, so the reader has to know its length; here
        // it comes from the map. An explicit length also lets a tail contain a zero byte, as in
        // the first case.
        EXPECT_EQ(std::string(table.bytes_after(row), kept.second.size()), kept.second) << c.what << ": " << path;
      }
      for (const auto& path : absent) {
        if (!expected.contains(path)) {
          EXPECT_EQ(table.find_row(path), table.end()) << c.what << ": " << path;
        }
      }
    }
    // Checks that each tail stays with its path when the rows are walked in order, not only when
    // they are looked up.
    auto it = table.begin();
    for (const auto& [path, kept] : expected) {
      ASSERT_NE(it, table.end());
      EXPECT_EQ(it->first, path) << c.what;
      EXPECT_EQ(std::string(table.bytes_after(it), kept.second.size()), kept.second) << c.what;
      ++it;
    }
  }
}

}  // namespace
}  // namespace ostrel
