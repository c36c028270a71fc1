// The server files of a pass's listing, as the pass keeps them until its end.
//
// A listing of a million files is held whole for the pass, beside the scan and
// the state, so each record is packed behind its path in one buffer
// (PackedPathTable): a byte of flags, the hash, the id, then the size, the
// time and the version as variable-length integers, most of them a byte or a
// few. The content hash is
// most often the one the state records for the path (a file in step): then
// only four bytes of it are kept, as a check, and the hash is read back from
// the state's base version; any other hash is kept whole (32 bytes for a
// BLAKE3 digest, its text otherwise). The name is the last segment of the
// server path unless the server said otherwise; the values a file seldom has,
// or has in common with many others (who modified it, from which device), are
// kept once for all the records that have them. The full Entry is made again,
// exactly as it was read, for a file the pass acts on.
//
// A record whose hash is the state's must be read with the base version the
// state held for its path when the listing was read (add's base): a step that
// changes the state at a path reads the listing's record before it, and a
// change of the state before the file phase keeps the hashes it takes away
// (keep_base_hashes_below). A base that no longer matches the check is a fault
// of the caller: hash() and entry() throw std::logic_error rather than give a
// hash the server never listed.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/entry.hpp"
#include "engine/base_map.hpp"
#include "engine/path_table.hpp"
#include "engine/stored_hash.hpp"

namespace ostrel {

// One record of a ListedFiles, as a lookup or an iteration gives it: a view
// into the table, valid for as long as the table.
class ListedFile {
 public:
  bool has_hash() const { return hash_kind() != kNoHash; }
  bool is_dir() const { return (flags() & kDir) != 0; }

  // The record whose packed bytes begin at tail (for PackedPathTable).
  static ListedFile from_tail(const char* tail) { return ListedFile(reinterpret_cast<const unsigned char*>(tail)); }

 private:
  friend class ListedFiles;
  // The first byte of a record: what the rest holds.
  static constexpr unsigned kDir = 1;
  static constexpr unsigned kHashShift = 1, kHashMask = 3u << kHashShift;
  static constexpr unsigned kNoHash = 0, kBaseHash = 1, kDigest = 2, kTextHash = 3;
  static constexpr unsigned kRare = 8;

  explicit ListedFile(const unsigned char* tail) : tail_(tail) {}
  unsigned flags() const { return tail_[0]; }
  unsigned hash_kind() const { return (flags() & kHashMask) >> kHashShift; }
  const unsigned char* hash_part() const { return tail_ + 1; }

  const unsigned char* tail_;
};

// The listed files by relative path, in any order as they come; finish()
// sorts them once (a path listed twice keeps its last entry). Lookups as in
// PathTable. It is moved, never copied: it keeps the rare values of its records.
class ListedFiles {
  using Table = PackedPathTable<ListedFile>;

 public:
  using Item = Table::Item;
  using const_iterator = Table::const_iterator;

  ListedFiles() = default;
  ListedFiles(ListedFiles&&) = default;
  ListedFiles& operator=(ListedFiles&&) = default;
  ListedFiles(const ListedFiles&) = delete;
  ListedFiles& operator=(const ListedFiles&) = delete;

  // The entry's values at rel; its path (the server path of the file) only
  // serves to tell whether its name needs keeping. base: the hash of the base
  // version the state holds at rel, if any.
  void add(std::string_view rel, Entry&& e, const StoredHash* base = nullptr);
  void finish() { table_.finish(); }

  // Whether the record's hash is base, as the texts compare (false without a
  // hash). base is the state's base version at the record's path: should it
  // have changed since add, the answer is still right but for one change in
  // four thousand million.
  bool same_hash(const ListedFile& file, const StoredHash& base) const;
  // The hash as the server gave it, given the state's base version at the
  // record's path (see above).
  std::optional<std::string> hash(const ListedFile& file, const StoredHash* base) const;
  // The entry as it was read, given its server path and the state's base
  // version at its relative path.
  Entry entry(const ListedFile& file, std::string path, const StoredHash* base) const;

  // Before the state forgets the files below folder: the records there whose
  // hash is the state's keep their own copy of it (state: as at add).
  void keep_base_hashes_below(std::string_view folder, const BaseMap& state);

  std::optional<ListedFile> find(std::string_view rel) const { return table_.find(rel); }
  bool contains(std::string_view rel) const { return table_.contains(rel); }
  std::size_t count(std::string_view rel) const { return table_.count(rel); }
  std::size_t size() const { return table_.size(); }
  bool empty() const { return table_.empty(); }
  const_iterator begin() const { return table_.begin(); }
  const_iterator end() const { return table_.end(); }
  const_iterator lower_bound(std::string_view rel) const { return table_.lower_bound(rel); }

 private:
  struct Rare {
    std::optional<std::string> name;  // when not the last segment of the path
    std::optional<std::string> shared_by;
    std::optional<std::string> modified_by;
    std::optional<std::string> origin_via;
    std::optional<std::string> origin_device;
    std::optional<std::int64_t> perms;
    std::int64_t share_count = 0;
    friend auto operator<=>(const Rare&, const Rare&) = default;
  };
  // The values a record's tail holds, read back.
  struct Values;

  Values read(const ListedFile& file) const;
  // The base hash a record of kind kBaseHash stands for.
  const StoredHash& base_hash_of(const ListedFile& file, const StoredHash* base) const;

  Table table_;
  std::map<Rare, std::uint32_t> rare_;       // each set of rare values once, with its place
  std::vector<const Rare*> rare_places_;     // into rare_, which never moves them
  std::map<const unsigned char*, StoredHash> kept_;  // by tail: base hashes the state no longer holds
  std::string tail_;                         // the tail being written (its room reused)
};

}  // namespace ostrel
