// The sync of the file systems under a synced folder: the root's own and
// others, each written to the disk once (syncfs through fs_calls), however
// many files or folders on it are concerned, and no file flushed on its own.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace ostrel {

// A file system other than the root's, by a descriptor open on it.
struct OpenFileSystem {
  dev_t dev = 0;
  int fd = -1;
};

// Blocking: the root's file system synced, then each of `others` that is
// neither the root's nor one synced already. The first failure is the error.
Status sync_file_systems(const std::filesystem::path& root, const std::vector<OpenFileSystem>& others);

}  // namespace ostrel
