// The personal folders read from user-dirs.dirs, the too-wide guard's table.
#include <gtest/gtest.h>

#include "platform/known_folders.hpp"

namespace {

using ostrel::shell::user_dirs_entry;
namespace fs = std::filesystem;

// Checks which lines of a user-dirs.dirs text user_dirs_entry accepts, and how it turns a quoted
// value into a path, with $HOME replaced and escaped quotes restored.
TEST(UserDirs, EntriesWithHomeAbsoluteQuotedAndMissing) {
  const std::string text =
      "# written by xdg-user-dirs-update\n"
      "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n"
      "  XDG_DOCUMENTS_DIR=\"/data/Mes\\\"Docs\"\n"
      "XDG_DOWNLOAD_DIR=\"$HOME/\"\n"
      "XDG_PICTURES_DIR=$HOME/Images\n"
      "XDG_MUSIC_DIR_X=\"$HOME/x\"\n";
  const fs::path home = "/home/alice";
  EXPECT_EQ(user_dirs_entry(text, "XDG_DESKTOP_DIR", home), fs::path("/home/alice/Bureau"));
  EXPECT_EQ(user_dirs_entry(text, "XDG_DOCUMENTS_DIR", home), fs::path("/data/Mes\"Docs"));
  EXPECT_EQ(user_dirs_entry(text, "XDG_DOWNLOAD_DIR", home), home);  // disabled: the home folder itself
  EXPECT_EQ(user_dirs_entry(text, "XDG_PICTURES_DIR", home), std::nullopt);  // unquoted: not a valid line
  // The whole key has to match: XDG_MUSIC_DIR_X does not answer for XDG_MUSIC_DIR.
  EXPECT_EQ(user_dirs_entry(text, "XDG_MUSIC_DIR", home), std::nullopt);
  // $HOME is replaced only as a complete name, so "$HOMEx/y" gives no folder rather than
  // "/home/alicex/y".
  EXPECT_EQ(user_dirs_entry("XDG_DESKTOP_DIR=\"$HOMEx/y\"\n", "XDG_DESKTOP_DIR", home), std::nullopt);
}

}  // namespace
