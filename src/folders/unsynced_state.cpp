#include "src/folders/unsynced_state.hpp"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "config/config_paths.hpp"
#include "engine/engine.hpp"
#include "engine/exclusions.hpp"
#include "engine/state.hpp"
#include "text/unicode.hpp"

namespace ostrel::desktop {

namespace fs = std::filesystem;

bool at_or_below(std::string_view path, std::string_view sub_path) {
  return path == sub_path || (path.size() > sub_path.size() && path.substr(0, sub_path.size()) == sub_path &&
                              path[sub_path.size()] == '/');
}

Status forget_in_state(const ClientConfig& config, const SyncFolder& folder, std::string_view sub_path) {
  // The state file is named by the canonical root, as the engine names it.
  char buf[PATH_MAX];
  if (!::realpath(folder.local.c_str(), buf)) return {};
  auto remote = normalize_remote(folder.remote);
  if (!remote) return {};
  auto dir = config_dir();
  if (!dir) return std::move(dir).error();
  const fs::path path = *dir / state_file_name(config.instance_id, utf8_lossy(fs::path(buf).native()), *remote);
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};

  State state = load_state(path);
  const auto below = [&](std::string_view p) { return at_or_below(p, sub_path); };
  std::size_t forgotten = erase_if(state.files, [&](const auto& kv) { return below(kv.first); });
  forgotten += std::erase_if(state.dirs, below);
  forgotten += std::erase_if(state.conflicts, [&](const auto& kv) { return below(kv.first) || below(kv.second); });
  if (forgotten == 0) return {};
  return save_state(state, path);
}

}  // namespace ostrel::desktop
