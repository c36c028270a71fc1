/*
 * Compares the configured folders with a candidate folder or a server path. Local paths are
 * resolved through the file system, cut into components and tested for one being the start of the
 * other; server paths stay text, trimmed of slashes and matched by prefix plus a '/' boundary.
 * check_folder_overlap uses both methods, folders_containing_remote only the second. Components
 * are views, so the string they were cut from must outlive them.
 */
#include "config/folders.hpp"

#include <unistd.h>

#include <climits>
#include <system_error>

#include "text/server_path.hpp"
#include "text/unicode.hpp"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

// The path canonicalised by the file system (links resolved), or unchanged
// when that fails.
fs::path canonical_or_same(const fs::path& p) {
  // The error_code overload reports failure without throwing; a folder that does not exist yet is
  // then compared as written.
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return p;
  return c;
}

}  // namespace

// "/srv//a/./docs/" gives "/", "srv", "a", "docs"; ".." is kept as a plain name.
std::vector<std::string_view> path_components(const std::string& path) {
  std::vector<std::string_view> out;
  std::string_view v(path);
  if (!v.empty() && v.front() == '/') out.push_back("/");
  std::size_t i = 0;
  while (i <= v.size()) {
    std::size_t j = v.find('/', i);
    if (j == std::string_view::npos) j = v.size();
    std::string_view part = v.substr(i, j - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = j + 1;
  }
  return out;
}

// Whole components are compared, so "/a/b" starts "/a/b/c" but not "/a/bc".
bool components_start(const std::vector<std::string_view>& prefix, const std::vector<std::string_view>& path) {
  if (prefix.size() > path.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (prefix[i] != path[i]) return false;
  }
  return true;
}

const SyncFolder* folder_by_id(const std::vector<SyncFolder>& folders, std::string_view id) {
  for (const auto& f : folders) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

// The result points into the vector: adding or removing folders can leave it dangling.
SyncFolder* folder_by_id(std::vector<SyncFolder>& folders, std::string_view id) {
  for (auto& f : folders) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

Status check_folder_overlap(const std::vector<SyncFolder>& folders, const fs::path& local,
                            std::string_view remote) {
  const std::string cand_text = canonical_or_same(local).native();
  const auto cand = path_components(cand_text);
  const std::string_view c = trim_slashes(remote);
  for (const auto& f : folders) {
    const std::string folder_text = canonical_or_same(f.local).native();
    const auto existing = path_components(folder_text);
    if (components_start(cand, existing) || components_start(existing, cand)) {
      return Error("ce dossier chevauche « " + utf8_lossy(f.local.native()) + " », déjà synchronisé");
    }
    const std::string_view e = trim_slashes(f.remote);
    // With c "docs", an e of "docs/2024" is refused through the '/' at index 4, while "docs2" is
    // not.
    bool refused = c == e || (c.empty() && !e.empty()) ||
                   (e.size() > c.size() && e.substr(0, c.size()) == c && e[c.size()] == '/');
    if (refused) {
      std::string what = e.empty() ? std::string("tout votre espace") : "« " + std::string(e) + " »";
      return Error("sur le serveur, ce dossier chevauche " + what + ", déjà synchronisé sur cet ordinateur");
    }
  }
  return {};
}

// With server folder "/docs/", "docs/a/b.txt" gives "a/b.txt"; "docs" itself and "docs2/x" give
// nothing. An empty server folder contains every non-empty path.
std::optional<RemoteContainment> remote_relative_to(std::string_view p, const SyncFolder& folder) {
  const std::string_view r = trim_slashes(folder.remote);
  std::string_view sub;
  if (r.empty()) {
    sub = p;
  } else if (p.size() > r.size() && p.substr(0, r.size()) == r && p[r.size()] == '/') {
    sub = p.substr(r.size() + 1);
  } else {
    return std::nullopt;
  }
  if (sub.empty()) return std::nullopt;
  return RemoteContainment{folder.id, std::string(sub)};
}

std::vector<RemoteContainment> folders_containing_remote(const std::vector<SyncFolder>& folders,
                                                         std::string_view remote) {
  const std::string_view p = trim_slashes(remote);
  std::vector<RemoteContainment> out;
  for (const auto& f : folders) {
    if (auto hit = remote_relative_to(p, f)) out.push_back(std::move(*hit));
  }
  return out;
}

std::string read_device_name() {
  // The last byte, which gethostname is not told of, stays zero, so a cut name is still
  // terminated.
  char buf[HOST_NAME_MAX + 2] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "poste";
  std::string_view name(buf);
  name = name.substr(0, name.find('.'));
  return utf8_lossy(name);
}

}  // namespace ostrel
