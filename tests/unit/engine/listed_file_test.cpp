#include "engine/listed_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/stored_hash.hpp"

namespace ostrel {
namespace {

const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

Entry plain_file(std::string path) {
  Entry e;
  e.id = "f-1234567890abcdef";
  e.path = std::move(path);
  e.name = e.path.substr(e.path.rfind('/') == std::string::npos ? 0 : e.path.rfind('/') + 1);
  e.size = 1024;
  e.hash = kDigest;
  e.mtime = 1700000000123;
  e.version = 7;
  e.share_count = 2;
  return e;
}

// Every entry the pass keeps comes back from its record exactly as it was read.
TEST(ListedFile, GivesBackTheEntryAsRead) {
  struct Case {
    const char* what;
    Entry entry;
  };
  std::vector<Case> cases;
  const auto add = [&cases](const char* what, const std::string& path, const auto& change) {
    Entry e = plain_file(path);
    change(e);
    cases.push_back({what, std::move(e)});
  };
  add("plain file in a folder", "Docs/a/report.txt", [](Entry&) {});
  add("at the top of the server", "report.txt", [](Entry&) {});
  add("no hash", "Docs/x", [](Entry& e) { e.hash.reset(); });
  add("empty hash text", "Docs/x", [](Entry& e) { e.hash = ""; });
  add("hash in upper case", "Docs/x",
      [](Entry& e) { e.hash = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"; });
  add("hash that is no digest", "Docs/x", [](Entry& e) { e.hash = "not a digest"; });
  add("name other than the last segment", "Docs/x", [](Entry& e) { e.name = "another name"; });
  add("empty name", "Docs/x", [](Entry& e) { e.name = ""; });
  add("every optional value, some empty", "Docs/shared.txt", [](Entry& e) {
    e.perms = 0;
    e.shared_by = "alice";
    e.modified_by = "";
    e.origin_via = "via";
    e.origin_device = "laptop";
  });
  add("one rare value", "Docs/y", [](Entry& e) {
    e.perms = 6;
    e.modified_by = "bob";
  });
  add("folder, negative size", "Docs/z", [](Entry& e) {
    e.is_dir = true;
    e.size = -1;
    e.share_count = 0;
  });
  // One table for all: records that share rare values must not mix them up.
  ListedFiles table;
  std::vector<std::string> rels;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    rels.push_back("case" + std::to_string(cases.size() - i) + "/" + cases[i].entry.path);
    Entry copy = cases[i].entry;
    table.add(rels.back(), std::move(copy));
  }
  table.finish();
  ASSERT_EQ(table.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const ListedFile* kept = table.find(rels[i]);
    ASSERT_NE(kept, nullptr) << c.what;
    EXPECT_EQ(table.entry(*kept, c.entry.path), c.entry) << c.what;
    EXPECT_EQ(kept->has_hash(), c.entry.hash.has_value()) << c.what;
    EXPECT_EQ(kept->hash(), c.entry.hash) << c.what;
    if (c.entry.hash) {
      EXPECT_TRUE(kept->stored_hash() == StoredHash(*c.entry.hash)) << c.what;
    }
  }
}

// A path listed twice keeps its last entry, whatever the order of the listing;
// a path not listed is not found.
TEST(ListedFiles, LastEntryOfAPathWinsInAnyOrder) {
  ListedFiles table;
  Entry first = plain_file("Docs/b");
  first.version = 1;
  first.modified_by = "alice";
  Entry second = plain_file("Docs/b");
  second.version = 2;
  table.add("b", plain_file("Docs/b"));
  table.add("c", plain_file("Docs/c"));
  table.add("a", plain_file("Docs/a"));
  table.add("b", Entry(first));
  table.add("b", Entry(second));
  table.finish();
  std::vector<std::string> order;
  for (const auto& [rel, file] : table) order.emplace_back(rel);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_NE(table.find("b"), nullptr);
  EXPECT_EQ(table.entry(*table.find("b"), "Docs/b"), second);
  EXPECT_EQ(table.find("d"), nullptr);
  EXPECT_EQ(table.find(""), nullptr);
  EXPECT_EQ(ListedFiles().find("a"), nullptr);
}

// The kept hash compares with a base version as the texts compare.
TEST(ListedFile, HashComparesWithTheBaseAsText) {
  ListedFiles table;
  table.add("b", plain_file("a/b"));
  table.finish();
  const ListedFile& kept = *table.find("b");
  EXPECT_TRUE(StoredHash(kDigest) == kept.stored_hash());
  std::string other = kDigest;
  other.back() = '0';
  EXPECT_FALSE(StoredHash(other) == kept.stored_hash());
  std::string upper = kDigest;
  upper[10] = 'A';
  EXPECT_FALSE(StoredHash(upper) == kept.stored_hash());
}

}  // namespace
}  // namespace ostrel
