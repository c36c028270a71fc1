// The guards of a new synced folder, one row per case, against fixed places.
#include <gtest/gtest.h>

#include "src/folders/folder_guards.hpp"

namespace {

using namespace ostrel::desktop;
namespace fs = std::filesystem;

// Runs folder_guard_refusal over a table of paths against one fixed set of places, then repeats a
// few paths with the places altered. places() builds a new GuardPlaces at each call, so a test can
// change its own without touching another's. A refusal comes back as an optional message; the
// table writes acceptance as an empty string, and value_or("") brings both to that form. kWide is
// the end of the too-wide message, which follows the path exactly as it was given, trailing slash
// included.
const std::string kWide =
    " est trop large pour être synchronisé en entier : choisissez un sous-dossier (par exemple un dossier de projets "
    "ou de clients)";

GuardPlaces places() {
  GuardPlaces p;
  p.too_wide = {"/home/alice", "/home/alice/Bureau", "/home/alice/Documents", "/home/alice/Téléchargements",
                "/home/alice/Images"};
  p.home = "/home/alice";
  // The name decides the removable-media rows: /media/alice is refused, while /media/bob passes.
  p.user = "alice";
  // Kept outside the home folder, so that its refusals cannot come from the .config rule.
  p.config_dir = "/srv/conf/ostrel";
  return p;
}

TEST(FolderGuards, EachGuardAndItsMessage) {
  struct Row {
    const char* path;
    std::string refusal;  // empty: accepted
  };
  // Order shows in the messages: "/usr" has two components, the root and "usr", so it gets the
  // root message before the system one. Prefixes match whole components, hence "/usrlocal/x"
  // passes.
  const Row rows[] = {
      {"/", kRootRefused},
      {"/home", kRootRefused},
      {"/home/", kRootRefused},
      {"a/b", kRootRefused},
      {"a/b/c", ""},
      {"/home/alice", std::string("/home/alice") + kWide},
      {"/home/alice/", std::string("/home/alice/") + kWide},
      {"/home/alice/Documents", std::string("/home/alice/Documents") + kWide},
      {"/home/alice/Documents/Projets", ""},
      {"/home/alice/Ostrel", ""},
      {"/usr/share/x", kSystemRefused},
      {"/usr", kRootRefused},
      {"/usrlocal/x", ""},
      {"/etc/ostrel", kSystemRefused},
      {"/proc/1", kSystemRefused},
      {"/sys/class", kSystemRefused},
      {"/dev/shm", kSystemRefused},
      {"/boot/efi", kSystemRefused},
      {"/Volumes/Disque", ""},
      {"/media/alice", kSystemRefused},
      {"/media/alice/", kSystemRefused},
      {"/media/alice/CLE", ""},
      {"/run/media/alice", kSystemRefused},
      {"/run/media/alice/CLE", ""},
      {"/media/bob", ""},
      {"/home/alice/.config", kSystemRefused},
      {"/home/alice/.config/app", kSystemRefused},
      {"/home/alice/.local/share", kSystemRefused},
      {"/home/alice/.cache", kSystemRefused},
      {"/home/alice/.configs", ""},
      {"/mnt/c\\Program Files (x86)/Jeu", kSystemRefused},
      {"/mnt/c/Users/a\\AppData/x", kSystemRefused},
      {"/srv/conf/ostrel", kSystemRefused},
      {"/srv/conf/ostrel/sous", kSystemRefused},
      {"/srv/conf", kSystemRefused},  // holds the configuration folder
      {"/srv/conf2/x", ""},
      {"/srv/data", ""},
  };
  for (const auto& row : rows) {
    auto r = folder_guard_refusal(row.path, places());
    EXPECT_EQ(r.value_or(""), row.refusal) << row.path;
  }
}

TEST(FolderGuards, VolumesItselfRefusedAsExactRoot) {
  GuardPlaces p = places();
  EXPECT_EQ(folder_guard_refusal("/Volumes/x/y", p), std::nullopt);
  // "/Volumes" alone has two components: the root guard answers first.
  EXPECT_EQ(folder_guard_refusal("/Volumes", p).value_or(""), kRootRefused);
}

TEST(FolderGuards, WithoutConfigurationFolderThatTestIsSkipped) {
  GuardPlaces p = places();
  // The same path is refused in the table, so the configuration folder alone accounts for that
  // refusal.
  p.config_dir.reset();
  EXPECT_EQ(folder_guard_refusal("/srv/conf/ostrel/sous", p), std::nullopt);
}

}  // namespace
