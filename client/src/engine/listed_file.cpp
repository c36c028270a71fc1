#include "engine/listed_file.hpp"

#include <utility>

namespace ostrel {

namespace {

std::string_view last_segment(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

void ListedFiles::add(std::string_view rel, Entry&& e) {
  ListedFile f;
  f.id_ = table_.store(e.id);
  f.size_ = e.size;
  f.mtime_ = e.mtime;
  f.version_ = e.version;
  f.has_hash_ = e.hash.has_value();
  f.is_dir_ = e.is_dir;
  if (e.hash) f.hash_ = StoredHash(*e.hash);
  const bool own_name = e.name != last_segment(e.path);
  if (own_name || e.shared_by || e.modified_by || e.origin_via || e.origin_device || e.perms || e.share_count != 0) {
    ListedFile::Rare rare;
    if (own_name) rare.name = std::move(e.name);
    rare.shared_by = std::move(e.shared_by);
    rare.modified_by = std::move(e.modified_by);
    rare.origin_via = std::move(e.origin_via);
    rare.origin_device = std::move(e.origin_device);
    rare.perms = e.perms;
    rare.share_count = e.share_count;
    const auto [it, added] = rare_.try_emplace(std::move(rare), static_cast<std::uint32_t>(rare_places_.size() + 1));
    if (added) rare_places_.push_back(&it->first);
    f.rare_ = it->second;
  }
  table_.add(rel, std::move(f));
}

Entry ListedFiles::entry(const ListedFile& file, std::string path) const {
  const ListedFile::Rare* rare = file.rare_ == 0 ? nullptr : rare_places_[file.rare_ - 1];
  Entry e;
  e.id = std::string(table_.text(file.id_));
  e.name = rare && rare->name ? *rare->name : std::string(last_segment(path));
  e.path = std::move(path);
  e.is_dir = file.is_dir_;
  e.size = file.size_;
  if (file.has_hash_) e.hash = file.hash_.str();
  e.mtime = file.mtime_;
  e.version = file.version_;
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

}  // namespace ostrel
