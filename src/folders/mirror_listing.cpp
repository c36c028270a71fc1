/*
 * Builds the JSON reply that sets one level of a server folder beside its local counterpart. The
 * synced folder holding the requested path is found and opened, its local children are read into a
 * MirrorLevel, and the server's entries are matched against them as they arrive. Each item gets
 * its status when it is added, from both sides and the state. The calls must keep their order:
 * add_remote for the whole listing, finish, mark_other_folders, then reply, which sorts the items,
 * drops repeated names and writes the text in two passes.
 */
#include "src/folders/mirror_listing.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <system_error>

#include "api/api_client.hpp"
#include "api/endpoints.hpp"
#include "config/client_config.hpp"
#include "config/excludes.hpp"
#include "engine/engine.hpp"
#include "engine/exclusions.hpp"
#include "json/json.hpp"
#include "src/folders/folder_replies.hpp"
#include "src/folders/local_item.hpp"
#include "src/folders/selective_sync.hpp"
#include "support/log.hpp"
#include "text/server_path.hpp"
#include "text/unicode.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables inlined here
// (operator new and delete of the frame are a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::desktop {

namespace fs = std::filesystem;

namespace {

// Milliseconds since the epoch, with the nanoseconds cut and not rounded: 12 s and 345678901 ns
// give 12345. Times before the epoch become 0. judge compares this value for equality with the one
// in the state, so another rounding could make unchanged files look changed.
std::int64_t mtime_ms_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

std::map<std::string, LocalChild> list_local(const fs::path& root, const std::string& sub) {
  std::map<std::string, LocalChild> out;
  // The trailing slash makes the last folder of `sub` checked too: reached_without_links skips the
  // last component, so for "a/b" it would look at "a" alone, for "a/b/" it looks at "a" and "a/b".
  if (!sub.empty() && !reached_without_links(root, sub + "/")) return out;
  const fs::path dir = sub.empty() ? root : root / sub;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = utf8_lossy(it->path().filename().native());
    if (is_builtin_ignored(name)) continue;
    struct stat st {};
    // lstat describes a link itself and not its target, so a link to a folder has is_dir false. A
    // child that has vanished since it was read is left out.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    LocalChild c;
    c.is_dir = S_ISDIR(st.st_mode);
    c.meta.size = static_cast<std::int64_t>(st.st_size);
    c.meta.mtime_ms = mtime_ms_of(st);
    out[name] = c;
  }
  return out;
}

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The two passes over the reply: SizeOut counts what TextOut then writes into
// a string reserved to that size, which therefore never grows.
struct SizeOut {
  std::size_t size = 0;
  void raw(std::string_view s) { size += s.size(); }
  void text(std::string_view s) { size += json::quoted_size(s); }
  void number(std::int64_t v) {
    // The longest value, the lowest int64, takes 20 characters, so to_chars cannot run out of
    // room.
    char buf[24];
    size += static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf);
  }
};

struct TextOut {
  std::string& out;
  void raw(std::string_view s) { out.append(s); }
  void text(std::string_view s) {
    const std::size_t at = out.size();
    out.resize(at + json::quoted_size(s));
    json::write_quoted(out.data() + at, s);
  }
  void number(std::int64_t v) {
    char buf[24];
    out.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
  }
};

}  // namespace

// The rules sit on the heap because excluded_ holds on to them, and their address must not change
// if the level is moved. rules_ is declared before excluded_ and pattern_details_, and so is ready
// when they are built from it.
MirrorLevel::MirrorLevel(std::string sub, std::map<std::string, LocalChild> local, const State& state,
                         std::vector<std::string> excludes, std::vector<std::string> unsynced)
    : sub_(std::move(sub)),
      state_(state),
      rules_(std::make_unique<const ExclusionRules>(ExclusionRules{std::move(excludes), {}, {}})),
      excluded_(*rules_),
      unsynced_(std::move(unsynced)),
      pattern_details_(rules_->excludes.size(), -1) {
  local_.reserve(local.size());
  while (!local.empty()) {
    auto node = local.extract(local.begin());
    local_.emplace(std::move(node.key()), LocalSide{node.mapped(), false});
  }
}

const char* MirrorLevel::status_text(ItemStatus s) {
  switch (s) {
    case ItemStatus::unsynced: return "unsynced";
    case ItemStatus::other_folder: return "other_folder";
    case ItemStatus::excluded: return "excluded";
    case ItemStatus::dir: return "dir";
    case ItemStatus::upload: return "upload";
    case ItemStatus::delete_local: return "delete_local";
    case ItemStatus::download: return "download";
    case ItemStatus::delete_remote: return "delete_remote";
    case ItemStatus::pending: return "pending";
    case ItemStatus::synced: return "synced";
    case ItemStatus::conflict: return "conflict";
  }
  return "pending";
}

// The result is `name` itself at the top level, otherwise the shared buffer path_, which the next
// call overwrites: use it before calling again. With sub_ "a/b" and the name "c" it is "a/b/c".
const std::string& MirrorLevel::path_of(const std::string& name) {
  if (sub_.empty()) return name;
  path_.assign(sub_);
  path_ += '/';
  path_ += name;
  return path_;
}

// The item's status from both sides and the state; for an excluded item, the
// first pattern that matches one of its path's segments, segment by segment.
void MirrorLevel::judge(Item& item, const Entry* remote) {
  const std::string& path = path_of(item.name);
  const auto status = [&] {
    // The order matters: an unsynced prefix wins over an exclusion pattern, and both are settled
    // before the two sides are compared.
    if (is_under_any(unsynced_, path)) return ItemStatus::unsynced;
    if (excluded_.path_excluded(path)) return ItemStatus::excluded;
    if (item.is_dir) {
      // A folder present on one side alone was removed from the other if the state knows it, and
      // is new if not: local and known gives delete_local, local and unknown gives upload.
      const bool known = state_.dirs.count(path) > 0;
      if (item.has_local && item.has_remote) return ItemStatus::dir;
      if (item.has_local) return known ? ItemStatus::delete_local : ItemStatus::upload;
      return known ? ItemStatus::delete_remote : ItemStatus::download;
    }
    auto b = state_.files.find(path);
    const Base* base = b == state_.files.end() ? nullptr : &b->second;
    if (item.has_local && item.has_remote) {
      if (!base) return ItemStatus::pending;
      // A size or time differing from the state marks a local change, a differing hash a server
      // change. With a base of 10 bytes, a local file of 12 gives upload when the hash still
      // matches and conflict when it does not.
      const bool local_changed =
          static_cast<std::uint64_t>(item.local.size) != base->size || item.local.mtime_ms != base->mtime_ms;
      // `remote` is null for the items finish() adds, but those have has_remote false and do not
      // get here. An entry without a hash counts as changed on the server.
      const bool server_same = remote->hash && base->hash == *remote->hash;
      if (server_same) return local_changed ? ItemStatus::upload : ItemStatus::synced;
      return local_changed ? ItemStatus::conflict : ItemStatus::download;
    }
    if (item.has_local) return base ? ItemStatus::delete_local : ItemStatus::upload;
    return base ? ItemStatus::delete_remote : ItemStatus::download;
  };
  item.status = status();
  if (item.status != ItemStatus::excluded) return;
  // Segments come before patterns: for "build/x.tmp" with the patterns "*.tmp" and "build", the
  // first segment is tried against both, and "build" is the rule named. Each pattern gets one
  // entry in details_, shared through pattern_details_ by the items it excludes. When none matches
  // here, detail stays -1 and the rule is written as null.
  for (auto seg : segments(path)) {
    const std::vector<std::string>& patterns = rules_->excludes;
    for (std::size_t p = 0; p < patterns.size(); ++p) {
      if (!glob_match(patterns[p], seg)) continue;
      if (pattern_details_[p] < 0) {
        pattern_details_[p] = static_cast<std::int32_t>(details_.size());
        details_.push_back({patterns[p], exclude_label(patterns[p])});
      }
      item.detail = pattern_details_[p];
      return;
    }
  }
}

void MirrorLevel::add_remote(Entry& entry) {
  const auto l = local_.find(entry.name);
  Item item;
  item.name = std::move(entry.name);
  item.remote = ItemMeta{entry.size, entry.mtime};
  item.has_remote = true;
  item.is_dir = entry.is_dir;
  if (l != local_.end()) {
    // Marked and kept, not removed, so that a name the server lists again still finds its local
    // side.
    l->second.listed = true;
    item.local = l->second.child.meta;
    item.has_local = true;
    // A name that is a folder on either side is judged and sorted as a folder.
    item.is_dir = item.is_dir || l->second.child.is_dir;
  }
  if (entry.shared_by) {
    // Ids start at 1, since 0 means no sharer: the first distinct name gets 1, the second 2. The
    // pointers to the keys stay valid because std::map does not move its nodes on insertion.
    auto [at, added] = sharer_ids_.try_emplace(std::move(*entry.shared_by), 0);
    if (added) {
      sharers_.push_back(&at->first);
      at->second = static_cast<std::uint32_t>(sharers_.size());
    }
    item.sharer = at->second;
  }
  item.seq = static_cast<std::uint32_t>(items_.size());
  judge(item, &entry);
  items_.push_back(std::move(item));
}

void MirrorLevel::finish() {
  for (auto it = local_.begin(); it != local_.end();) {
    if (it->second.listed) {
      ++it;
      continue;
    }
    // The iterator steps on before its node is taken out, as extraction invalidates the extracted
    // one alone. These items come in hash order, which does not show in the reply: their names are
    // unique, so seq does not decide between them.
    auto node = local_.extract(it++);
    Item item;
    item.name = std::move(node.key());
    item.local = node.mapped().child.meta;
    item.has_local = true;
    item.is_dir = node.mapped().child.is_dir;
    item.seq = static_cast<std::uint32_t>(items_.size());
    judge(item, nullptr);
    items_.push_back(std::move(item));
  }
  local_.clear();

  // Each item's sort key, lower-cased once here rather than at every comparison.
  for (Item& item : items_) {
    std::string folded = to_lower(item.name);
    if (folded != item.name) item.folded = std::move(folded);
  }
}

// Runs after finish(), so that local children without a server entry are considered as well.
// Server paths are compared in full: with found.remote "docs" and the item "work", another folder
// whose remote is "/docs/work/" matches. The first match in configuration order wins.
void MirrorLevel::mark_other_folders(const std::vector<SyncFolder>& folders, const SyncFolder& found) {
  std::vector<std::int32_t> folder_details(folders.size(), -1);
  for (Item& item : items_) {
    if (item.status != ItemStatus::unsynced) continue;
    const std::string full = join_remote(found.remote, path_of(item.name));
    for (std::size_t f = 0; f < folders.size(); ++f) {
      const SyncFolder& other = folders[f];
      if (other.id == found.id) continue;
      if (trim_slashes(other.remote) != full) continue;
      if (folder_details[f] < 0) {
        folder_details[f] = static_cast<std::int32_t>(details_.size());
        details_.push_back({std::nullopt, utf8_lossy(other.local.native())});
      }
      item.status = ItemStatus::other_folder;
      item.detail = folder_details[f];
      break;
    }
  }
}

// Called once to count and once to write, so both runs must take the same branches; the items and
// the header must stay untouched between them.
template <class Out>
void MirrorLevel::write(Out& out, const MirrorHeader& header) {
  const auto meta = [&](bool has, const ItemMeta& m) {
    if (!has) {
      out.raw("null");
      return;
    }
    out.raw("{\"size\":");
    out.number(m.size);
    out.raw(",\"mtime_ms\":");
    out.number(m.mtime_ms);
    out.raw("}");
  };
  out.raw("{\"path\":");
  out.text(header.path);
  out.raw(",\"remote_root\":");
  out.text(header.remote_root);
  out.raw(",\"local_root\":");
  out.text(header.local_root);
  out.raw(header.unsynced ? ",\"unsynced\":true" : ",\"unsynced\":false");
  out.raw(",\"items\":[");
  bool first = true;
  for (const Item& item : items_) {
    out.raw(first ? "{\"name\":" : ",{\"name\":");
    first = false;
    out.text(item.name);
    out.raw(",\"path\":");
    out.text(path_of(item.name));
    out.raw(item.is_dir ? ",\"is_dir\":true,\"local\":" : ",\"is_dir\":false,\"local\":");
    meta(item.has_local, item.local);
    out.raw(",\"remote\":");
    meta(item.has_remote, item.remote);
    out.raw(",\"status\":");
    out.text(status_text(item.status));
    out.raw(",\"shared_by\":");
    if (item.sharer) {
      out.text(*sharers_[item.sharer - 1]);
    } else {
      out.raw("null");
    }
    const Detail* d = item.detail < 0 ? nullptr : &details_[static_cast<std::size_t>(item.detail)];
    out.raw(",\"rule\":");
    if (d && d->rule) {
      out.text(*d->rule);
    } else {
      out.raw("null");
    }
    out.raw(",\"rule_label\":");
    if (d) {
      out.text(d->label);
    } else {
      out.raw("null");
    }
    out.raw("}");
  }
  out.raw("]}");
}

namespace {

// By lower-cased name, then (names equal once lower-cased) by the names' bytes.
template <class Item>
int compare_names(const Item& a, const Item& b) {
  const std::string& ka = a.folded.empty() ? a.name : a.folded;
  const std::string& kb = b.folded.empty() ? b.name : b.folded;
  if (const int c = ka.compare(kb); c != 0) return c;
  return a.name.compare(b.name);
}

// Folders first, then by name; a name listed twice by the server in the order listed.
template <class Item>
bool sorts_before(const Item& a, const Item& b) {
  if (a.is_dir != b.is_dir) return a.is_dir;
  if (const int c = compare_names(a, b); c != 0) return c < 0;
  return a.seq < b.seq;
}

}  // namespace

// A name the server listed twice keeps its later entry, as a map keyed by
// name would. In the sorted items a repeated name follows itself, unless one
// entry is a folder and the other a file: then it is looked up among the
// folders, which come first.
void MirrorLevel::drop_repeated_names() {
  // The binary search needs the items already sorted, folders first.
  const auto folders_end =
      std::partition_point(items_.begin(), items_.end(), [](const Item& i) { return i.is_dir; });
  std::vector<bool> dropped(items_.size(), false);
  for (std::size_t i = 0; i + 1 < items_.size(); ++i) {
    // Of equal neighbours the earlier goes: as they are sorted by seq, a run of three loses its
    // first two and keeps the latest.
    if (items_[i].is_dir == items_[i + 1].is_dir && items_[i].name == items_[i + 1].name) dropped[i] = true;
  }
  if (folders_end != items_.begin() && folders_end != items_.end()) {
    for (auto file = folders_end; file != items_.end(); ++file) {
      const std::size_t fi = static_cast<std::size_t>(file - items_.begin());
      if (dropped[fi]) continue;
      // Past the last folder of that name: the one not dropped above.
      const auto after = std::upper_bound(items_.begin(), folders_end, *file,
                                          [](const Item& a, const Item& b) { return compare_names(a, b) < 0; });
      if (after == items_.begin() || std::prev(after)->name != file->name) continue;
      const std::size_t di = static_cast<std::size_t>(std::prev(after) - items_.begin());
      // The entry listed earlier goes, whichever kind it is: a folder with seq 3 and a file with
      // seq 7 leave the file.
      dropped[items_[di].seq < file->seq ? di : fi] = true;
    }
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (dropped[i]) continue;
    if (kept != i) items_[kept] = std::move(items_[i]);
    ++kept;
  }
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(kept), items_.end());
}

std::string MirrorLevel::reply(const MirrorHeader& header) && {
  // std::sort is not stable; the seq compared in sorts_before is what keeps the server's order
  // among equal names.
  std::sort(items_.begin(), items_.end(), [](const Item& a, const Item& b) { return sorts_before(a, b); });
  drop_repeated_names();
  SizeOut size;
  write(size, header);
  std::string reply;
  reply.reserve(size.size);
  TextOut text{reply};
  write(text, header);
  return reply;
}

Task<Result<std::string>> mirror_list_reply(AppHandle app, std::string path) {
  (void)app;
  auto loaded = load_config();
  if (!loaded) co_return Error(kNotConnected);
  const ClientConfig config = std::move(loaded).value();
  auto found = find_folder_for_remote(config.folders, path);
  if (!found) co_return Error("outside");
  log::debug(kLogTarget, "vue miroir : /{}", path);
  auto opened = open_sync_folder(config, found->first);
  if (!opened) co_return Error(opened.error().full());
  // Declared before `level`, which keeps a reference to engine.state and so must be destroyed
  // first.
  const Engine engine = std::move(opened).value();
  const std::string sub(trim_slashes(found->second));
  std::vector<std::string> unsynced = collect_patterns(found->first.unsynced);

  MirrorHeader header;
  header.path = sub;
  header.remote_root = engine.remote_root;
  header.local_root = utf8_lossy(engine.local_root.native());
  // Worked out before `unsynced` is moved into the level below.
  header.unsynced = !sub.empty() && is_under_any(unsynced, sub);

  // The server's entries are taken as its listing arrives, never held whole.
  MirrorLevel level(sub, list_local(engine.local_root, sub), engine.state, collect_patterns(config.excludes),
                    std::move(unsynced));
  Status listed = co_await for_each_tree_entry(*engine.api, join_remote(engine.remote_root, sub), false,
                                               [&level](Entry& e) { level.add_remote(e); });
  if (!listed) {
    // A 404 is not a failure: the folder is then missing on the server, and the reply lists the
    // local children alone.
    const ApiError* api = find_api_error(listed.error());
    if (!api || api->status != 404) co_return Error(listed.error().full());
  }
  level.finish();
  level.mark_other_folders(config.folders, found->first);
  co_return std::move(level).reply(header);
}

namespace {

Task<Result<std::string>> mirror_list_command(AppHandle app, shell::Invocation inv) {
  auto path = inv.text("path");
  if (!path) co_return std::move(path).error();
  // The reply is JSON already, so it is returned as it is.
  co_return co_await mirror_list_reply(app, std::move(*path));
}

}  // namespace

void register_mirror_commands(CommandBodies& bodies) { register_async_command(bodies, "mirror_list", mirror_list_command); }

}  // namespace ostrel::desktop
