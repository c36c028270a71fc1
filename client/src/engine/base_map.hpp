// The base version of a synced file, and the map of them by relative path that
// a folder's state keeps.
//
// BaseMap is an ordered map from path to Base, iterated in ascending byte order
// (the order of std::map<std::string, Base>), built to stay small and quick for
// folders of a million files: entries sit side by side in leaves of up to
// kLeafCapacity entries, each path in one allocation of its own, the leaves in
// one sorted list. A lookup is a binary search over the leaves, then within one
// leaf; an insertion or an erasure moves at most one leaf's entries and, when a
// leaf splits or goes, the list of leaves (one pointer per leaf). Appending a
// path greater than every other, as reading a saved state does, fills the last
// leaf and starts a new one when it is full.
//
// Differences from std::map that callers must mind:
// - Any insertion or erasure invalidates every iterator, reference and pointer
//   into the map; erase(iterator) returns the iterator to the entry that
//   followed the erased one.
// - An element is a pair of views: first the path (std::string_view), second
//   the Base (a reference). They are made on dereference, so `auto& [k, v]`
//   does not bind; `const auto& [k, v]` and `auto [k, v]` do.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/stored_hash.hpp"

namespace ostrel {

struct Base {
  StoredHash hash;  // normally 64 lower-case hexadecimal digits
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  friend bool operator==(const Base&, const Base&) = default;
};

// A path kept in one allocation: its length (one byte below 255, else 0xff and
// eight bytes), then its bytes. Empty when moved from.
class PathKey {
 public:
  PathKey() noexcept = default;
  explicit PathKey(std::string_view path);
  PathKey(PathKey&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  PathKey& operator=(PathKey&& other) noexcept {
    if (this != &other) {
      release();
      block_ = std::exchange(other.block_, nullptr);
    }
    return *this;
  }
  PathKey(const PathKey& other) {
    if (other.block_) block_ = PathKey(other.view()).release_block();
  }
  PathKey& operator=(const PathKey& other) {
    if (this != &other) *this = PathKey(other);
    return *this;
  }
  ~PathKey() { release(); }

  std::string_view view() const noexcept {
    if (!block_) return {};
    const auto n = static_cast<unsigned char>(block_[0]);
    if (n != kLong) return {block_ + 1, n};
    std::size_t len;
    std::memcpy(&len, block_ + 1, sizeof len);
    return {block_ + 1 + sizeof len, len};
  }

 private:
  static constexpr unsigned char kLong = 0xff;
  void release() noexcept;
  char* release_block() noexcept { return std::exchange(block_, nullptr); }

  char* block_ = nullptr;
};

class BaseMap {
 public:
  static constexpr std::uint32_t kLeafCapacity = 64;

 private:
  // Entries [0, count) are in use, in ascending order; the slots after them
  // hold no path and a Base that owns no memory. Every leaf holds at least one
  // entry, and every leaf but the last at least half a leaf.
  struct Leaf {
    std::uint32_t count = 0;
    std::array<PathKey, kLeafCapacity> keys;
    std::array<Base, kLeafCapacity> values;
  };

 public:
  template <bool Const>
  class Iter {
    using Map = std::conditional_t<Const, const BaseMap, BaseMap>;
    using BaseRef = std::conditional_t<Const, const Base&, Base&>;

   public:
    struct reference {
      std::string_view first;
      BaseRef second;
    };
    struct pointer {
      reference ref;
      const reference* operator->() const { return &ref; }
    };
    using value_type = reference;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::bidirectional_iterator_tag;

    Iter() = default;
    // An iterator converts to the const iterator at the same place.
    template <bool C>
      requires(Const && !C)
    Iter(const Iter<C>& o) : map_(o.map_), leaf_(o.leaf_), pos_(o.pos_) {}  // NOLINT(google-explicit-constructor)

    reference operator*() const {
      Leaf& l = *map_->leaves_[leaf_];
      return reference{l.keys[pos_].view(), l.values[pos_]};
    }
    pointer operator->() const { return pointer{**this}; }
    Iter& operator++() {
      if (++pos_ == map_->leaves_[leaf_]->count) {
        ++leaf_;
        pos_ = 0;
      }
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++*this;
      return old;
    }
    Iter& operator--() {
      if (pos_ == 0) {
        --leaf_;
        pos_ = map_->leaves_[leaf_]->count;
      }
      --pos_;
      return *this;
    }
    Iter operator--(int) {
      Iter old = *this;
      --*this;
      return old;
    }
    bool operator==(const Iter& o) const { return leaf_ == o.leaf_ && pos_ == o.pos_ && map_ == o.map_; }

   private:
    friend class BaseMap;
    template <bool>
    friend class Iter;
    Iter(Map* map, std::size_t leaf, std::uint32_t pos) : map_(map), leaf_(leaf), pos_(pos) {}

    Map* map_ = nullptr;
    std::size_t leaf_ = 0;   // leaves_.size() at the end
    std::uint32_t pos_ = 0;  // always below the leaf's count, 0 at the end
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;
  using key_type = std::string_view;
  using mapped_type = Base;
  using size_type = std::size_t;

  BaseMap() = default;
  // Like std::map's: of two entries with the same path, the first is kept.
  BaseMap(std::initializer_list<std::pair<std::string_view, Base>> entries);  // NOLINT(google-explicit-constructor)
  BaseMap(const BaseMap& other);
  BaseMap(BaseMap&& other) noexcept;
  BaseMap& operator=(const BaseMap& other);
  BaseMap& operator=(BaseMap&& other) noexcept;
  ~BaseMap();

  iterator begin() { return {this, 0, 0}; }
  iterator end() { return {this, leaves_.size(), 0}; }
  const_iterator begin() const { return {this, 0, 0}; }
  const_iterator end() const { return {this, leaves_.size(), 0}; }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear();
  // How many leaves hold the entries (for tests and measurements).
  std::size_t leaves() const { return leaves_.size(); }

  iterator find(std::string_view path);
  const_iterator find(std::string_view path) const;
  std::size_t count(std::string_view path) const { return find(path) == end() ? 0 : 1; }
  bool contains(std::string_view path) const { return count(path) != 0; }
  // The first entry whose path is not less than path.
  iterator lower_bound(std::string_view path);
  const_iterator lower_bound(std::string_view path) const;

  // The Base of path; std::out_of_range when there is none.
  Base& at(std::string_view path);
  const Base& at(std::string_view path) const;
  // The Base of path, a default one inserted first when there is none.
  Base& operator[](std::string_view path) { return try_emplace(path).first->second; }

  // The entry of path, with a default Base when there was none (second true).
  std::pair<iterator, bool> try_emplace(std::string_view path);
  // The entry of path with base as its value; second is true when it is new.
  // In constant time when path is greater than every path in the map.
  std::pair<iterator, bool> insert_or_assign(std::string_view path, Base base);

  // The entry that followed the erased one.
  iterator erase(const_iterator pos);
  // How many entries were erased (0 or 1).
  std::size_t erase(std::string_view path);
  // Erases every entry for which pred(element) holds, in one pass; how many.
  template <class Pred>
  friend std::size_t erase_if(BaseMap& map, Pred pred) {
    return map.erase_matching(
        [](void* p, std::string_view path, const Base& base) {
          return static_cast<bool>((*static_cast<Pred*>(p))(const_iterator::reference{path, base}));
        },
        &pred);
  }

  friend bool operator==(const BaseMap& a, const BaseMap& b);

 private:
  // Where path is or would go: a leaf and a position in it (possibly its count),
  // (0, 0) in an empty map.
  struct Place {
    std::size_t leaf;
    std::uint32_t pos;
  };
  Place place_of(std::string_view path) const;
  // The iterator at a place, moved on to the next leaf when pos is past the end.
  // Whether path is greater than every path in the map.
  bool goes_last(std::string_view path) const;
  iterator iter_at(Place p);
  const_iterator iter_at(Place p) const;
  iterator insert_at(Place p, std::string_view path, Base&& base);
  iterator append(std::string_view path, Base&& base);
  // After an erasure in leaf l: a leaf left empty goes, a leaf that is not the
  // last and holds fewer than half a leaf takes from the next one or merges
  // with it. The returned iterator stands for what was at (l, pos).
  iterator rebalance(std::size_t l, std::uint32_t pos);
  std::size_t erase_matching(bool (*match)(void* pred, std::string_view path, const Base& base), void* pred);

  std::vector<std::unique_ptr<Leaf>> leaves_;
  std::size_t size_ = 0;
};

}  // namespace ostrel
