// Small self-contained pieces of the sync pass and the run loop: the blocking
// jobs (content hash of one file, the local sub-folders), the two filters over
// the maps a pass builds, the three path predicates of the folder phase, and the
// filter of file-system events that wakes the run loop.
//
// None of them keeps state between calls and none logs. Paths are relative to
// the synced folder, `/`-separated, compared byte by byte; "below" a folder
// means beginning with the folder's path followed by `/` (never the path itself).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/exclusions.hpp"
#include "engine/scan.hpp"
#include "engine/state.hpp"
#include "support/error.hpp"
#include "watcher/fs_watcher.hpp"
#include "text/server_path.hpp"

namespace ostrel {

// One entry at the top level of the synced server folder that another user
// shares with this user.
struct ShareRoot {
  std::string name;  // its relative path: one segment
  bool is_dir = false;
  bool writable = true;  // false when the user may only read it
  friend bool operator==(const ShareRoot&, const ShareRoot&) = default;
};
using ShareEntry = ShareRoot;

// Blocking: the BLAKE3 hash of the file's content (64 lower-case hex digits),
// by blake3_fd_hex (big files mapped, under the guard against a file shortened
// meanwhile); the error is the system's text of the failed open or read. No
// partial digest is ever returned.
Result<std::string> hash_file_blocking(const std::filesystem::path& path);

// hash_file_blocking on the blocking worker pool.
boost::asio::awaitable<Result<std::string>> hash_file(boost::asio::thread_pool& pool, std::filesystem::path path);

// Blocking: the relative paths of the real folders below root (links never
// followed nor counted), walked under the rules' filter; unreadable parts are
// left out (an unreadable folder itself is kept). Cannot fail.
std::set<std::string> list_local_paths_blocking(const std::filesystem::path& root, const ExclusionRules& rules);

// list_local_paths_blocking on the blocking worker pool.
boost::asio::awaitable<std::set<std::string>> list_local_paths(boost::asio::thread_pool& pool,
                                                               std::filesystem::path root, ExclusionRules rules);

// Lookups of paths in ascending order in a sorted map (std::map, LocalFiles,
// ListedFiles, BaseMap): each walks on from the row the one before stopped
// at, so a walk over a pass's paths passes every row once, in memory order,
// instead of a search of the whole map per path (at a million paths those
// searches miss the caches at every level). A path less than the one asked
// before is found by a search. The map must not change while the finder is
// used, except through reset() right after the change.
template <class Map>
class AscendingFinder {
 public:
  using const_iterator = typename Map::const_iterator;

  explicit AscendingFinder(const Map& map) : map_(&map), it_(map.begin()) {}

  // The row at path, or end().
  const_iterator find(std::string_view path) {
    if (it_ != map_->begin()) {
      auto prev = it_;
      --prev;
      if (path <= std::string_view(prev->first)) reset(path);
    }
    while (it_ != map_->end() && std::string_view(it_->first) < path) ++it_;
    if (it_ != map_->end() && std::string_view(it_->first) == path) return it_;
    return map_->end();
  }
  bool contains(std::string_view path) { return find(path) != map_->end(); }
  // The value at path: a pointer to it, or null; for a map whose rows are
  // views made on dereference (ListedFiles), the view, or none.
  auto value(std::string_view path) {
    const const_iterator it = find(path);
    using Second = decltype((*it).second);
    if constexpr (std::is_lvalue_reference_v<decltype(((*it).second))>) {
      using Pointer = decltype(&(*it).second);
      return it == map_->end() ? Pointer(nullptr) : &(*it).second;
    } else {
      return it == map_->end() ? std::optional<Second>() : std::optional<Second>((*it).second);
    }
  }

  // The map changed (its iterators with it): the walk goes on from path.
  void reset(std::string_view path) {
    if constexpr (requires { map_->lower_bound(path); })
      it_ = map_->lower_bound(path);
    else
      it_ = map_->lower_bound(typename Map::key_type(path));
  }

 private:
  const Map* map_;
  const_iterator it_;  // the first row not less than the last path asked
};

// The files known in the state that vanished from this computer and are still
// on the server, outside every share, in ascending order: one step per next().
// A path at or below an unreadable part of the local scan ("" standing for the
// whole folder) has not vanished: it could not be seen, and is never yielded.
// The maps and the share list are referenced, not copied: they must outlive it.
template <class RemoteMap>
class VanishedLocal {
 public:
  VanishedLocal(const BaseMap& files, const LocalFiles& local_files,
                const RemoteMap& remote_files, const std::vector<ShareRoot>& shares,
                std::vector<std::string> unreadable = {})
      : it_(files.begin()),
        end_(files.end()),
        local_(local_files),
        remote_(remote_files),
        shares_(shares),
        unreadable_(std::move(unreadable)) {}

  std::optional<std::string> next() {
    for (; it_ != end_; ++it_) {
      const std::string_view path = it_->first;
      if (local_.contains(path) || !remote_.contains(path)) continue;
      if (in_share(path) || unseen(path)) continue;
      std::string found(path);
      ++it_;
      return found;
    }
    return std::nullopt;
  }

 private:
  bool in_share(std::string_view path) const {
    for (const auto& s : shares_) {
      if (is_at_or_under(path, s.name)) return true;
    }
    return false;
  }
  bool unseen(std::string_view path) const {
    for (const auto& u : unreadable_) {
      if (u.empty() || is_at_or_under(path, u)) return true;
    }
    return false;
  }

  BaseMap::const_iterator it_, end_;
  AscendingFinder<LocalFiles> local_;
  AscendingFinder<RemoteMap> remote_;
  const std::vector<ShareRoot>& shares_;
  std::vector<std::string> unreadable_;
};

template <class RemoteMap>
VanishedLocal<RemoteMap> next_vanished_local(const BaseMap& files,
                                             const LocalFiles& local_files, const RemoteMap& remote_files,
                                             const std::vector<ShareRoot>& shares,
                                             std::vector<std::string> unreadable = {}) {
  return VanishedLocal<RemoteMap>(files, local_files, remote_files, shares, std::move(unreadable));
}

// Every key of the three collections, each once, in ascending byte order (the
// order of a std::set of them), merged from the three sorted collections as it
// is walked: a million paths cost no table of their own. The scan and the
// listing must stay as they are for as long as the union is walked (they do,
// for a whole pass); the keys that only the state holds are copied when the
// union is made, since a step may erase them from the state, and a key a step
// adds to the state is not walked.
template <class LocalMap, class RemoteMap>
class PathUnion {
  using LocalIt = typename LocalMap::const_iterator;
  using RemoteIt = typename RemoteMap::const_iterator;
  using StateIt = std::vector<std::string>::const_iterator;

 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using reference = std::string_view;
    using pointer = const std::string_view*;

    const_iterator() = default;
    std::string_view operator*() const { return current_; }
    const std::string_view* operator->() const { return &current_; }
    const_iterator& operator++() {
      if (l_ != u_->local_->end() && std::string_view(l_->first) == current_) ++l_;
      if (r_ != u_->remote_->end() && std::string_view(r_->first) == current_) ++r_;
      if (s_ != u_->state_only_.end() && std::string_view(*s_) == current_) ++s_;
      settle();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.l_ == b.l_ && a.r_ == b.r_ && a.s_ == b.s_;
    }

   private:
    friend class PathUnion;
    const_iterator(const PathUnion* u, LocalIt l, RemoteIt r, StateIt s) : u_(u), l_(l), r_(r), s_(s) { settle(); }
    // current_ becomes the least key of the three places.
    void settle() {
      std::optional<std::string_view> next;
      if (l_ != u_->local_->end()) next = l_->first;
      if (r_ != u_->remote_->end() && (!next || std::string_view(r_->first) < *next)) next = r_->first;
      if (s_ != u_->state_only_.end() && (!next || std::string_view(*s_) < *next)) next = *s_;
      current_ = next.value_or(std::string_view());
    }

    const PathUnion* u_ = nullptr;
    LocalIt l_;
    RemoteIt r_;
    StateIt s_;
    std::string_view current_;
  };

  template <class StateMap>
  PathUnion(const LocalMap& local, const RemoteMap& remote, const StateMap& files) : local_(&local), remote_(&remote) {
    auto l = local.begin();
    auto r = remote.begin();
    for (auto f = files.begin(); f != files.end(); ++f) {
      const std::string_view key(f->first);
      while (l != local.end() && std::string_view(l->first) < key) ++l;
      while (r != remote.end() && std::string_view(r->first) < key) ++r;
      const bool in_local = l != local.end() && std::string_view(l->first) == key;
      const bool in_remote = r != remote.end() && std::string_view(r->first) == key;
      if (!in_local && !in_remote) state_only_.emplace_back(key);
    }
    state_only_.shrink_to_fit();
  }
  PathUnion(const PathUnion&) = delete;
  PathUnion& operator=(const PathUnion&) = delete;

  const_iterator begin() const {
    return const_iterator(this, local_->begin(), remote_->begin(), state_only_.begin());
  }
  const_iterator end() const { return const_iterator(this, local_->end(), remote_->end(), state_only_.end()); }
  bool empty() const { return begin() == end(); }

  // The first key not less than key.
  const_iterator lower_bound(std::string_view key) const {
    return const_iterator(this, lower_bound_in(*local_, key), lower_bound_in(*remote_, key),
                          std::lower_bound(state_only_.begin(), state_only_.end(), key,
                                           [](const std::string& a, std::string_view b) { return a < b; }));
  }

 private:
  template <class Map>
  static typename Map::const_iterator lower_bound_in(const Map& map, std::string_view key) {
    if constexpr (requires { map.lower_bound(key); })
      return map.lower_bound(key);
    else
      return map.lower_bound(typename Map::key_type(key));
  }

  const LocalMap* local_;
  const RemoteMap* remote_;
  std::vector<std::string> state_only_;  // ascending, as the state iterates
};

template <class LocalMap, class RemoteMap, class StateMap>
PathUnion(const LocalMap&, const RemoteMap&, const StateMap&) -> PathUnion<LocalMap, RemoteMap>;

// Whether path is, or lies below, a share the user may only read.
bool is_in_read_only_share(const std::vector<ShareRoot>& shares, std::string_view path);

// Whether some key of the ordered map or set lies below folder.
template <class Ordered>
bool has_key_below(const Ordered& keys, std::string_view folder) {
  std::string prefix(folder);
  prefix.push_back('/');
  auto it = keys.lower_bound(prefix);
  if (it == keys.end()) return false;
  std::string_view key;
  if constexpr (requires { it->first; })
    key = it->first;
  else
    key = *it;
  return key.starts_with(prefix);
}

// The callback of the synced folder's watcher: for each event, one call of
// `trigger` as soon as one of its paths lies outside root or is not excluded by
// the rules; nothing for an event whose paths are all excluded, an event
// without paths, or a watcher error. Lost events (a rescan, the watch limit)
// always trigger. Never blocks as long as `trigger` does not.
WatchCallback watcher_filter(std::filesystem::path root, ExclusionRules rules, std::function<void()> trigger);

}  // namespace ostrel
