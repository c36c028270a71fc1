// Downloads from the window `web`: every file lands in one folder (resolved
// when the window is created) under a name that takes nothing already there.
//
// The name comes from the web view's proposal, else from the address's last
// path segment, percent-decoded and reduced to a plain file name. The file is
// made here, empty, under the first free name (no entry of that name, a link
// included, is ever opened or followed) before the web view is told where to
// write: the view writes over that file, which no one else holds, and never
// over a file that was there before. A failed or cancelled download removes
// the file it made, and only that file, if it is still there unchanged.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/shell.hpp"
#include "src/lib/host.hpp"

namespace ostrel::desktop {

inline constexpr std::string_view kDefaultDownloadName = "ostrel-telechargement";

// The plain file name for a download (steps up to the stem/extension split).
// A name holding a control character once decoded (a NUL, say) is unusable,
// like an empty one: the default name.
std::string download_name(std::string_view proposed, std::string_view url);

inline constexpr std::string_view kNoFreeDownloadName =
    "le dossier des téléchargements refuse tous les noms essayés pour ce fichier";

// The candidate name n for `name`: `name` itself for n = 1, then
// "{stem} ({n}){ext}". A candidate longer than 255 bytes has its stem cut, on
// a character boundary, so that it fits with the number and the extension
// (an extension too long to leave any room counts as part of the stem).
std::string numbered_name(const std::string& name, unsigned long n);

// A file a download made for itself, known by its identity as well as its path.
struct ReservedDownload {
  std::filesystem::path path;
  dev_t device = 0;
  ino_t inode = 0;
  // The change time as made: an inode number can be given again to a file
  // made later in its place.
  timespec changed{};
};

// Makes the first free candidate in `folder` for `name` (n = 1, 2, ...) as an
// empty file, created exclusively. The search has no fixed end but cannot run
// on for ever: once the folder has refused more names than it holds entries,
// it fails (kNoFreeDownloadName); any other refusal of the system fails at once.
Result<ReservedDownload> reserve_download_path(const std::filesystem::path& folder, const std::string& name);

// Removes the reserved file when the entry at its path is still that regular
// file, unchanged since it was made; leaves anything else there alone.
void release_download_path(const ReservedDownload& reserved);

// The files made for the downloads of one window still under way, by path.
struct DownloadReservations {
  std::mutex mu;
  std::map<std::string, ReservedDownload> made;
};

// One download event. Requested: reserves the file ("Téléchargement
// impossible" and false when no name can be had); Finished: removes the file
// of a failed download, or tells of a finished one.
bool download_handler(const AppHandle& app, const std::filesystem::path& folder, DownloadReservations& reservations,
                      shell::DownloadEvent& event);

// The window's hook over download_handler (holds the handle weakly).
shell::DownloadHandler make_download_handler(const AppHandle& app, std::filesystem::path folder);

}  // namespace ostrel::desktop
