#include "src/folders/mirror_listing.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "api/api_client.hpp"
#include "api/endpoints.hpp"
#include "config/client_config.hpp"
#include "config/excludes.hpp"
#include "engine/engine.hpp"
#include "engine/exclusions.hpp"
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
using ojson = nlohmann::ordered_json;

namespace {

std::int64_t mtime_ms_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

std::map<std::string, LocalChild> list_local(const fs::path& root, const std::string& sub) {
  std::map<std::string, LocalChild> out;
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

std::string child_status(const std::string& path, const LocalChild* l, const Entry* r, bool is_dir,
                         const ExclusionRules& rules, const std::vector<std::string>& unsynced, const State& state) {
  if (is_under_any(unsynced, path)) return "unsynced";
  if (is_excluded(rules, path)) return "excluded";
  if (is_dir) {
    const bool known = state.dirs.count(path) > 0;
    if (l && r) return "dir";
    if (l) return known ? "delete_local" : "upload";
    return known ? "delete_remote" : "download";
  }
  auto b = state.files.find(path);
  const Base* base = b == state.files.end() ? nullptr : &b->second;
  if (l && r) {
    if (!base) return "pending";
    const bool local_changed = static_cast<std::uint64_t>(l->meta.size) != base->size || l->meta.mtime_ms != base->mtime_ms;
    const bool server_same = r->hash && base->hash == *r->hash;
    if (server_same) return local_changed ? "upload" : "synced";
    return local_changed ? "conflict" : "download";
  }
  if (l) return base ? "delete_local" : "upload";
  return base ? "delete_remote" : "download";
}

ojson meta_json(const std::optional<ItemMeta>& m) {
  if (!m) return nullptr;
  ojson j = ojson::object();
  j["size"] = m->size;
  j["mtime_ms"] = m->mtime_ms;
  return j;
}

ojson opt_text(const std::optional<std::string>& s) { return s ? ojson(*s) : ojson(nullptr); }

}  // namespace

std::string mirror_listing_to_json(const MirrorListing& listing) {
  ojson j = ojson::object();
  j["path"] = listing.path;
  j["remote_root"] = listing.remote_root;
  j["local_root"] = listing.local_root;
  j["unsynced"] = listing.unsynced;
  ojson items = ojson::array();
  for (const auto& it : listing.items) {
    ojson i = ojson::object();
    i["name"] = it.name;
    i["path"] = it.path;
    i["is_dir"] = it.is_dir;
    i["local"] = meta_json(it.local);
    i["remote"] = meta_json(it.remote);
    i["status"] = it.status;
    i["shared_by"] = opt_text(it.shared_by);
    i["rule"] = opt_text(it.rule);
    i["rule_label"] = opt_text(it.rule_label);
    items.push_back(std::move(i));
  }
  j["items"] = std::move(items);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<MirrorItem> mirror_items(const std::string& sub, const std::map<std::string, LocalChild>& local,
                                     const std::map<std::string, Entry>& remote, const State& state,
                                     const std::vector<std::string>& excludes,
                                     const std::vector<std::string>& unsynced) {
  ExclusionRules rules;
  rules.excludes = excludes;
  std::set<std::string> names;
  for (const auto& [n, c] : local) names.insert(n);
  for (const auto& [n, e] : remote) names.insert(n);

  std::vector<MirrorItem> items;
  for (const auto& name : names) {
    auto li = local.find(name);
    auto ri = remote.find(name);
    const LocalChild* l = li == local.end() ? nullptr : &li->second;
    const Entry* r = ri == remote.end() ? nullptr : &ri->second;
    MirrorItem item;
    item.name = name;
    item.path = sub.empty() ? name : sub + "/" + name;
    item.is_dir = (l && l->is_dir) || (r && r->is_dir);
    if (l) item.local = l->meta;
    if (r) {
      item.remote = ItemMeta{r->size, r->mtime};
      item.shared_by = r->shared_by;
    }
    item.status = child_status(item.path, l, r, item.is_dir, rules, unsynced, state);
    if (item.status == "excluded") {
      for (auto seg : segments(item.path)) {
        for (const auto& pattern : rules.excludes) {
          if (glob_match(pattern, seg)) {
            item.rule = pattern;
            item.rule_label = exclude_label(pattern);
            break;
          }
        }
        if (item.rule) break;
      }
    }
    items.push_back(std::move(item));
  }
  std::stable_sort(items.begin(), items.end(), [](const MirrorItem& a, const MirrorItem& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return to_lower(a.name) < to_lower(b.name);
  });
  return items;
}

void mark_other_folders(std::vector<MirrorItem>& items, const std::vector<SyncFolder>& folders,
                        const SyncFolder& found) {
  for (auto& item : items) {
    if (item.status != "unsynced") continue;
    const std::string full = join_remote(found.remote, item.path);
    for (const auto& other : folders) {
      if (other.id == found.id) continue;
      if (trim_slashes(other.remote) == full) {
        item.status = "other_folder";
        item.rule_label = utf8_lossy(other.local.native());
        break;
      }
    }
  }
}

Task<Result<MirrorListing>> mirror_list(AppHandle app, std::string path) {
  (void)app;
  auto loaded = load_config();
  if (!loaded) co_return Error(kNotConnected);
  const ClientConfig config = std::move(loaded).value();
  auto found = find_folder_for_remote(config.folders, path);
  if (!found) co_return Error("outside");
  log::debug(kLogTarget, "vue miroir : /{}", path);
  auto opened = open_sync_folder(config, found->first);
  if (!opened) co_return Error(opened.error().full());
  const Engine engine = std::move(opened).value();
  const std::string sub(trim_slashes(found->second));

  ExclusionRules rules;
  rules.excludes = collect_patterns(config.excludes);
  const std::vector<std::string> unsynced = collect_patterns(found->first.unsynced);

  const auto local = list_local(engine.local_root, sub);

  std::map<std::string, Entry> remote;
  auto tree = co_await get_tree(*engine.api, join_remote(engine.remote_root, sub), false);
  if (tree) {
    for (auto& e : *tree) remote[e.name] = e;
  } else {
    const ApiError* api = find_api_error(tree.error());
    if (!api || api->status != 404) co_return Error(tree.error().full());
  }

  MirrorListing listing;
  listing.path = sub;
  listing.remote_root = engine.remote_root;
  listing.local_root = utf8_lossy(engine.local_root.native());
  listing.unsynced = !sub.empty() && is_under_any(unsynced, sub);
  listing.items = mirror_items(sub, local, remote, engine.state, rules.excludes, unsynced);
  mark_other_folders(listing.items, config.folders, found->first);
  co_return listing;
}

namespace {

Task<Result<std::string>> mirror_list_command(AppHandle app, shell::Invocation inv) {
  auto path = inv.text("path");
  if (!path) co_return std::move(path).error();
  auto listing = co_await mirror_list(app, *path);
  if (!listing) co_return std::move(listing).error();
  co_return mirror_listing_to_json(*listing);
}

}  // namespace

void register_mirror_commands(CommandBodies& bodies) { register_async_command(bodies, "mirror_list", mirror_list_command); }

}  // namespace ostrel::desktop
