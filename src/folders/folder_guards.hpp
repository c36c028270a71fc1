// The guards a new synced folder must pass before anything is created: not a
// disk root, not a whole personal folder, not a place of the system or of an
// application, and nothing to do with the program's own configuration folder.
//
// The rules are pure: the places they compare against (the personal folders,
// the home folder, the user name, the configuration folder) come in a
// GuardPlaces record that the caller fills from the platform. Paths are
// compared by whole components, letter case counting; the system places are
// tested on the path's text (prefixes, exact mount roots, Windows fragments).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::desktop {

struct GuardPlaces {
  // The folders too wide to be synced whole, canonicalised when possible:
  // the home folder, then the desktop, documents, downloads and pictures.
  std::vector<std::filesystem::path> too_wide;
  // The home folder, for the application data kept under it (~/.config,
  // ~/.local, ~/.cache); none when unknown.
  std::optional<std::filesystem::path> home;
  // The login name, for the removable-media roots /media/{user} and
  // /run/media/{user}; empty when unknown.
  std::string user;
  // The configuration folder, canonicalised when possible; none when it
  // cannot be had.
  std::optional<std::filesystem::path> config_dir;
};

inline constexpr const char* kRootRefused =
    "la racine d'un disque ne peut pas être synchronisée : choisissez un dossier précis";
inline constexpr const char* kSystemRefused =
    "ce dossier fait partie du système ou d'une application : il ne peut pas être synchronisé";

// The refusal of the first guard the candidate fails, or none.
std::optional<std::string> folder_guard_refusal(const std::filesystem::path& candidate, const GuardPlaces& places);

// The places of this computer and this user: the home folder ($HOME), the
// XDG personal folders of user-dirs.dirs, the login name and config_dir().
GuardPlaces current_guard_places();

// The path canonicalised (links and ".." resolved), or unchanged when that fails.
std::filesystem::path canonical_or_same(const std::filesystem::path& path);

// Whether two paths are equal, compared component by component.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// Whether `path` is `base` or lies below it, compared component by component.
bool path_at_or_under(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace ostrel::desktop
