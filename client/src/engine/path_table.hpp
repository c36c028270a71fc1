// A table of values keyed by relative path, filled once and then read, as a
// pass keeps its scan and its server listing.
//
// A node map costs a heap node and a heap string per path; here every path's
// bytes go into one buffer and each row keeps its offset, its length and its
// value, so a hundred thousand paths cost their bytes and a few words each.
// Rows may be added in any order; finish() sorts them by path once (nothing
// to do when they came in ascending order) and keeps, of a path added more
// than once, the value added last, as insert_or_assign into a map would.
// Lookups of a finished table are binary searches; before finish() they still
// give the right value, by a linear search. Paths compare byte by byte, in the
// order of std::string.
//
// The rows' values may keep texts of their own in the same buffer (store and
// text), so that a value needs no heap string either; a row may also keep
// bytes of its own right after its path (a tail, see bytes_after), so that a
// value packed into those bytes costs no offset of its own.
//
// The buffer is a list of blocks, each text whole in one block, so that it
// grows without moving what it holds: a table read as it arrives (a listing of
// unknown length) never holds a copy of its texts beside the texts, nor room
// to spare but the end of its last block.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <cstring>
#include <vector>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel {

// A place in a table's buffer of texts, as PathTable::store gives it.
struct TextRef {
  std::uint32_t off = 0;
  std::uint32_t len = 0;
};

// The iterator of a table over its rows: Table::item_of makes what it gives
// from the place it is at (a row of the table's own container).
template <class Table, class At>
class RowIterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = typename Table::Item;
  using difference_type = std::ptrdiff_t;
  using reference = value_type;
  struct pointer {
    value_type item;
    const value_type* operator->() const { return &item; }
  };

  RowIterator() = default;
  value_type operator*() const { return table_->item_of(at_); }
  pointer operator->() const { return pointer{**this}; }
  RowIterator& operator++() {
    ++at_;
    return *this;
  }
  RowIterator operator++(int) {
    RowIterator old = *this;
    ++at_;
    return old;
  }
  RowIterator& operator--() {
    --at_;
    return *this;
  }
  friend bool operator==(const RowIterator& a, const RowIterator& b) { return a.at_ == b.at_; }
  friend difference_type operator-(const RowIterator& a, const RowIterator& b) { return a.at_ - b.at_; }

 private:
  friend Table;
  RowIterator(const Table* table, At at) : table_(table), at_(at) {}
  const Table* table_ = nullptr;
  At at_;
};

template <class V>
class PathTable {
  struct Row {
    std::uint32_t off;
    std::uint32_t len;
    [[no_unique_address]] V value;  // no room at all for an empty value
  };

 public:
  // One row as iteration gives it, with the member names of a map's element.
  struct Item {
    std::string_view first;
    const V& second;
  };

  using const_iterator = RowIterator<PathTable, typename std::deque<Row>::const_iterator>;

  PathTable() = default;
  // The rows in the order given, finished.
  PathTable(std::initializer_list<std::pair<std::string_view, V>> rows) {
    for (const auto& [path, value] : rows) add(path, value);
    finish();
  }

  PathTable(const PathTable& other) : rows_(other.rows_), sorted_(other.sorted_) {
    for (const Block& b : other.blocks_) {
      blocks_.push_back(Block{std::make_unique_for_overwrite<char[]>(b.capacity), b.size, b.capacity});
      if (b.size > 0) std::memcpy(blocks_.back().bytes.get(), b.bytes.get(), b.size);
    }
  }
  PathTable& operator=(const PathTable& other) {
    if (this != &other) *this = PathTable(other);
    return *this;
  }
  PathTable(PathTable&&) noexcept = default;
  PathTable& operator=(PathTable&&) noexcept = default;

  // Room in the list of blocks for that many bytes of paths and texts.
  void reserve(std::size_t bytes) { blocks_.reserve(bytes / kBlockBytes + 1); }

  void add(std::string_view path, V value) { add(path, std::string_view(), std::move(value)); }

  // A row whose path is followed in the buffer by tail: bytes_after gives
  // them back (how many there are is for the value or the bytes to tell).
  void add(std::string_view path, std::string_view tail, V value) {
    if (!rows_.empty()) {
      const std::string_view last = path_of(rows_.back());
      if (path == last) {
        // The later value wins, with its own tail.
        if (!tail.empty()) {
          const TextRef t = store(path, tail);
          rows_.back().off = t.off;
        }
        rows_.back().value = std::move(value);
        return;
      }
      if (path < last) sorted_ = false;
    }
    const TextRef t = store(path, tail);
    rows_.push_back(Row{t.off, t.len, std::move(value)});
  }

  // Sorts the rows by path; of a repeated path only the row added last stays.
  // The buffer's bytes are appended in the order of the additions, so the
  // offset tells the later of two rows with the same path.
  void finish() {
    if (!sorted_) {
      std::sort(rows_.begin(), rows_.end(), [this](const Row& a, const Row& b) {
        const int c = path_of(a).compare(path_of(b));
        return c < 0 || (c == 0 && a.off < b.off);
      });
      auto out = rows_.begin();
      for (auto it = rows_.begin(); it != rows_.end(); ++it) {
        const auto next = std::next(it);
        if (next != rows_.end() && path_of(*next) == path_of(*it)) continue;  // a later one follows
        if (out != it) *out = std::move(*it);
        ++out;
      }
      rows_.erase(out, rows_.end());
      sorted_ = true;
    }
    rows_.shrink_to_fit();
  }

  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const_iterator begin() const { return const_iterator(this, rows_.begin()); }
  const_iterator end() const { return const_iterator(this, rows_.end()); }

  // The first row whose path is not less than path (finished tables).
  const_iterator lower_bound(std::string_view path) const {
    return const_iterator(this, std::lower_bound(rows_.begin(), rows_.end(), path, [this](const Row& r, std::string_view p) {
                            return path_of(r) < p;
                          }));
  }

  // The row at path, or end().
  const_iterator find_row(std::string_view path) const {
    if (!sorted_) {
      for (auto it = rows_.rbegin(); it != rows_.rend(); ++it) {
        if (path_of(*it) == path) return const_iterator(this, std::prev(it.base()));
      }
      return end();
    }
    const auto it = lower_bound(path);
    return it != end() && it->first == path ? it : end();
  }

  // The value at path, or null.
  const V* find(std::string_view path) const {
    const auto it = find_row(path);
    return it == end() ? nullptr : &it.at_->value;
  }
  bool contains(std::string_view path) const { return find(path) != nullptr; }
  std::size_t count(std::string_view path) const { return contains(path) ? 1 : 0; }

  // A text kept in the table's buffer for as long as the table.
  TextRef store(std::string_view text) { return store(text, std::string_view()); }
  std::string_view text(TextRef t) const {
    if (t.len == 0) return {};
    return std::string_view(blocks_[t.off / kBlockBytes].bytes.get() + t.off % kBlockBytes, t.len);
  }

  // The first of the bytes added after the row's path (its tail); they stay
  // in place for as long as the table, moves included (not in a copy).
  const char* bytes_after(const_iterator row) const {
    const Row& r = *row.at_;
    if (r.off / kBlockBytes >= blocks_.size()) return nullptr;  // an empty path and no tail at a block's end
    return blocks_[r.off / kBlockBytes].bytes.get() + r.off % kBlockBytes + r.len;
  }

 private:
  // text, and right after it in the same block extra; the reference covers text.
  TextRef store(std::string_view text, std::string_view extra) {
    if (text.size() > std::numeric_limits<std::uint32_t>::max() - extra.size())
      throw std::length_error("path table: text too long");
    const std::size_t n = text.size() + extra.size();
    if (blocks_.empty() || n > blocks_.back().capacity - blocks_.back().size) add_block(n);
    Block& b = blocks_.back();
    const TextRef t{static_cast<std::uint32_t>((blocks_.size() - 1) * kBlockBytes + b.size),
                    static_cast<std::uint32_t>(text.size())};
    if (!text.empty()) std::memcpy(b.bytes.get() + b.size, text.data(), text.size());
    if (!extra.empty()) std::memcpy(b.bytes.get() + b.size + text.size(), extra.data(), extra.size());
    b.size += n;
    return t;
  }

 public:

 private:
  // A TextRef's offset is its block's number times kBlockBytes plus its place
  // in the block; a text longer than a block gets a block of its own, which it
  // fills.
  static constexpr std::size_t kBlockBytes = std::size_t(1) << 20;
  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    std::size_t capacity = 0;
  };

  void add_block(std::size_t at_least) {
    if (blocks_.size() >= (std::size_t(std::numeric_limits<std::uint32_t>::max()) + 1) / kBlockBytes)
      throw std::length_error("path table: more than 4 GiB of text");
    if (at_least > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("path table: text too long");
    const std::size_t capacity = std::max(kBlockBytes, at_least);
    blocks_.push_back(Block{std::make_unique_for_overwrite<char[]>(capacity), 0, capacity});
  }

  std::string_view path_of(const Row& r) const { return text(TextRef{r.off, r.len}); }
  friend const_iterator;
  Item item_of(typename std::deque<Row>::const_iterator at) const { return Item{path_of(*at), at->value}; }

  std::vector<Block> blocks_;
  std::deque<Row> rows_;  // no room to spare and no copy as it grows
  bool sorted_ = true;
};

// A table whose rows keep their values packed in their tails (the bytes
// after their paths): a value costs its bytes and no field of its own. View
// makes what a lookup or an iteration gives, by value, from the first byte of
// a tail (View::from_tail); it must know where its bytes end. Otherwise as
// PathTable: rows in any order, finish() sorts them once and keeps the last
// row of a path; lookups of a finished table are binary searches.
template <class View>
class PackedPathTable {
  struct None {};
  using Table = PathTable<None>;

 public:
  struct Item {
    std::string_view first;
    View second;
  };

  using const_iterator = RowIterator<PackedPathTable, typename Table::const_iterator>;

  // Room in the buffer for that many bytes of paths and tails.
  void reserve(std::size_t bytes) { table_.reserve(bytes); }
  // A row at path with these bytes as its packed value (never empty).
  void add(std::string_view path, std::string_view tail) { table_.add(path, tail, None{}); }
  void finish() { table_.finish(); }

  std::optional<View> find(std::string_view path) const {
    const auto it = table_.find_row(path);
    if (it == table_.end()) return std::nullopt;
    return View::from_tail(table_.bytes_after(it));
  }
  bool contains(std::string_view path) const { return table_.contains(path); }
  std::size_t count(std::string_view path) const { return table_.count(path); }
  std::size_t size() const { return table_.size(); }
  bool empty() const { return table_.empty(); }
  const_iterator begin() const { return const_iterator(this, table_.begin()); }
  const_iterator end() const { return const_iterator(this, table_.end()); }
  const_iterator lower_bound(std::string_view path) const { return const_iterator(this, table_.lower_bound(path)); }

 private:
  friend const_iterator;
  Item item_of(typename Table::const_iterator at) const {
    return Item{at->first, View::from_tail(table_.bytes_after(at))};
  }

  Table table_;
};

}  // namespace ostrel
