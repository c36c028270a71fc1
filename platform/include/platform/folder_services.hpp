// The desktop services the synced-folder commands use: the recycle bin, and
// the file manager's look of a folder (its icon and a bookmark in the side
// panel).
//
// The Linux layers: the freedesktop trash through GIO; the folder icon as the
// GIO metadata "metadata::custom-icon" (a percent-encoded file URI of an icon
// file this layer writes once); the bookmark as one line of the GTK 3
// bookmarks file (the folder's percent-encoded file URI, so that no name can
// add a line). The in-memory layers record what was asked and can be told to
// fail. Every method may be called from any thread; each call blocks until
// done (call them on a blocking worker).
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace ostrel::shell {

class RecycleBin {
 public:
  virtual ~RecycleBin() = default;
  // Moves the file or folder, with its content, to the recycle bin. The
  // path itself is moved, never what a link at that path points to.
  virtual Status move_to_trash(const std::filesystem::path& path) = 0;
};

class FolderLook {
 public:
  virtual ~FolderLook() = default;
  // Shows the program's icon on the folder in the file manager.
  virtual Status set_program_icon(const std::filesystem::path& folder) = 0;
  // Adds the folder to the file manager's bookmarks, once.
  virtual Status add_bookmark(const std::filesystem::path& folder) = 0;
};

// ---- Linux ----

class GioRecycleBin : public RecycleBin {
 public:
  Status move_to_trash(const std::filesystem::path& path) override;
};

class GioFolderLook : public FolderLook {
 public:
  // `icon_file`: where the program's icon (PNG bytes `icon_png`) is written
  // when missing; `bookmarks_file`: the GTK bookmarks file.
  GioFolderLook(std::filesystem::path icon_file, std::vector<std::uint8_t> icon_png,
                std::filesystem::path bookmarks_file);
  // The layer of this user: the icon under $XDG_DATA_HOME/ostrel, the
  // bookmarks in $XDG_CONFIG_HOME/gtk-3.0/bookmarks.
  static GioFolderLook for_user(std::vector<std::uint8_t> icon_png);

  Status set_program_icon(const std::filesystem::path& folder) override;
  Status add_bookmark(const std::filesystem::path& folder) override;

 private:
  std::filesystem::path icon_file_;
  std::vector<std::uint8_t> icon_png_;
  std::filesystem::path bookmarks_file_;
};

// The bookmarks text with the folder's line added when it holds none yet.
std::string bookmarks_with(const std::string& text, const std::string& folder_uri);

// ---- In memory ----

class MemoryRecycleBin : public RecycleBin {
 public:
  // Removes the path from disk (as the desktop's trash would take it away)
  // and records it; with a failure set, only records the attempt.
  Status move_to_trash(const std::filesystem::path& path) override;
  std::vector<std::filesystem::path> trashed() const;
  void fail_with(std::optional<std::string> message);

 private:
  mutable std::mutex mu_;
  std::vector<std::filesystem::path> trashed_;
  std::optional<std::string> fail_;
};

class MemoryFolderLook : public FolderLook {
 public:
  Status set_program_icon(const std::filesystem::path& folder) override;
  Status add_bookmark(const std::filesystem::path& folder) override;
  std::vector<std::filesystem::path> icons() const;
  std::vector<std::filesystem::path> bookmarks() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::filesystem::path> icons_, bookmarks_;
};

}  // namespace ostrel::shell
