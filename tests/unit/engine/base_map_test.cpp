/*
 * Runs BaseMap, an ordered map from paths to Base values kept in leaves, beside std::map and
 * demands the same results from both. Hand-written cases fix byte order, lookups of absent paths,
 * insertion results, folder erasure and copying. The larger tests apply each change to a BaseMap
 * and a Reference in step, then pass both to expect_same, which compares contents in both
 * directions and bounds the number of leaves. The helper numbered() fills a map with ordered
 * paths, and its optional second argument receives the same entries for that comparison.
 */
#include "engine/base_map.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel {
namespace {

// A 64-character value, mixed with short ones such as "text 4" so that one map holds hashes of
// very different lengths.
const std::string kHash = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";

using Reference = std::map<std::string, Base>;

// The map's entries in ascending order, then in descending order walking back
// from end(): both must be the reference's.
void expect_same(const BaseMap& map, const Reference& ref) {
  // The sizes must agree before the walks start, since the backward walk reads the reference
  // without testing for its end. A failed ASSERT leaves only this helper; the calling test goes
  // on.
  ASSERT_EQ(map.size(), ref.size());
  EXPECT_EQ(map.empty(), ref.empty());
  auto r = ref.begin();
  for (const auto& [path, base] : map) {
    // Tested before r is read, in case the map yields more entries than its size() says.
    ASSERT_NE(r, ref.end());
    ASSERT_EQ(path, r->first);
    ASSERT_EQ(base, r->second) << path;
    ++r;
  }
  auto back = ref.rbegin();
  // The step back comes before the read because end() refers to no entry. On an empty map the body
  // doesn't run.
  for (auto it = map.end(); it != map.begin();) {
    --it;
    ASSERT_EQ(it->first, back->first);
    ++back;
  }
  // However it got there, the leaves stay at least half full but for the
  // last one.
  EXPECT_LE(map.leaves(), map.size() / (BaseMap::kLeafCapacity / 2) + 1);
}

std::vector<std::string> keys_of(const BaseMap& map) {
  std::vector<std::string> out;
  // Builds a std::string from each path, so the list stays valid when the map changes later.
  for (const auto& [path, base] : map) out.emplace_back(path);
  return out;
}

TEST(BaseMap, IteratesInAscendingByteOrder) {
  // Covers the empty path, an embedded NUL, bytes above 0x7f and lengths on both sides of 255.
  // Byte order puts "a" before "a b" (0x20), then "a!" (0x21), then "a/b" (0x2f), and the two-byte
  // "\xc3\xa9" after "zz".
  const std::vector<std::string> paths = {
      "b",   "a", "\xc3\xa9", "a/b", "a b", "A", "", std::string(300, 'z'), "a/b/c", "a!", "\x7f", "\xff",
      "zz",  std::string(254, 'y'), std::string(255, 'y'), std::string(256, 'y'), std::string("n\0ul", 4)};
  BaseMap map;
  for (const auto& p : paths) map[p] = Base{kHash, p.size(), 1};
  // std::string compares its bytes as unsigned values, so the set supplies the expected order
  // independently of BaseMap.
  const std::set<std::string> expected(paths.begin(), paths.end());
  EXPECT_EQ(keys_of(map), std::vector<std::string>(expected.begin(), expected.end()));
  for (const auto& p : paths) {
    SCOPED_TRACE(p.size());
    ASSERT_NE(map.find(p), map.end());
    EXPECT_EQ(map.find(p)->first, p);
    // Each entry was stored with its path's length as size, so a value attached to a path of
    // another length shows here.
    EXPECT_EQ(map.at(p).size, p.size());
  }
}

TEST(BaseMap, LookupsOfAbsentPaths) {
  BaseMap map = {{"b", Base{"h", 1, 1}}, {"d", Base{"h", 2, 2}}};
  struct Case {
    std::string path;
    const char* lower_bound;  // null: end()
  };
  // "b\x01" has "b" as a prefix and sorts just after it, so its lower bound is "d". "\xff" lies
  // past "d" only when bytes compare unsigned; as signed chars it would come first.
  const Case cases[] = {{"", "b"}, {"a", "b"}, {"b", "b"}, {"b\x01", "d"}, {"c", "d"}, {"d", "d"}, {"e", nullptr},
                        {"\xff", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto lb = map.lower_bound(c.path);
    if (c.lower_bound) {
      ASSERT_NE(lb, map.end());
      EXPECT_EQ(lb->first, c.lower_bound);
    } else {
      EXPECT_EQ(lb, map.end());
    }
    const bool present = c.path == "b" || c.path == "d";
    EXPECT_EQ(map.count(c.path), present ? 1u : 0u);
    EXPECT_EQ(map.find(c.path) != map.end(), present);
  }
  // Unlike operator[], at() must not create the missing entry; the size check below relies on
  // that.
  EXPECT_THROW(map.at("c"), std::out_of_range);
  EXPECT_EQ(map.size(), 2u);  // nothing above inserted anything
  EXPECT_EQ(map.erase("c"), 0u);
  const BaseMap empty;
  EXPECT_EQ(empty.find("a"), empty.end());
  EXPECT_EQ(empty.lower_bound("a"), empty.end());
}

TEST(BaseMap, InsertionsTellNewFromExisting) {
  BaseMap map;
  auto [it, fresh] = map.try_emplace("a");
  EXPECT_TRUE(fresh);
  EXPECT_EQ(it->second, Base{});
  // Writing through the returned iterator changes the stored value, which the at() below reads
  // back.
  it->second.size = 7;
  EXPECT_FALSE(map.try_emplace("a").second);
  EXPECT_EQ(map.at("a").size, 7u);  // try_emplace leaves an existing value alone
  EXPECT_FALSE(map.insert_or_assign("a", Base{"x", 8, 9}).second);
  EXPECT_EQ(map.at("a"), (Base{"x", 8, 9}));
  // "0" sorts before "a", so this insertion goes in front of the first entry.
  EXPECT_TRUE(map.insert_or_assign("0", Base{"y", 1, 2}).second);
  // operator[] first creates a default Base, then one field is set, hence the empty hash and zero
  // size expected below.
  map["b"].mtime_ms = 5;
  EXPECT_EQ(keys_of(map), (std::vector<std::string>{"0", "a", "b"}));
  EXPECT_EQ(map.at("b"), (Base{"", 0, 5}));
  // Of two entries with the same path in a list, the first is kept (as in std::map).
  const BaseMap listed = {{"k", Base{"first", 1, 1}}, {"k", Base{"second", 2, 2}}};
  EXPECT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed.at("k").hash, "first");
}

// A map of n paths "p00000" ... in ascending order, over many leaves.
BaseMap numbered(int n, Reference* ref = nullptr) {
  BaseMap map;
  for (int i = 0; i < n; ++i) {
    char buf[16];
    // Padding to five digits makes byte order equal number order ("p00009" before "p00010"). This
    // holds for n up to 100000.
    std::snprintf(buf, sizeof buf, "p%05d", i);
    // Size and time both equal the index, so a misplaced value is recognisable; the copy test
    // counts on "p00010" having size 10.
    map.insert_or_assign(buf, Base{i % 2 ? kHash : "text " + std::to_string(i), std::uint64_t(i), i});
    if (ref) (*ref)[buf] = Base{i % 2 ? kHash : "text " + std::to_string(i), std::uint64_t(i), i};
  }
  return map;
}

TEST(BaseMap, EraseByIteratorReturnsTheNextEntryAcrossLeaves) {
  // Ten times a leaf's capacity, so the sweep has to cross from one leaf to the next repeatedly.
  const int n = 10 * static_cast<int>(BaseMap::kLeafCapacity);
  // Erasing every k-th entry in one sweep, as a loop over erase(it) does.
  for (int k : {1, 2, 3, 7, 64, 65}) {
    SCOPED_TRACE(k);
    Reference ref;
    BaseMap map = numbered(n, &ref);
    // Counts original positions, erased ones included: with k = 3, entries 0, 3 and 6 go whatever
    // the erasures shift. With k = 1 the map is emptied from the front.
    int i = 0;
    auto r = ref.begin();
    for (auto it = map.begin(); it != map.end(); ++i) {
      ASSERT_EQ(it->first, r->first);
      if (i % k == 0) {
        // The loop continues only from the iterator erase returns, and map.end() is asked for
        // again on each turn, as the erasure may have changed the leaves.
        it = map.erase(it);
        r = ref.erase(r);
        if (r == ref.end()) {
          ASSERT_EQ(it, map.end());
        } else {
          ASSERT_NE(it, map.end());
          ASSERT_EQ(it->first, r->first);
        }
      } else {
        ++it;
        ++r;
      }
    }
    expect_same(map, ref);
  }
}

TEST(BaseMap, PrefixScansEraseExactlyTheFolder) {
  BaseMap map;
  Reference ref;
  // "doc!" (0x21) sorts just before "doc/" (0x2f) and "doc0" (0x30) just after it, so a scan
  // starting too early or stopping too late takes a neighbour with it.
  for (const char* p : {"doc", "doc!", "doc/a", "doc/b/c", "doc0", "docs/a", "a", "z"}) {
    map[p] = Base{};
    ref[p] = Base{};
  }
  for (int i = 0; i < 500; ++i) {
    map["doc/n" + std::to_string(i)] = Base{};
    ref["doc/n" + std::to_string(i)] = Base{};
  }
  const std::string prefix = "doc/";
  // Paths sharing a prefix are contiguous in byte order, so the scan starts at the first one and
  // may stop at the first mismatch. The end test must come before the path is read.
  for (auto it = map.lower_bound(prefix); it != map.end() && it->first.compare(0, prefix.size(), prefix) == 0;)
    it = map.erase(it);
  // Tests each entry on its own, so the expected result doesn't depend on the order of the paths.
  std::erase_if(ref, [&](const auto& kv) { return kv.first.starts_with(prefix); });
  expect_same(map, ref);
  EXPECT_EQ(keys_of(map), (std::vector<std::string>{"a", "doc", "doc!", "doc0", "docs/a", "z"}));
}

TEST(BaseMap, EraseIfKeepsTheRestInOrder) {
  const int n = 20 * static_cast<int>(BaseMap::kLeafCapacity) + 5;
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas below can't capture; they can still use n because
    // it is a constant.
    bool (*erased)(int i);
  };
  const Case cases[] = {
      {"none", [](int) { return false; }},
      {"all", [](int) { return true; }},
      {"first", [](int i) { return i == 0; }},
      {"last", [](int i) { return i == n - 1; }},
      {"odd", [](int i) { return i % 2 == 1; }},
      {"most", [](int i) { return i % 97 != 0; }},
      {"a run in the middle", [](int i) { return i > 300 && i < 900; }},
      {"the second half", [](int i) { return i >= n / 2; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reference ref;
    BaseMap map = numbered(n, &ref);
    // Turns a path back into its number: "p00042" loses the "p" and gives 42. At this point the
    // map holds only paths of that form.
    const auto index = [](std::string_view path) { return std::stoi(std::string(path.substr(1))); };
    const std::size_t erased = erase_if(map, [&](const auto& kv) { return c.erased(index(kv.first)); });
    const std::size_t expected = std::erase_if(ref, [&](const auto& kv) { return c.erased(index(kv.first)); });
    EXPECT_EQ(erased, expected);
    expect_same(map, ref);
    // Still a working map afterwards.
    map["p00300x"] = Base{};
    ref["p00300x"] = Base{};
    // Already gone in the cases "all" and "first", where this must change nothing.
    map.erase("p00000");
    ref.erase("p00000");
    expect_same(map, ref);
  }
}

TEST(BaseMap, CopiesAreIndependentAndCompareByContent) {
  BaseMap a = numbered(300);
  BaseMap b = a;
  EXPECT_EQ(a, b);
  // Changing the copy must leave the original's value alone, which the size of 10 below confirms.
  b["p00010"].size = 1234;
  EXPECT_NE(a, b);
  EXPECT_EQ(a.at("p00010").size, 10u);
  b = a;
  EXPECT_EQ(a, b);
  b.erase("p00299");
  b["p00299"] = a.at("p00299");
  EXPECT_EQ(a, b);  // same content, whatever the leaves
  BaseMap c = std::move(b);
  EXPECT_EQ(c, a);
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move): a moved-from map is empty
  // Assigning to the moved-from map must make it usable again. Clearing c afterwards must then
  // leave b's entries in place.
  b = c;
  c.clear();
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(c.begin(), c.end());
  EXPECT_EQ(b, a);
  EXPECT_NE(c, a);
}

// Many random operations against std::map, over paths chosen from a small set
// so that insertions meet existing paths and erasures find them.
TEST(BaseMap, AgreesWithStdMapOverRandomOperations) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    // Names the seed in a failure message, so that the failing sequence can be run again alone.
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
    // Paths in folders, some long, some with bytes above 0x7f.
    std::vector<std::string> pool;
    // Gives 1100, 2000, 2900 and 200 paths for seeds 1 to 4, then repeats, so both crowded and
    // sparse pools are tried.
    const unsigned pool_size = 200 + 900 * (seed % 4);
    for (unsigned i = 0; i < pool_size; ++i) {
      std::string p = "d" + std::to_string(pick(30)) + "/" + (pick(5) == 0 ? "\xc3\xa9" : "") + std::to_string(pick(100000));
      // About one path in fifty grows by 250 to 269 bytes, which takes some past 255.
      if (pick(50) == 0) p += std::string(250 + pick(20), 'L');
      pool.push_back(p);
    }
    const auto any_path = [&] { return pool[pick(pool.size())]; };
    const auto any_base = [&] {
      // About two values in three carry kHash; the others get one of ten short texts.
      return Base{pick(3) ? StoredHash(kHash) : StoredHash("t" + std::to_string(pick(10))), pick(1000), int(pick(9))};
    };
    BaseMap map;
    Reference ref;
    for (int op = 0; op < 6000; ++op) {
      const std::string path = any_path();
      switch (pick(10)) {
        case 0:
        case 1: {
          const Base b = any_base();
          const bool fresh = map.insert_or_assign(path, b).second;
          ASSERT_EQ(fresh, ref.insert_or_assign(path, b).second);
          break;
        }
        case 2: {
          const Base b = any_base();
          map[path] = b;
          ref[path] = b;
          break;
        }
        case 3: {
          auto [it, fresh] = map.try_emplace(path);
          // A new entry gets a default Base on both sides, while an existing value stays as it
          // was.
          ASSERT_EQ(fresh, ref.try_emplace(path).second);
          ASSERT_EQ(it->first, path);
          break;
        }
        case 4:
          ASSERT_EQ(map.erase(path), ref.erase(path));
          break;
        case 5: {
          // Erase from the lower bound on, a few entries in a row.
          auto it = map.lower_bound(path);
          auto r = ref.lower_bound(path);
          // Up to 79 erasures in a row, ending early when the reference runs out. Reading the
          // map's iterator relies on both containers having stayed in step.
          for (unsigned n = pick(80); n > 0 && r != ref.end(); --n) {
            ASSERT_EQ(it->first, r->first);
            it = map.erase(it);
            r = ref.erase(r);
          }
          ASSERT_EQ(it == map.end(), r == ref.end());
          if (r != ref.end()) {
            ASSERT_EQ(it->first, r->first);
          }
          break;
        }
        case 6: {
          const auto it = map.find(path);
          const auto r = ref.find(path);
          ASSERT_EQ(it == map.end(), r == ref.end());
          if (r != ref.end()) {
            ASSERT_EQ(it->second, r->second);
          }
          break;
        }
        case 7: {
          // A run of new paths above one point, in ascending order, as a pass adds them.
          for (int n = 0; n < 100; ++n) {
            // Starting at 1000 keeps four digits, so the hundred suffixes ascend in byte order
            // too.
            const std::string p = path + "/" + std::to_string(1000 + n);
            const Base b = any_base();
            map[p] = b;
            ref[p] = b;
          }
          break;
        }
        case 8:
          // Reached by about one operation in 200, or some thirty sweeps per seed. The predicate
          // looks only at the path length, so both containers must lose the same entries.
          if (pick(20) == 0) {
            const unsigned mod = 2 + pick(5);
            const auto erased = [&](std::string_view p) { return p.size() % mod == 0; };
            ASSERT_EQ(erase_if(map, [&](const auto& kv) { return erased(kv.first); }),
                      std::erase_if(ref, [&](const auto& kv) { return erased(kv.first); }));
          }
          break;
        default:
          for (int n = 0; n < 50; ++n) {
            // "zz" sorts after the pool's "d" paths, so these go to the end. The size grows as
            // entries are added: from 100 entries, new names run zz100, zz102, zz104. After
            // erasures a name may already exist.
            const std::string p = "zz" + std::to_string(map.size() + n);
            const Base b = any_base();
            ASSERT_EQ(map.insert_or_assign(p, b).second, ref.insert_or_assign(p, b).second);
          }
          break;
      }
      // A full comparison walks the whole map twice, so it is made only once per 500 operations,
      // the first included.
      if (op % 500 == 0) {
        expect_same(map, ref);
        ASSERT_EQ(map, BaseMap(map));
      }
    }
    expect_same(map, ref);
  }
}

}  // namespace
}  // namespace ostrel
