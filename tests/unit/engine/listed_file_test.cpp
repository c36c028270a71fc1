#include "engine/listed_file.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/base_map.hpp"
#include "engine/stored_hash.hpp"

namespace ostrel {
namespace {

const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Another digest with the same first bytes as kDigest.
const std::string kSameStart = "01234567" + std::string(56, 'e');
const std::string kOther = std::string(64, 'f');

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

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

struct Case {
  const char* what;
  Entry entry;
};

// Entries with every odd value a server may send.
std::vector<Case> odd_entries() {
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
  add("hash one digit short", "Docs/x", [](Entry& e) { e.hash = kDigest.substr(1); });
  add("long hash text", "Docs/x", [](Entry& e) { e.hash = std::string(300, 'h'); });
  add("another digest", "Docs/x", [](Entry& e) { e.hash = kOther; });
  add("a digest that starts as the base's", "Docs/x", [](Entry& e) { e.hash = kSameStart; });
  add("name other than the last segment", "Docs/x", [](Entry& e) { e.name = "another name"; });
  add("empty name", "Docs/x", [](Entry& e) { e.name = ""; });
  add("name of the whole path", "Docs/x", [](Entry& e) { e.name = "Docs/x"; });
  add("empty id", "Docs/x", [](Entry& e) { e.id = ""; });
  add("long id with a NUL", "Docs/x", [](Entry& e) { e.id = std::string(200, 'i') + std::string("\0z", 2); });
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
  add("same rare value again", "Docs/y2", [](Entry& e) {
    e.perms = 6;
    e.modified_by = "bob";
  });
  add("negative share count, huge perms", "Docs/y3", [](Entry& e) {
    e.share_count = -3;
    e.perms = kMax;
  });
  add("folder, negative size", "Docs/z", [](Entry& e) {
    e.is_dir = true;
    e.size = -1;
    e.share_count = 0;
  });
  add("zeros", "Docs/0", [](Entry& e) {
    e.size = 0;
    e.mtime = 0;
    e.version = 0;
    e.share_count = 0;
  });
  add("smallest values", "Docs/min", [](Entry& e) {
    e.size = kMin;
    e.mtime = kMin;
    e.version = kMin;
  });
  add("largest values", "Docs/max", [](Entry& e) {
    e.size = kMax;
    e.mtime = kMax;
    e.version = kMax;
  });
  add("values at the edges of a byte", "Docs/edge", [](Entry& e) {
    e.size = 63;
    e.mtime = -64;
    e.version = 64;
  });
  add("time before 1970", "Docs/old", [](Entry& e) { e.mtime = -86400000; });
  return cases;
}

// The base versions a state may hold at a listed path, against the listed hash.
struct BaseCase {
  const char* what;
  std::optional<std::string> base;  // none: the state does not know the path
};
std::vector<BaseCase> bases_for(const Entry& e) {
  std::vector<BaseCase> out = {{"no base", std::nullopt},
                               {"base of another digest", kOther},
                               {"base with the same first bytes", kSameStart},
                               {"base that is no digest", std::string("not a digest")},
                               {"empty base", std::string()}};
  if (e.hash) out.push_back({"base equal to the listed hash", *e.hash});
  return out;
}

// Every entry the pass keeps comes back from its record exactly as it was
// read, whatever base version the state holds at its path, in one table (so
// that records sharing rare values do not mix them up) filled out of order.
TEST(ListedFiles, GiveBackTheEntryAsReadWhateverTheBase) {
  struct Row {
    std::string what;
    std::string rel;
    Entry entry;
    std::optional<StoredHash> base;
  };
  std::vector<Row> rows;
  for (const Case& c : odd_entries()) {
    for (const BaseCase& b : bases_for(c.entry)) {
      Row r{std::string(c.what) + ", " + b.what, "", c.entry, std::nullopt};
      if (b.base) r.base = StoredHash(*b.base);
      r.rel = "case" + std::to_string(1000 - rows.size()) + "/" + c.entry.path;
      rows.push_back(std::move(r));
    }
  }
  ListedFiles table;
  for (const Row& r : rows) table.add(r.rel, Entry(r.entry), r.base ? &*r.base : nullptr);
  table.finish();
  ASSERT_EQ(table.size(), rows.size());
  std::map<std::string, const Row*> model;
  for (const Row& r : rows) model.emplace(r.rel, &r);
  auto it = table.begin();
  for (const auto& [rel, r] : model) {
    ASSERT_NE(it, table.end());
    EXPECT_EQ(it->first, rel);
    ++it;
    const std::optional<ListedFile> kept = table.find(rel);
    ASSERT_TRUE(kept) << r->what;
    const StoredHash* base = r->base ? &*r->base : nullptr;
    EXPECT_EQ(table.entry(*kept, r->entry.path, base), r->entry) << r->what;
    EXPECT_EQ(table.hash(*kept, base), r->entry.hash) << r->what;
    EXPECT_EQ(kept->has_hash(), r->entry.hash.has_value()) << r->what;
    EXPECT_EQ(kept->is_dir(), r->entry.is_dir) << r->what;
    // The hash compares with any base as the two texts compare; a record that
    // stands for its hash by the base it was listed with tells another base
    // apart by the check, which one base in four thousand million passes
    // (kSameStart is made to).
    const bool by_base = r->base && r->entry.hash && *r->base == *r->entry.hash;
    for (const BaseCase& other : bases_for(r->entry)) {
      if (!other.base || (by_base && *other.base == kSameStart)) continue;
      EXPECT_EQ(table.same_hash(*kept, StoredHash(*other.base)), r->entry.hash == *other.base)
          << r->what << ", against " << other.what;
    }
  }
  EXPECT_EQ(it, table.end());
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
  second.hash = kOther;
  const StoredHash base(kDigest);
  table.add("b", plain_file("Docs/b"), &base);
  table.add("c", plain_file("Docs/c"));
  table.add("a", plain_file("Docs/a"));
  table.add("b", Entry(first), &base);
  table.add("b", Entry(second), &base);
  table.finish();
  std::vector<std::string> order;
  for (const auto& [rel, file] : table) order.emplace_back(rel);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_TRUE(table.find("b"));
  EXPECT_EQ(table.entry(*table.find("b"), "Docs/b", &base), second);
  EXPECT_FALSE(table.find("d"));
  EXPECT_FALSE(table.find(""));
  EXPECT_FALSE(ListedFiles().find("a"));
}

// A record that stands for its hash by the state's base version refuses to
// be read with another base rather than give a hash the server never listed;
// the hashes kept before the state forgets a folder read back without it.
TEST(ListedFiles, HashOfTheBaseNeedsThatBaseOrAKeptCopy) {
  const StoredHash listed_base(kDigest);
  BaseMap state;
  for (const char* rel : {"share/a", "share/sub/b", "shared", "zz"}) state.insert_or_assign(rel, Base{listed_base, 1, 2});
  ListedFiles table;
  for (const char* rel : {"share/a", "share/sub/b", "shared", "zz"})
    table.add(rel, plain_file(std::string("Docs/") + rel), &listed_base);
  table.finish();
  const StoredHash same_start(kSameStart);
  for (const char* rel : {"share/a", "shared"}) {
    const ListedFile f = *table.find(rel);
    EXPECT_THROW(table.hash(f, nullptr), std::logic_error) << rel;
    const StoredHash text("not a digest");
    EXPECT_THROW(table.hash(f, &text), std::logic_error) << rel;
    const StoredHash other(kOther);
    EXPECT_THROW(table.entry(f, std::string("Docs/") + rel, &other), std::logic_error) << rel;
    EXPECT_FALSE(table.same_hash(f, other)) << rel;
  }

  table.keep_base_hashes_below("share", state);
  state.erase("share/a");
  state.erase("share/sub/b");
  for (const char* rel : {"share/a", "share/sub/b"}) {
    const ListedFile f = *table.find(rel);
    EXPECT_EQ(table.hash(f, nullptr), kDigest) << rel;
    EXPECT_EQ(table.entry(f, std::string("Docs/") + rel, nullptr), plain_file(std::string("Docs/") + rel)) << rel;
    EXPECT_TRUE(table.same_hash(f, listed_base)) << rel;
    EXPECT_FALSE(table.same_hash(f, same_start)) << rel;
  }
  // Beside the folder, nothing was kept.
  EXPECT_THROW(table.hash(*table.find("shared"), nullptr), std::logic_error);
  EXPECT_EQ(table.hash(*table.find("shared"), &listed_base), kDigest);
}

}  // namespace
}  // namespace ostrel
