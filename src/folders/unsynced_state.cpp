/*
 * Edits the state file of one folder on disk, each edit being a full load, change and save. The
 * file is looked up again from the configuration on every call, and a lookup that finds none
 * counts as success with nothing to do. An edit that would change nothing returns before the save.
 * No lock is held between load and save, so a write made by someone else in between would be lost.
 */
#include "src/folders/unsynced_state.hpp"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include "config/config_paths.hpp"
#include "engine/engine.hpp"
#include "engine/exclusions.hpp"
#include "engine/state.hpp"
#include "text/unicode.hpp"

namespace ostrel::desktop {

namespace fs = std::filesystem;

namespace {

// The folder's state file, named by the canonical root as the engine names
// it; none when the file (or the root) does not exist.
Result<std::optional<fs::path>> existing_state_file(const ClientConfig& config, const SyncFolder& folder) {
  char buf[PATH_MAX];
  if (!::realpath(folder.local.c_str(), buf)) return std::optional<fs::path>();
  // A remote that cannot be normalized counts as no state file, while a missing configuration
  // directory is an error.
  auto remote = normalize_remote(folder.remote);
  if (!remote) return std::optional<fs::path>();
  auto dir = config_dir();
  if (!dir) return std::move(dir).error();
  fs::path path = *dir / state_file_name(config.instance_id, utf8_lossy(fs::path(buf).native()), *remote);
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::optional<fs::path>();
  return std::optional<fs::path>(std::move(path));
}

}  // namespace

bool at_or_below(std::string_view path, std::string_view sub_path) {
  // The size test comes first so that the index stays in range. With sub_path "a/b", "a/b/c"
  // matches, but "a/bc" has 'c' at index 3 and does not.
  return path == sub_path || (path.size() > sub_path.size() && path.substr(0, sub_path.size()) == sub_path &&
                              path[sub_path.size()] == '/');
}

Status forget_in_state(const ClientConfig& config, const SyncFolder& folder, std::string_view sub_path) {
  auto path = existing_state_file(config, folder);
  if (!path) return std::move(path).error();
  if (!*path) return {};

  State state = load_state(**path);
  const auto below = [&](std::string_view p) { return at_or_below(p, sub_path); };
  std::size_t forgotten = erase_if(state.files, [&](const auto& kv) { return below(kv.first); });
  forgotten += std::erase_if(state.dirs, below);
  // A pair goes when either its copy or its original lies there, even if the other side is
  // elsewhere.
  forgotten += std::erase_if(state.conflicts, [&](const auto& kv) { return below(kv.first) || below(kv.second); });
  if (forgotten == 0) return {};
  return save_state(state, **path);
}

Status mark_earlier_pairing(const ClientConfig& config, const SyncFolder& folder) {
  auto path = existing_state_file(config, folder);
  if (!path) return std::move(path).error();
  if (!*path) return {};
  State state = load_state(**path);
  // Conflict pairs alone do not count as known content here.
  if (state.earlier_pairing || (state.files.empty() && state.dirs.empty())) return {};
  state.earlier_pairing = true;
  return save_state(state, **path);
}

Status keep_pair_in_state(const ClientConfig& config, const SyncFolder& folder, const std::string& copy,
                          const std::string& original) {
  auto path = existing_state_file(config, folder);
  if (!path) return std::move(path).error();
  if (!*path) return {};
  State state = load_state(**path);
  if (!state.files.contains(original)) return {};
  if (auto it = state.conflicts.find(copy); it != state.conflicts.end() && it->second == original) return {};
  // Replaces the pair if the copy was recorded against a different original.
  state.conflicts[copy] = original;
  return save_state(state, **path);
}

}  // namespace ostrel::desktop
