// One server file of a pass's listing, as the pass keeps it until its end.
//
// A listing of a hundred thousand files is held whole for the pass, so each
// record is kept small: the relative path is the key of the map that holds
// it, the name is the last segment of the server path unless the server said
// otherwise, the content hash is kept as the state keeps its own (32 bytes for
// a BLAKE3 digest, so it compares with a base version without decoding), and
// the values a file seldom has sit behind one pointer, allocated only when
// one of them is given. The full Entry is made again, exactly as it was read,
// for a file the pass acts on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/entry.hpp"
#include "engine/stored_hash.hpp"

namespace ostrel {

class ListedFile {
 public:
  ListedFile() = default;
  // The entry's values; its path (the server path of the file) only serves
  // to tell whether its name needs keeping.
  explicit ListedFile(Entry&& e);

  bool has_hash() const { return has_hash_; }
  // The hash as the server gave it; meaningful only when has_hash().
  const StoredHash& stored_hash() const { return hash_; }
  std::optional<std::string> hash() const {
    return has_hash_ ? std::optional<std::string>(hash_.str()) : std::nullopt;
  }

  // The entry as it was read, given its server path.
  Entry entry(std::string path) const;

 private:
  struct Rare {
    std::optional<std::string> name;  // when not the last segment of the path
    std::optional<std::string> shared_by;
    std::optional<std::string> modified_by;
    std::optional<std::string> origin_via;
    std::optional<std::string> origin_device;
  };

  std::string id_;
  StoredHash hash_;
  std::int64_t size_ = 0;
  std::int64_t mtime_ = 0;
  std::int64_t version_ = 0;
  std::int64_t share_count_ = 0;
  std::int64_t perms_ = 0;
  bool has_hash_ = false;
  bool has_perms_ = false;
  bool is_dir_ = false;
  std::unique_ptr<Rare> rare_;
};

}  // namespace ostrel
