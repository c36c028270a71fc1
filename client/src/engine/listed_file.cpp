#include "engine/listed_file.hpp"

#include <utility>

namespace ostrel {

namespace {

std::string_view last_segment(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

ListedFile::ListedFile(Entry&& e)
    : id_(std::move(e.id)),
      size_(e.size),
      mtime_(e.mtime),
      version_(e.version),
      share_count_(e.share_count),
      perms_(e.perms.value_or(0)),
      has_hash_(e.hash.has_value()),
      has_perms_(e.perms.has_value()),
      is_dir_(e.is_dir) {
  if (e.hash) hash_ = StoredHash(*e.hash);
  const bool own_name = e.name != last_segment(e.path);
  if (own_name || e.shared_by || e.modified_by || e.origin_via || e.origin_device) {
    rare_ = std::make_unique<Rare>();
    if (own_name) rare_->name = std::move(e.name);
    rare_->shared_by = std::move(e.shared_by);
    rare_->modified_by = std::move(e.modified_by);
    rare_->origin_via = std::move(e.origin_via);
    rare_->origin_device = std::move(e.origin_device);
  }
}

Entry ListedFile::entry(std::string path) const {
  Entry e;
  e.id = id_;
  e.name = rare_ && rare_->name ? *rare_->name : std::string(last_segment(path));
  e.path = std::move(path);
  e.is_dir = is_dir_;
  e.size = size_;
  if (has_hash_) e.hash = hash_.str();
  e.mtime = mtime_;
  e.version = version_;
  if (has_perms_) e.perms = perms_;
  e.share_count = share_count_;
  if (rare_) {
    e.shared_by = rare_->shared_by;
    e.modified_by = rare_->modified_by;
    e.origin_via = rare_->origin_via;
    e.origin_device = rare_->origin_device;
  }
  return e;
}

}  // namespace ostrel
