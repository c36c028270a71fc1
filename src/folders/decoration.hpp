// The look of the synced folder named after the product: a desktop.ini naming
// the program's icon (for the Windows file manager, and synced as any file),
// the program's icon on the folder in this desktop's file manager, and the
// folder among the file manager's bookmarks.
//
// Blocking; runs on a blocking worker and nobody waits for it. Every failure
// is ignored: the synced folder works the same with or without its look.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/folder_services.hpp"

namespace ostrel::desktop {

// The two CR LF ended lines of desktop.ini, the icon being the first icon
// resource of the program `exe`.
std::string desktop_ini_bytes(const std::string& exe);

// Writes desktop.ini (never through a link at that name); only when that
// worked, sets the folder's icon; then adds the bookmark.
// Without an executable path there is no desktop.ini and no icon.
void decorate_folder(const std::filesystem::path& folder, shell::FolderLook& look,
                     const std::optional<std::string>& exe);

}  // namespace ostrel::desktop
