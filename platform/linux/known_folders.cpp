/*
 * Finds the user's profile, desktop, documents, downloads and pictures folders on Linux. The home
 * directory is settled first, since the other answers are built under it or compared with it. The
 * entry in user-dirs.dirs then takes precedence, and a fixed English name under home stands in
 * when the file or a usable entry is absent.
 */
#include "platform/known_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/plugins.hpp"

namespace ostrel::shell {

namespace fs = std::filesystem;

namespace {

// A non-empty HOME wins over the account database. Otherwise the entry of the effective user is
// read into the local buffer, and the path copies the directory out before that buffer goes.
std::optional<fs::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir && *found->pw_dir)
    return fs::path(found->pw_dir);
  return std::nullopt;
}

// The value between the quotes, with the shell escapes user-dirs.dirs may hold.
std::string unquote(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      out += v[++i];
    } else {
      out += v[i];
    }
  }
  return out;
}

}  // namespace

std::optional<fs::path> user_dirs_entry(std::string_view text, std::string_view key, const fs::path& home) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    // The '=' must follow the key at once, so XDG_DESKTOP_DIRS= is not taken for XDG_DESKTOP_DIR.
    if (line.substr(0, key.size()) != key || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string_view value = line.substr(key.size() + 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
      value.remove_suffix(1);
    // The first line with the key decides: a malformed value ends the search, and later lines are
    // not tried.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
    std::string v = unquote(value.substr(1, value.size() - 2));
    // With home /home/a, "$HOME/Bureau" leaves /Bureau, loses its slash and gives /home/a/Bureau;
    // joining a path that still began with a slash would discard home. "$HOMEX" is refused.
    if (v.rfind("$HOME", 0) == 0) {
      std::string rest = v.substr(5);
      if (!rest.empty() && rest.front() != '/') return std::nullopt;
      while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      return rest.empty() ? home : home / rest;
    }
    if (v.empty() || v.front() != '/') return std::nullopt;
    return fs::path(v);
  }
  return std::nullopt;
}

std::optional<fs::path> known_folder(KnownFolder which) {
  auto home = home_folder();
  if (!home) return std::nullopt;
  if (which == KnownFolder::Profile) return home;

  const char* key = "";
  const char* fallback = "";
  switch (which) {
    case KnownFolder::Desktop: key = "XDG_DESKTOP_DIR"; fallback = "Desktop"; break;
    case KnownFolder::Documents: key = "XDG_DOCUMENTS_DIR"; fallback = "Documents"; break;
    case KnownFolder::Downloads: key = "XDG_DOWNLOAD_DIR"; fallback = "Downloads"; break;
    case KnownFolder::Pictures: key = "XDG_PICTURES_DIR"; fallback = "Pictures"; break;
    case KnownFolder::Profile: break;
  }
  std::ifstream in(xdg_config_home() / "user-dirs.dirs", std::ios::binary);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    if (auto p = user_dirs_entry(ss.str(), key, *home)) {
      // By the xdg-user-dirs convention, an entry that points at home itself means the folder is
      // turned off, so no path is returned and the fallback is not used.
      if (fs::path(*p).lexically_normal() == fs::path(*home).lexically_normal()) return std::nullopt;
      return p;
    }
  }
  return *home / fallback;
}

}  // namespace ostrel::shell
