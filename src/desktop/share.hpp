// Sharing a local file or folder: the synced folder that holds it, its path
// on the server, and the window `web` led to the server's file view with the
// item's share dialog asked for. The sharing itself happens in the server's
// web interface.
//
// The mapping is pure (share_page_for): the item and the folder roots come in
// already resolved, and the answer is the page's relative address or the
// French sentence that tells the user why nothing can be shared. Paths are
// compared by whole components in the form they were resolved to: a canonical
// item only against canonical roots, and an item that could not be resolved
// (it no longer exists, say) only against roots that could not be resolved
// either; an item that could not be resolved and has a "." or ".." component
// is held by no root. Below the root, only "/" separates names: a "\" in a name stays
// part of it, as in the sync engine's keys.
#pragma once

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "src/lib/host.hpp"

namespace ostrel::desktop {

inline constexpr const char* kShareNotSignedIn = "Ostrel : connectez-vous d'abord";
inline constexpr const char* kShareNotInFolder = "cet élément n'est pas dans un dossier synchronisé par Ostrel";
inline constexpr const char* kShareWholeSpace =
    "pour partager tout votre espace, partagez plutôt ses dossiers un par un";

// A local path in its canonical form, or as given when that could not be had.
struct ResolvedPath {
  std::filesystem::path path;
  bool canonical = false;
};
ResolvedPath resolve_path(const std::filesystem::path& path);

// One synced folder as the mapping sees it: its resolved local root and its server path.
struct ShareRoot {
  ResolvedPath root;
  std::string remote;
};

// The page to open, or the refusal to report.
struct SharePage {
  std::string address;
};
struct ShareRefusal {
  std::string message;
};
using ShareAnswer = std::variant<SharePage, ShareRefusal>;

// The first root (in the given order) that holds `item` decides:
// "/files/?path={parent}&share={full}", {full} being the item's server path.
ShareAnswer share_page_for(const ResolvedPath& item, const std::vector<ShareRoot>& roots);

// Loads the configuration, maps `path` and opens the page in the window
// `web` (navigating it when it is open, to the address built from the
// configured server's, its path kept); every refusal or failure is a
// notification titled "Ostrel". Shares run one after the other: one that finds
// the window still on its hand-off page waits until the window has left it.
Task<void> share_task(AppHandle app, std::string path);

// Starts one share_task for `path` and returns at once.
void share_path(const AppHandle& app, const std::string& path);

}  // namespace ostrel::desktop
