/*
 * Tells whether something on the local disk stands where the server has a file or a folder, and
 * words the clash in French. Both checks look at the path without following a final link, then
 * sort by file type or by the error. An empty result means no clash was recognised.
 */
#include "engine/type_clash.hpp"

#include <sys/stat.h>

#include <system_error>

#include "engine/path_text.hpp"
#include "engine/safe_fs.hpp"

namespace ostrel {

namespace {

const char* kind_of(mode_t mode) {
  return S_ISREG(mode) ? "un fichier" : S_ISDIR(mode) ? "un dossier" : S_ISLNK(mode) ? "un lien" : "un élément spécial";
}

// Whether lstat_at failed because a link or a file stands on the way to rel.
bool blocked_on_the_way(const Error& e) {
  const auto* ec = e.find<std::error_code>();
  // An error that carries no std::error_code counts as not blocked.
  return ec && (*ec == std::errc::not_a_directory || *ec == std::errc::too_many_symbolic_link_levels);
}

std::string on_the_way(const std::string& rel, std::string_view outcome) {
  return "le chemin de « " + shown_path(rel) +
         " » passe sur cet ordinateur par un lien ou un fichier là où le serveur a un dossier : " + std::string(outcome);
}

}  // namespace

std::optional<std::string> file_clash(const std::filesystem::path& root, const std::string& rel) {
  auto st = lstat_at(root, rel);
  if (!st) {
    if (blocked_on_the_way(st.error())) return on_the_way(rel, "fichier non téléchargé");
    // A missing path ends here, but so does every other failure, such as denied permission, so
    // empty does not prove the path is free.
    return std::nullopt;
  }
  if (S_ISREG(st->st_mode)) return std::nullopt;
  return "« " + shown_path(rel) + " » est " + kind_of(st->st_mode) +
         " sur cet ordinateur mais un fichier sur le serveur : fichier non téléchargé";
}

std::string file_over_folder(std::string_view rel) {
  return "« " + shown_path(rel) + " » est un fichier sur cet ordinateur mais un dossier sur le serveur : fichier non envoyé";
}

std::optional<FolderClash> folder_clash(const std::filesystem::path& root, const std::string& rel) {
  auto st = lstat_at(root, rel);
  if (!st) {
    if (blocked_on_the_way(st.error())) return FolderClash{false, on_the_way(rel, "dossier non créé")};
    return std::nullopt;
  }
  if (S_ISDIR(st->st_mode)) return std::nullopt;
  // Only a regular file sets the flag, and its text reports an upload not done; a link or special
  // file gets false and "dossier non créé".
  if (S_ISREG(st->st_mode)) return FolderClash{true, file_over_folder(rel)};
  return FolderClash{false, "« " + shown_path(rel) + " » est " + kind_of(st->st_mode) +
                                " sur cet ordinateur mais un dossier sur le serveur : dossier non créé"};
}

}  // namespace ostrel
