/*
 * Answers whether a folder may be synced, with the French text of the first objection or with
 * nothing. current_guard_places gathers the places of this computer, and folder_guard_refusal
 * tests a candidate against them without asking the platform again, so one GuardPlaces serves both
 * checks of add_sync_folder. Candidates should first go through canonical_or_same, as the personal
 * and configuration folders do here, because the comparisons work on the path as given.
 */
#include "src/folders/folder_guards.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "config/config_paths.hpp"
#include "config/folders.hpp"
#include "platform/known_folders.hpp"
#include "text/unicode.hpp"

namespace ostrel::desktop {

namespace fs = std::filesystem;

namespace {

// System places refused with everything below them.
constexpr std::string_view kSystemPrefixes[] = {"/System", "/Library", "/Applications", "/usr", "/bin", "/etc",
                                                "/private", "/proc", "/sys", "/dev", "/boot"};
// Mount roots refused only as they are: a disk mounted below them is the
// user's to sync.
constexpr std::string_view kExactRoots[] = {"/Volumes"};
// Fragments of the Windows system and application folders, refused wherever
// they appear in the path's text.
constexpr std::string_view kSystemFragments[] = {"\\Windows", "\\Program Files", "\\ProgramData", "\\AppData"};
// Application data under the home folder.
constexpr std::string_view kHomeAppData[] = {".config", ".local", ".cache"};

// The separator test keeps sibling names apart: for the prefix "/usr", both "/usr" and
// "/usr/share" match, while "/usrdata" has 'd' at index 4 and does not.
bool at_or_under_text(std::string_view text, std::string_view prefix) {
  return text == prefix || (text.size() > prefix.size() && text.substr(0, prefix.size()) == prefix &&
                            text[prefix.size()] == '/');
}

bool is_system_place(const std::string& text, const GuardPlaces& places) {
  for (auto p : kSystemPrefixes) {
    if (at_or_under_text(text, p)) return true;
  }
  for (auto p : kExactRoots) {
    if (text == p) return true;
  }
  // An unknown user would shrink these roots to "/media/" and "/run/media/". The test is for
  // equality, so a disk mounted below the user's root passes it.
  if (!places.user.empty()) {
    for (const std::string& root : {"/media/" + places.user, "/run/media/" + places.user}) {
      if (same_path(text, root)) return true;
    }
  }
  for (auto f : kSystemFragments) {
    if (text.find(f) != std::string::npos) return true;
  }
  if (places.home) {
    for (auto name : kHomeAppData) {
      if (path_at_or_under(text, *places.home / name)) return true;
    }
  }
  return false;
}

}  // namespace

// fs::canonical fails on a path that does not exist, so a folder not yet created comes back with
// its links and ".." unresolved. This is why add_sync_folder calls it again after creating the
// folder.
fs::path canonical_or_same(const fs::path& path) {
  std::error_code ec;
  fs::path c = fs::canonical(path, ec);
  return ec ? path : c;
}

bool same_path(const fs::path& a, const fs::path& b) {
  const std::string at = a.native(), bt = b.native();
  return path_components(at) == path_components(bt);
}

bool path_at_or_under(const fs::path& path, const fs::path& base) {
  const std::string pt = path.native(), bt = base.native();
  return components_start(path_components(bt), path_components(pt));
}

std::optional<std::string> folder_guard_refusal(const fs::path& candidate, const GuardPlaces& places) {
  const std::string native = candidate.native();
  if (path_components(native).size() < 3) return std::string(kRootRefused);

  // Equality again: the documents folder itself is refused here, while a sub-folder of it goes on
  // to the next guards.
  for (const auto& wide : places.too_wide) {
    if (same_path(candidate, wide)) {
      return utf8_lossy(native) +
             " est trop large pour être synchronisé en entier : choisissez un sous-dossier (par exemple un "
             "dossier de projets ou de clients)";
    }
  }

  if (is_system_place(utf8_lossy(native), places)) return std::string(kSystemRefused);

  if (places.config_dir) {
    // Inside the configuration folder, or holding it: either way client.json
    // (with its token) and the state files would be synced.
    if (path_at_or_under(candidate, *places.config_dir) || path_at_or_under(*places.config_dir, candidate)) {
      return std::string(kSystemRefused);
    }
  }
  return std::nullopt;
}

GuardPlaces current_guard_places() {
  GuardPlaces places;
  if (auto home = shell::known_folder(shell::KnownFolder::Profile)) places.home = canonical_or_same(*home);
  for (auto which : {shell::KnownFolder::Profile, shell::KnownFolder::Desktop, shell::KnownFolder::Documents,
                     shell::KnownFolder::Downloads, shell::KnownFolder::Pictures}) {
    if (auto p = shell::known_folder(which)) places.too_wide.push_back(canonical_or_same(*p));
  }
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  // getpwuid_r returns 0 even when there is no matching entry, so found is tested as well. pw_name
  // points into buf, hence the copy into places.user before the function returns.
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name)
    places.user = found->pw_name;
  if (auto dir = config_dir()) places.config_dir = canonical_or_same(*dir);
  return places;
}

}  // namespace ostrel::desktop
