/*
 * Packs each listed server file into a short byte string and rebuilds the full Entry from it on
 * demand. add writes a record into a reused buffer and hands it to the table; read walks the same
 * fields back in the same order, so the two must change together. A hash equal to the state's is
 * cut to a four-byte check, and base_hash_of finds the whole one again, first in kept_, then in
 * the base the caller passes. Seldom-set values sit in a shared map, and the record carries only
 * their place in it.
 */
#include "engine/listed_file.hpp"

#include <array>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "engine/packed_values.hpp"

namespace ostrel {

using packed::get_signed;
using packed::get_text;
using packed::get_unsigned;
using packed::put_signed;
using packed::put_text;
using packed::put_unsigned;

namespace {

// How many bytes of a base version's digest a record keeps to check it.
constexpr std::size_t kCheckBytes = 4;
constexpr std::size_t kDigestBytes = 32;

std::string_view last_segment(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The id and the hash pointer look into the record's own bytes, so they last only as long as the
// table does.
struct ListedFiles::Values {
  const unsigned char* hash = nullptr;  // the tail's hash part, as its kind says
  std::string_view id;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  std::int64_t version = 0;
  std::uint64_t rare = 0;  // 1 + its place among the rare values; 0 for none
};

// The flags byte gathers what the record holds: a file whose digest is the base's and which has
// rare values gets 1 << 1 for the hash kind plus 8, that is 10. An entry without a hash leaves the
// kind at 0 and writes no hash bytes, so its id follows the flags directly.
void ListedFiles::add(std::string_view rel, Entry&& e, const StoredHash* base) {
  unsigned flags = e.is_dir ? ListedFile::kDir : 0;
  std::string& tail = tail_;
  tail.assign(1, '\0');  // the flags, once known
  if (e.hash) {
    const StoredHash listed(*e.hash);
    if (const std::uint8_t* digest = listed.digest_bytes()) {
      const bool is_base = base && *base == listed;
      flags |= (is_base ? ListedFile::kBaseHash : ListedFile::kDigest) << ListedFile::kHashShift;
      tail.append(reinterpret_cast<const char*>(digest), is_base ? kCheckBytes : kDigestBytes);
    } else {
      flags |= ListedFile::kTextHash << ListedFile::kHashShift;
      put_text(tail, *e.hash);
    }
  }
  put_text(tail, e.id);
  put_signed(tail, e.size);
  put_signed(tail, e.mtime);
  put_signed(tail, e.version);
  const bool own_name = e.name != last_segment(e.path);
  if (own_name || e.shared_by || e.modified_by || e.origin_via || e.origin_device || e.perms || e.share_count != 0) {
    Rare rare;
    // The name is set only when it differs from the path's last segment; otherwise a.txt and b.txt
    // modified by the same person could not share one set of rare values.
    if (own_name) rare.name = std::move(e.name);
    rare.shared_by = std::move(e.shared_by);
    rare.modified_by = std::move(e.modified_by);
    rare.origin_via = std::move(e.origin_via);
    rare.origin_device = std::move(e.origin_device);
    rare.perms = e.perms;
    rare.share_count = e.share_count;
    // Places count from 1, leaving 0 to mean none: the first set gets 1 and is read back at
    // rare_places_[0]. When an equal set is already there, try_emplace leaves it alone and the
    // record takes its existing place.
    const auto [it, added] = rare_.try_emplace(std::move(rare), static_cast<std::uint32_t>(rare_places_.size() + 1));
    if (added) rare_places_.push_back(&it->first);
    flags |= ListedFile::kRare;
    put_unsigned(tail, it->second);
  }
  tail[0] = static_cast<char>(flags);
  table_.add(rel, tail);
}

// The fields vary in length, so none can be reached without decoding those before it; each get
// call moves p on to the next one.
ListedFiles::Values ListedFiles::read(const ListedFile& file) const {
  Values v;
  const unsigned char* p = file.hash_part();
  v.hash = p;
  switch (file.hash_kind()) {
    case ListedFile::kBaseHash:
      p += kCheckBytes;
      break;
    case ListedFile::kDigest:
      p += kDigestBytes;
      break;
    case ListedFile::kTextHash:
      // Called only to move p past the text; hash() decodes the text itself.
      get_text(p);
      break;
    default:
      break;
  }
  v.id = get_text(p);
  v.size = get_signed(p);
  v.mtime = get_signed(p);
  v.version = get_signed(p);
  if (file.flags() & ListedFile::kRare) v.rare = get_unsigned(p);
  return v;
}

// kept_ is asked first, because after keep_base_hashes_below the state may hold another base at
// the path, or none. Otherwise the base must be a digest whose first four bytes match the
// record's.
const StoredHash& ListedFiles::base_hash_of(const ListedFile& file, const StoredHash* base) const {
  if (!kept_.empty()) {
    if (const auto it = kept_.find(file.tail_); it != kept_.end()) return it->second;
  }
  if (!base || !base->is_digest() || std::memcmp(base->digest_bytes(), file.hash_part(), kCheckBytes) != 0)
    throw std::logic_error("listing: a listed file read with a base version other than the one it was listed with");
  return *base;
}

bool ListedFiles::same_hash(const ListedFile& file, const StoredHash& base) const {
  switch (file.hash_kind()) {
    case ListedFile::kBaseHash:
      if (!kept_.empty()) {
        // A kept hash allows a comparison of the whole value, where the record alone offers only
        // its first four bytes.
        if (const auto it = kept_.find(file.tail_); it != kept_.end()) return it->second == base;
      }
      return base.is_digest() && std::memcmp(base.digest_bytes(), file.hash_part(), kCheckBytes) == 0;
    case ListedFile::kDigest:
      return base.is_digest() && std::memcmp(base.digest_bytes(), file.hash_part(), kDigestBytes) == 0;
    case ListedFile::kTextHash: {
      const unsigned char* p = file.hash_part();
      return base == get_text(p);
    }
    default:
      return false;
  }
}

std::optional<std::string> ListedFiles::hash(const ListedFile& file, const StoredHash* base) const {
  switch (file.hash_kind()) {
    case ListedFile::kBaseHash:
      return base_hash_of(file, base).str();
    case ListedFile::kDigest: {
      std::array<std::uint8_t, kDigestBytes> digest;
      std::memcpy(digest.data(), file.hash_part(), kDigestBytes);
      return StoredHash(digest).str();
    }
    case ListedFile::kTextHash: {
      const unsigned char* p = file.hash_part();
      return std::string(get_text(p));
    }
    default:
      return std::nullopt;
  }
}

Entry ListedFiles::entry(const ListedFile& file, std::string path, const StoredHash* base) const {
  const Values v = read(file);
  const Rare* rare = v.rare == 0 ? nullptr : rare_places_[v.rare - 1];
  Entry e;
  e.id = std::string(v.id);
  // Read from path before the next line moves it away.
  e.name = rare && rare->name ? *rare->name : std::string(last_segment(path));
  e.path = std::move(path);
  e.is_dir = file.is_dir();
  e.size = v.size;
  e.hash = hash(file, base);
  e.mtime = v.mtime;
  e.version = v.version;
  if (rare) {
    e.perms = rare->perms;
    e.share_count = rare->share_count;
    e.shared_by = rare->shared_by;
    e.modified_by = rare->modified_by;
    e.origin_via = rare->origin_via;
    e.origin_device = rare->origin_device;
  }
  return e;
}

// Works on a sorted table, so finish() comes first: the paths below the folder then lie side by
// side, and the loop stops at the first one outside. The added slash keeps neighbours out: for
// docs, docs/a matches but docs-old/a does not.
void ListedFiles::keep_base_hashes_below(std::string_view folder, const BaseMap& state) {
  std::string prefix(folder);
  prefix.push_back('/');
  for (auto it = table_.lower_bound(prefix); it != table_.end() && it->first.starts_with(prefix); ++it) {
    const ListedFile file = it->second;
    if (file.hash_kind() != ListedFile::kBaseHash) continue;
    const auto base = state.find(it->first);
    if (base == state.end() || !base->second.hash.is_digest() ||
        std::memcmp(base->second.hash.digest_bytes(), file.hash_part(), kCheckBytes) != 0)
      continue;  // not the base it was listed with: nothing to keep
    // The hash is stored by value under the record's address, so it outlives the state's entry.
    kept_.insert_or_assign(file.tail_, base->second.hash);
  }
}

}  // namespace ostrel
