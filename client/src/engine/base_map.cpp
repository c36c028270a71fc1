/*
 * Stores sorted entries in a list of leaves, each with parallel arrays of paths and values.
 * Lookups and insertions in the middle go through place_of, which picks a leaf and then a slot; a
 * path above all others is appended without that search. Insertion splits a full leaf, and erasing
 * one entry ends in rebalance, which merges or refills a thin leaf. place_of and goes_last read a
 * leaf's first or last path unchecked, so no leaf may stay empty between calls. size_ is counted
 * separately and must change with the entries.
 */
#include "engine/base_map.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>

namespace ostrel {

// A 254-byte path takes 255 bytes, one of them its length; a 255-byte path takes the marker, a
// std::size_t and its bytes. An empty path still gets a block, unlike a moved-from key.
PathKey::PathKey(std::string_view path) {
  const bool is_long = path.size() >= kLong;
  const std::size_t head = is_long ? 1 + sizeof(std::size_t) : 1;
  block_ = static_cast<char*>(::operator new(head + path.size()));
  if (is_long) {
    block_[0] = static_cast<char>(kLong);
    const std::size_t n = path.size();
    // Copied bytewise because the length sits one byte into the block, unaligned for a
    // std::size_t.
    std::memcpy(block_ + 1, &n, sizeof n);
  } else {
    block_[0] = static_cast<char>(path.size());
  }
  if (!path.empty()) std::memcpy(block_ + head, path.data(), path.size());
}

void PathKey::release() noexcept {
  ::operator delete(block_);
  block_ = nullptr;
}

namespace {

constexpr std::uint32_t kHalf = BaseMap::kLeafCapacity / 2;

}  // namespace

BaseMap::BaseMap(std::initializer_list<std::pair<std::string_view, Base>> entries) {
  for (const auto& [path, base] : entries) {
    auto [it, fresh] = try_emplace(path);
    if (fresh) it->second = base;
  }
}

BaseMap::BaseMap(const BaseMap& other) : size_(other.size_) {
  leaves_.reserve(other.leaves_.size());
  for (const auto& leaf : other.leaves_) leaves_.push_back(std::make_unique<Leaf>(*leaf));
}

// A moved-from map must report zero entries, so size_ is reset along with the leaves.
BaseMap::BaseMap(BaseMap&& other) noexcept
    : leaves_(std::exchange(other.leaves_, {})), size_(std::exchange(other.size_, 0)) {}

BaseMap& BaseMap::operator=(const BaseMap& other) {
  // The copy is complete before anything is replaced: if it throws, this map keeps its entries.
  if (this != &other) *this = BaseMap(other);
  return *this;
}

BaseMap& BaseMap::operator=(BaseMap&& other) noexcept {
  if (this != &other) {
    leaves_ = std::exchange(other.leaves_, {});
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

BaseMap::~BaseMap() = default;

void BaseMap::clear() {
  leaves_.clear();
  size_ = 0;
}

// With leaves starting at "b", "f" and "m", "h" goes to the second leaf and "a" to the first,
// because the search begins at the second leaf and its result is stepped back by one. The position
// equals count when path falls between a leaf's last entry and the next leaf.
BaseMap::Place BaseMap::place_of(std::string_view path) const {
  if (leaves_.empty()) return {0, 0};
  // The last leaf whose first path is not greater than path; the first leaf
  // when every leaf starts above it.
  const auto after = std::upper_bound(
      leaves_.begin() + 1, leaves_.end(), path,
      [](std::string_view p, const std::unique_ptr<Leaf>& leaf) { return p < leaf->keys[0].view(); });
  const auto l = static_cast<std::size_t>(after - leaves_.begin()) - 1;
  const Leaf& leaf = *leaves_[l];
  const auto at = std::lower_bound(leaf.keys.begin(), leaf.keys.begin() + leaf.count, path,
                                   [](const PathKey& k, std::string_view p) { return k.view() < p; });
  return {l, static_cast<std::uint32_t>(at - leaf.keys.begin())};
}

// A place may be one past a leaf's entries, which an iterator may not be; it becomes the start of
// the next leaf, or end() after the last.
BaseMap::iterator BaseMap::iter_at(Place p) {
  if (p.leaf < leaves_.size() && p.pos == leaves_[p.leaf]->count) return {this, p.leaf + 1, 0};
  return {this, p.leaf, p.pos};
}

BaseMap::const_iterator BaseMap::iter_at(Place p) const {
  if (p.leaf < leaves_.size() && p.pos == leaves_[p.leaf]->count) return {this, p.leaf + 1, 0};
  return {this, p.leaf, p.pos};
}

BaseMap::iterator BaseMap::find(std::string_view path) {
  const Place p = place_of(path);
  if (p.leaf < leaves_.size() && p.pos < leaves_[p.leaf]->count && leaves_[p.leaf]->keys[p.pos].view() == path)
    return {this, p.leaf, p.pos};
  return end();
}

BaseMap::const_iterator BaseMap::find(std::string_view path) const {
  return const_cast<BaseMap*>(this)->find(path);
}

BaseMap::iterator BaseMap::lower_bound(std::string_view path) { return iter_at(place_of(path)); }

BaseMap::const_iterator BaseMap::lower_bound(std::string_view path) const { return iter_at(place_of(path)); }

Base& BaseMap::at(std::string_view path) {
  const auto it = find(path);
  if (it == end()) throw std::out_of_range("BaseMap::at: no such path");
  return it->second;
}

const Base& BaseMap::at(std::string_view path) const { return const_cast<BaseMap*>(this)->at(path); }

bool BaseMap::goes_last(std::string_view path) const {
  if (leaves_.empty()) return true;
  const Leaf& last = *leaves_.back();
  return last.keys[last.count - 1].view() < path;
}

std::pair<BaseMap::iterator, bool> BaseMap::try_emplace(std::string_view path) {
  // Tested first: it serves ascending input without a search and takes care of the empty map, so
  // that leaves_[p.leaf] exists below.
  if (goes_last(path)) return {append(path, Base{}), true};
  const Place p = place_of(path);
  const Leaf& leaf = *leaves_[p.leaf];
  if (p.pos < leaf.count && leaf.keys[p.pos].view() == path) return {iterator(this, p.leaf, p.pos), false};
  return {insert_at(p, path, Base{}), true};
}

std::pair<BaseMap::iterator, bool> BaseMap::insert_or_assign(std::string_view path, Base base) {
  if (goes_last(path)) return {append(path, std::move(base)), true};
  auto placed = try_emplace(path);
  placed.first->second = std::move(base);
  return placed;
}

BaseMap::iterator BaseMap::append(std::string_view path, Base&& base) {
  // The key is built before a leaf is added, so a failed allocation cannot leave an empty leaf at
  // the end.
  PathKey key(path);
  if (leaves_.empty() || leaves_.back()->count == kLeafCapacity) leaves_.push_back(std::make_unique<Leaf>());
  Leaf& leaf = *leaves_.back();
  leaf.keys[leaf.count] = std::move(key);
  leaf.values[leaf.count] = std::move(base);
  ++size_;
  return {this, leaves_.size() - 1, leaf.count++};
}

BaseMap::iterator BaseMap::insert_at(Place p, std::string_view path, Base&& base) {
  // Everything that can fail comes first: a failure changes nothing.
  PathKey key(path);
  // Still valid after leaves_ grows below: the vector moves the owning pointers, not the leaves.
  Leaf* leaf = leaves_[p.leaf].get();
  if (leaf->count == kLeafCapacity) {
    // A full leaf splits: its upper half moves to a new leaf after it.
    leaves_.insert(leaves_.begin() + static_cast<std::ptrdiff_t>(p.leaf) + 1, std::make_unique<Leaf>());
    Leaf& right = *leaves_[p.leaf + 1];
    std::move(leaf->keys.begin() + kHalf, leaf->keys.end(), right.keys.begin());
    std::move(leaf->values.begin() + kHalf, leaf->values.end(), right.values.begin());
    right.count = kLeafCapacity - kHalf;
    leaf->count = kHalf;
    // Position 40 in a full leaf becomes 8 in the new one; position 32 stays in the old leaf, as
    // its new last entry.
    if (p.pos > kHalf) {
      leaf = &right;
      p = {p.leaf + 1, p.pos - kHalf};
    }
  }
  std::move_backward(leaf->keys.begin() + p.pos, leaf->keys.begin() + leaf->count,
                     leaf->keys.begin() + leaf->count + 1);
  std::move_backward(leaf->values.begin() + p.pos, leaf->values.begin() + leaf->count,
                     leaf->values.begin() + leaf->count + 1);
  leaf->keys[p.pos] = std::move(key);
  leaf->values[p.pos] = std::move(base);
  ++leaf->count;
  ++size_;
  return {this, p.leaf, p.pos};
}

BaseMap::iterator BaseMap::erase(const_iterator pos) {
  const std::size_t l = pos.leaf_;
  const std::uint32_t at = pos.pos_;
  Leaf& leaf = *leaves_[l];
  std::move(leaf.keys.begin() + at + 1, leaf.keys.begin() + leaf.count, leaf.keys.begin() + at);
  std::move(leaf.values.begin() + at + 1, leaf.values.begin() + leaf.count, leaf.values.begin() + at);
  --leaf.count;
  // The slot now past the end: the erased entry itself when it was the last.
  leaf.keys[leaf.count] = PathKey();
  leaf.values[leaf.count] = Base{};
  --size_;
  return rebalance(l, at);
}

std::size_t BaseMap::erase(std::string_view path) {
  const auto it = find(path);
  if (it == end()) return 0;
  erase(it);
  return 1;
}

BaseMap::iterator BaseMap::rebalance(std::size_t l, std::uint32_t pos) {
  Leaf& leaf = *leaves_[l];
  if (leaf.count == 0) {
    // Removing leaf l makes the next one leaf l, so (l, 0) is the following entry, or end() when
    // there is none.
    leaves_.erase(leaves_.begin() + static_cast<std::ptrdiff_t>(l));
    return {this, l, 0};
  }
  if (l + 1 < leaves_.size() && leaf.count < kHalf) {
    Leaf& next = *leaves_[l + 1];
    // With 31 entries here, a next leaf of 33 merges into 64; one of 34 gives up its first entry,
    // leaving 32 and 33.
    if (leaf.count + next.count <= kLeafCapacity) {
      std::move(next.keys.begin(), next.keys.begin() + next.count, leaf.keys.begin() + leaf.count);
      std::move(next.values.begin(), next.values.begin() + next.count, leaf.values.begin() + leaf.count);
      leaf.count += next.count;
      leaves_.erase(leaves_.begin() + static_cast<std::ptrdiff_t>(l) + 1);
    } else {
      // The next leaf holds more than half a leaf once one is taken from it.
      leaf.keys[leaf.count] = std::move(next.keys[0]);
      leaf.values[leaf.count] = std::move(next.values[0]);
      ++leaf.count;
      std::move(next.keys.begin() + 1, next.keys.begin() + next.count, next.keys.begin());
      std::move(next.values.begin() + 1, next.values.begin() + next.count, next.values.begin());
      --next.count;
    }
  }
  // If the leaf's last entry was erased, pos is either where the next leaf's first entry has just
  // arrived or the count, which iter_at moves on.
  return iter_at({l, pos});
}

std::size_t BaseMap::erase_matching(bool (*match)(void* pred, std::string_view path, const Base& base), void* pred) {
  // Kept entries move down over the erased ones, filling each leaf from the
  // first erasure on; the leaves left empty at the end go.
  std::size_t erased = 0;
  std::size_t first = 0, wl = 0;  // the leaf of the first erasure; where the next kept entry goes
  std::uint32_t wp = 0;
  for (std::size_t rl = 0; rl < leaves_.size(); ++rl) {
    Leaf& from = *leaves_[rl];
    for (std::uint32_t rp = 0; rp < from.count; ++rp) {
      if (match(pred, from.keys[rp].view(), from.values[rp])) {
        from.keys[rp] = PathKey();
        from.values[rp] = Base{};
        if (erased++ == 0) {
          // The write position starts at the first erased slot and stays behind the read position,
          // so no unread entry is overwritten.
          first = wl = rl;
          wp = rp;
        }
        continue;
      }
      if (erased == 0) continue;
      Leaf& to = *leaves_[wl];
      if (&to != &from || wp != rp) {
        to.keys[wp] = std::move(from.keys[rp]);
        to.values[wp] = std::move(from.values[rp]);
      }
      if (++wp == kLeafCapacity) {
        ++wl;
        wp = 0;
      }
    }
  }
  if (erased == 0) return 0;
  // Counts are set only now because the loop above still needed the old ones. Leaves of 64 and 40
  // entries with one erased from the first end as 64 and 39; a wp of 0 means leaf wl received
  // nothing and goes.
  for (std::size_t l = first; l < wl; ++l) leaves_[l]->count = kLeafCapacity;
  if (wp > 0) leaves_[wl++]->count = wp;
  leaves_.resize(wl);
  size_ -= erased;
  return erased;
}

bool operator==(const BaseMap& a, const BaseMap& b) {
  if (a.size_ != b.size_) return false;
  auto j = b.begin();
  // Goes entry by entry, since equal maps may be divided into leaves differently; the equal sizes
  // keep j in range.
  for (auto i = a.begin(); i != a.end(); ++i, ++j) {
    const auto x = *i;
    const auto y = *j;
    if (x.first != y.first || !(x.second == y.second)) return false;
  }
  return true;
}

}  // namespace ostrel
