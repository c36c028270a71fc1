// The server files of a pass's listing, as the pass keeps them until its end.
//
// A listing of a hundred thousand files is held whole for the pass, so each
// record is kept small: the relative paths and the ids lie in one buffer
// (PathTable), the name is the last segment of the server path unless the
// server said otherwise, the content hash is kept as the state keeps its own
// (32 bytes for a BLAKE3 digest, so it compares with a base version without
// decoding), and the values a file seldom has, or has in common with many
// others (who modified it, from which device), are kept once for all the
// records that have them. The full Entry is made again, exactly as it was
// read, for a file the pass acts on.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/entry.hpp"
#include "engine/path_table.hpp"
#include "engine/stored_hash.hpp"

namespace ostrel {

class ListedFile {
 public:
  bool has_hash() const { return has_hash_; }
  // The hash as the server gave it; meaningful only when has_hash().
  const StoredHash& stored_hash() const { return hash_; }
  std::optional<std::string> hash() const {
    return has_hash_ ? std::optional<std::string>(hash_.str()) : std::nullopt;
  }

 private:
  friend class ListedFiles;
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

  StoredHash hash_;
  std::int64_t size_ = 0;
  std::int64_t mtime_ = 0;
  std::int64_t version_ = 0;
  TextRef id_;
  std::uint32_t rare_ = 0;  // 1 + its place among the ListedFiles' rare values; 0 for none
  bool has_hash_ = false;
  bool is_dir_ = false;
};

// The listed files by relative path, in any order as they come; finish()
// sorts them once (a path listed twice keeps its last entry). Lookups as in
// PathTable. It is moved, never copied: it keeps the rare values of its records.
class ListedFiles {
 public:
  using const_iterator = PathTable<ListedFile>::const_iterator;

  ListedFiles() = default;
  ListedFiles(ListedFiles&&) = default;
  ListedFiles& operator=(ListedFiles&&) = default;
  ListedFiles(const ListedFiles&) = delete;
  ListedFiles& operator=(const ListedFiles&) = delete;

  // The entry's values at rel; its path (the server path of the file) only
  // serves to tell whether its name needs keeping.
  void add(std::string_view rel, Entry&& e);
  void finish() { table_.finish(); }

  // The entry as it was read, given its server path.
  Entry entry(const ListedFile& file, std::string path) const;

  const ListedFile* find(std::string_view rel) const { return table_.find(rel); }
  bool contains(std::string_view rel) const { return table_.contains(rel); }
  std::size_t count(std::string_view rel) const { return table_.count(rel); }
  std::size_t size() const { return table_.size(); }
  bool empty() const { return table_.empty(); }
  const_iterator begin() const { return table_.begin(); }
  const_iterator end() const { return table_.end(); }
  const_iterator lower_bound(std::string_view rel) const { return table_.lower_bound(rel); }

 private:
  PathTable<ListedFile> table_;
  std::map<ListedFile::Rare, std::uint32_t> rare_;  // each set of rare values once, with its place
  std::vector<const ListedFile::Rare*> rare_places_;  // into rare_, which never moves them
};

}  // namespace ostrel
