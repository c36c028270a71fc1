// Opening a synced folder (open_sync_folder) and the question asked of a folder
// from outside its engine (local_changes).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "api/api_client.hpp"
#include "config/client_config.hpp"
#include "config/config_paths.hpp"
#include "engine/engine.hpp"
#include "support/os_error.hpp"
#include "engine/path_text.hpp"
#include "engine/scan.hpp"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

bool exists_no_follow(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Whether the configuration folder holds any "state-" file at all.
bool has_any_state_file(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (const dirent* de = ::readdir(d)) {
    if (std::string_view(de->d_name).substr(0, 6) == "state-") {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

std::optional<fs::path> canonical_of(const fs::path& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return fs::path(buf);
}

// An absolute, lexically clean form of a path, without a trailing separator.
fs::path lexical_form(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  abs = abs.lexically_normal();
  if (abs.has_relative_path() && abs.filename().empty()) abs = abs.parent_path();
  return abs;
}

// What the canonical form of a missing path most likely was: its existing
// ancestors resolved through the file system, and a final link that now points
// nowhere followed to its target.
fs::path resolved_form(const fs::path& p) {
  fs::path cur = lexical_form(p);
  for (int hop = 0; hop < 16; ++hop) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink(cur.c_str(), target, sizeof target - 1);
    if (n <= 0) break;
    fs::path t(std::string(target, static_cast<std::size_t>(n)));
    cur = lexical_form(t.is_absolute() ? t : cur.parent_path() / t);
  }
  std::error_code ec;
  fs::path weak = fs::weakly_canonical(cur, ec);
  if (ec) return cur;
  if (weak.has_relative_path() && weak.filename().empty()) weak = weak.parent_path();
  return weak;
}

// The state files a folder whose local root is missing left in dir, under the
// spellings its canonical root may have had.
std::vector<fs::path> missing_root_state_files_in(const ClientConfig& config, const SyncFolder& folder,
                                                  const fs::path& dir) {
  std::vector<fs::path> found;
  if (!has_any_state_file(dir)) return found;
  const bool configured = std::any_of(config.folders.begin(), config.folders.end(),
                                      [&](const SyncFolder& f) { return f.id == folder.id; });
  if (!configured) return found;
  const auto remote = normalize_remote(folder.remote);
  if (!remote) return found;
  std::vector<std::string> forms = {path_text(folder.local), path_text(lexical_form(folder.local)),
                                    path_text(resolved_form(folder.local))};
  for (std::size_t i = 0; i < forms.size(); ++i) {
    if (std::find(forms.begin(), forms.begin() + static_cast<std::ptrdiff_t>(i), forms[i]) !=
        forms.begin() + static_cast<std::ptrdiff_t>(i)) {
      continue;
    }
    fs::path p = dir / state_file_name(config.instance_id, forms[i], *remote);
    if (exists_no_follow(p)) found.push_back(std::move(p));
  }
  return found;
}

// The configuration folder's path inside the synced root, when it lies there.
std::vector<std::string> reserved_inside(const fs::path& root, const fs::path& config) {
  const auto canonical = canonical_of(config);
  if (!canonical) return {};
  auto rel = relative_text(root, *canonical);
  if (!rel || rel->empty()) return {};
  return {std::move(*rel)};
}

}  // namespace

Result<Engine> open_sync_folder(const ClientConfig& config, const SyncFolder& folder) {
  const std::string local_text = path_text(folder.local);

  // 1. A root that cannot be seen and that was synced before is refused:
  //    re-creating it empty would make every file look deleted here.
  struct stat st;
  if (::stat(folder.local.c_str(), &st) != 0) {
    auto dir = config_dir();
    if (!dir) return std::move(dir).error();
    if (!missing_root_state_files_in(config, folder, *dir).empty()) return Error(missing_folder_message(local_text));
  }

  // 2. Create it (with its parents) when it was never synced.
  std::error_code ec;
  fs::create_directories(folder.local, ec);
  if (ec) return os_error(ec);

  // 3. The canonical root.
  char buf[PATH_MAX];
  if (!::realpath(folder.local.c_str(), buf)) {
    return Error("dossier introuvable : " + local_text, os_error_from_errno());
  }
  const fs::path root(buf);

  // 4. The server root.
  auto remote = normalize_remote(folder.remote);
  if (!remote) return Error("dossier distant invalide");

  // 5.–7. The state file.
  auto dir = config_dir();
  if (!dir) return std::move(dir).error();
  Engine e;
  e.local_root = root;
  e.remote_root = std::move(*remote);
  e.folder_id = folder.id;
  e.state_path = *dir / state_file_name(config.instance_id, path_text(root), e.remote_root);
  e.state = load_state(e.state_path);

  // 8. The first status.
  e.status.state = SyncState::syncing;
  e.status.server = config.server;
  e.status.login = config.login;
  e.status.local = path_text(root);
  e.status.remote = e.remote_root;
  e.status.folder = folder.id;
  e.status.updated_at = e.now_secs();

  // 9. The HTTP client.
  auto api = http_client(config.server, config.token.empty() ? std::nullopt : std::optional(config.token));
  if (!api) return std::move(api).error();
  e.api = std::make_shared<const ApiClient>(std::move(*api));

  // 10.–13.
  e.device_name = config.device_name.empty() ? "poste" : config.device_name;
  e.device_id = config.device_id;
  auto trash = trash_dir();
  if (!trash) return std::move(trash).error();
  e.trash = std::move(*trash);
  e.rules.excludes = collect_patterns(config.excludes);
  e.rules.unsynced = collect_patterns(folder.unsynced);
  e.rules.reserved = reserved_inside(root, *dir);
  return e;
}

bool local_root_missing(const SyncFolder& folder) {
  struct stat st;
  if (::stat(folder.local.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
  return !S_ISDIR(st.st_mode);
}

std::vector<fs::path> missing_root_state_files(const ClientConfig& config, const SyncFolder& folder) {
  auto dir = config_dir();
  if (!dir) return {};
  return missing_root_state_files_in(config, folder, *dir);
}

Result<std::vector<std::string>> local_changes(const ClientConfig& config, const SyncFolder& folder,
                                               std::string_view sub_path) {
  auto opened = open_sync_folder(config, folder);
  if (!opened) return std::move(opened).error();
  const Engine& engine = *opened;

  std::string_view sub = sub_path;
  while (!sub.empty() && sub.front() == '/') sub.remove_prefix(1);
  while (!sub.empty() && sub.back() == '/') sub.remove_suffix(1);
  const std::string prefix = sub.empty() ? std::string() : std::string(sub) + "/";

  // The configuration's patterns apply, the folder's unsynced list does not;
  // the configuration folder stays out, taken relative to the scanned folder.
  ExclusionRules rules;
  rules.excludes = collect_patterns(config.excludes);
  for (const auto& r : engine.rules.reserved) {
    if (sub.empty()) {
      rules.reserved.push_back(r);
    } else if (is_under_any({r}, sub)) {
      return std::vector<std::string>{};
    } else if (r.compare(0, prefix.size(), prefix) == 0) {
      rules.reserved.push_back(r.substr(prefix.size()));
    }
  }

  const fs::path scanned = sub.empty() ? engine.local_root : engine.local_root / std::string(sub);
  std::vector<std::string> changed;
  if (!exists_no_follow(scanned)) return changed;  // nothing there: nothing waits
  LocalScan scan = scan_local(scanned, rules);
  for (const auto& [rel, file] : scan.files) {
    std::string key = prefix;
    key += rel;
    auto it = engine.state.files.find(key);
    if (it == engine.state.files.end() || it->second.size != file.size || it->second.mtime_ms != file.mtime_ms) {
      changed.push_back(std::move(key));
    }
  }
  // What could not be read may hold work never uploaded: it is reported too,
  // so that no caller takes it for "nothing waits here".
  for (const auto& rel : scan.unreadable) changed.push_back(rel.empty() ? std::string(sub) : prefix + rel);
  // Nor is a name the server refuses: it never leaves this computer.
  for (const auto& rel : scan.refused) changed.push_back(prefix + rel);
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  return changed;
}

}  // namespace ostrel
