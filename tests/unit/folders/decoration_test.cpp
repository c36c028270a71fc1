// The folder decoration and the Linux layers under it (GTK bookmarks, the
// freedesktop trash through GIO).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/folder_services.hpp"
#include "platform/plugins.hpp"
#include "src/folders/decoration.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::desktop;
namespace fs = std::filesystem;

// Checks folder decoration at two levels. decorate_folder runs on real temporary folders with an
// in-memory look that records the icons and bookmarks asked for, while the GIO classes write a
// real bookmark file, icon file and trash. Results are compared as raw bytes, since line endings
// and URI encoding are part of what is tested. The trash test redirects the home and data folders
// through the environment, which stays changed for the rest of the process.
std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct TempDir {
  fs::path path;
  TempDir() {
    // The process id separates parallel runs, and the object's address separates instances alive
    // at once in one process. Both can recur, so leftovers are removed first.
    path = fs::temp_directory_path() / ("ostrel-decor-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    // The error code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path, ec);
  }
};

TEST(Decoration, DesktopIniBytesAreExactlyTwoCrLfLines) {
  EXPECT_EQ(desktop_ini_bytes("/opt/ostrel/ostrel-desktop"),
            "[.ShellClassInfo]\r\nIconResource=/opt/ostrel/ostrel-desktop,0\r\n");
}

TEST(Decoration, WritesTheFileSetsTheIconAndBookmarks) {
  TempDir t;
  // An older decoration's file is replaced.
  std::ofstream(t.path / "desktop.ini") << "ancien contenu bien plus long que le nouveau";
  shell::MemoryFolderLook look;
  decorate_folder(t.path, look, std::string("/usr/bin/ostrel-desktop"));
  // An exact match also shows that no tail of the longer old content remains.
  EXPECT_EQ(bytes_of(t.path / "desktop.ini"), "[.ShellClassInfo]\r\nIconResource=/usr/bin/ostrel-desktop,0\r\n");
  EXPECT_EQ(look.icons(), std::vector<fs::path>{t.path});
  EXPECT_EQ(look.bookmarks(), std::vector<fs::path>{t.path});
}

TEST(Decoration, WithoutExecutableOnlyTheBookmark) {
  TempDir t;
  shell::MemoryFolderLook look;
  decorate_folder(t.path, look, std::nullopt);
  // Without a program path there is nothing to point the icon at, so neither the file nor the icon
  // is attempted.
  EXPECT_FALSE(fs::exists(t.path / "desktop.ini"));
  EXPECT_TRUE(look.icons().empty());
  EXPECT_EQ(look.bookmarks(), std::vector<fs::path>{t.path});
}

TEST(Decoration, NeverWritesThroughALink) {
  TempDir t;
  fs::create_directory(t.path / "dossier");
  std::ofstream(t.path / "cible.txt") << "à garder";
  fs::create_symlink(t.path / "cible.txt", t.path / "dossier" / "desktop.ini");
  shell::MemoryFolderLook look;
  decorate_folder(t.path / "dossier", look, std::string("/usr/bin/ostrel-desktop"));
  EXPECT_EQ(bytes_of(t.path / "cible.txt"), "à garder");
  // The icon is set only when desktop.ini could be written, so refusing the link also skips it.
  EXPECT_TRUE(look.icons().empty());
}

TEST(Bookmarks, OneLinePerFolderWithItsEncodedUri) {
  EXPECT_EQ(shell::bookmarks_with("", "file:///home/a/Ostrel"), "file:///home/a/Ostrel\n");
  // The existing last line has no newline; one must be added first, or the two URIs would run
  // together.
  EXPECT_EQ(shell::bookmarks_with("file:///x Perso", "file:///home/a/Ostrel"), "file:///x Perso\nfile:///home/a/Ostrel\n");
  const std::string labelled = "file:///home/a/Ostrel Ostrel\n";
  // A line may carry a label after the URI. It still counts as the same folder, and the text comes
  // back unchanged.
  EXPECT_EQ(shell::bookmarks_with(labelled, "file:///home/a/Ostrel"), labelled);
  EXPECT_EQ(shell::file_uri("/home/a/un\nnom"), "file:///home/a/un%0Anom");
}

TEST(Bookmarks, GioLayerAddsTheFolderOnceAndWritesTheIconFile) {
  TempDir t;
  // The line break in the name would split the bookmark over two lines if it were not encoded.
  const fs::path folder = t.path / "deux\nlignes";
  fs::create_directory(folder);
  shell::GioFolderLook look(t.path / "icons" / "folder.png", {0x89, 'P', 'N', 'G'}, t.path / "gtk-3.0" / "bookmarks");
  ASSERT_TRUE(look.add_bookmark(folder).ok());
  ASSERT_TRUE(look.add_bookmark(folder).ok());
  EXPECT_EQ(bytes_of(t.path / "gtk-3.0" / "bookmarks"), shell::file_uri(folder.string()) + "\n");
  // Setting the metadata needs the desktop's metadata service, which a test
  // machine may lack; the icon file is written first either way.
  (void)look.set_program_icon(folder);
  EXPECT_EQ(bytes_of(t.path / "icons" / "folder.png"), std::string("\x89PNG"));
}

TEST(RecycleBin, GioMovesTheFolderToTheUsersTrash) {
  TempDir t;
  // The home folder and the data folder on the same disk as the item, so
  // the trash is $XDG_DATA_HOME/Trash.
  ::setenv("HOME", t.path.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (t.path / "data").c_str(), 1);
  fs::create_directories(t.path / "data");
  fs::create_directories(t.path / "sync" / "Clients" / "sous");
  std::ofstream(t.path / "sync" / "Clients" / "sous" / "a.txt") << "a";
  shell::GioRecycleBin bin;
  auto moved = bin.move_to_trash(t.path / "sync" / "Clients");
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  EXPECT_FALSE(fs::exists(t.path / "sync" / "Clients"));
  // Files/Clients keeps the whole subtree, so the folder was moved as one item.
  EXPECT_TRUE(fs::exists(t.path / "data" / "Trash" / "files" / "Clients" / "sous" / "a.txt"));
  auto missing = bin.move_to_trash(t.path / "sync" / "absent");
  EXPECT_FALSE(missing.ok());
}

}  // namespace
