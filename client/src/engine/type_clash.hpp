// What stands on this computer where the server lists the other kind of item:
// a folder, a link or a special file where the server has a file; a file or a
// link where the server has a folder; or a link or a file on the way to either.
//
// Each is decided from the scan, the listing and at most one metadata call,
// before any request: the pass reports it as an item error of its path (the
// texts below) and never tries a transfer or a creation that could not take
// the place, so nothing is sent and no new pass is asked for.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

// What stands in the way of a server file at rel when the scan saw no file
// there: a folder, a link or a special file at rel or on its way. Its message,
// or none.
std::optional<std::string> file_clash(const std::filesystem::path& root, const std::string& rel);

// The message for a file of this computer at rel where the server lists a folder.
std::string file_over_folder(std::string_view rel);

// What stands in the way of a server folder at rel, found by its metadata.
struct FolderClash {
  bool regular_file = false;  // a file at rel itself, which the file phase reports
  std::string message;        // for a link, a special file, or anything on the way
};
std::optional<FolderClash> folder_clash(const std::filesystem::path& root, const std::string& rel);

}  // namespace ostrel
