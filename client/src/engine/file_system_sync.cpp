/*
 * Flushes the root's file system through a descriptor opened here, then the others through
 * descriptors the caller must keep open, and stops at the first failure, leaving the rest
 * unsynced.
 */
#include "engine/file_system_sync.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "engine/fs_calls.hpp"
#include "engine/safe_fs.hpp"
#include "support/os_error.hpp"

namespace ostrel {

Status sync_file_systems(const std::filesystem::path& root, const std::vector<OpenFileSystem>& others) {
  auto opened = open_root(root);
  if (!opened) return std::move(opened).error();
  struct stat st;
  if (::fstat(opened->get(), &st) != 0) return os_error_from_errno();
  FsCalls& calls = fs_calls();
  if (calls.syncfs(opened->get()) != 0) return os_error_from_errno();
  std::vector<dev_t> synced{st.st_dev};
  for (const auto& fs : others) {
    // With the root on device 8 and others on 8, 9 and 9, syncfs runs twice.
    if (std::find(synced.begin(), synced.end(), fs.dev) != synced.end()) continue;
    if (calls.syncfs(fs.fd) != 0) return os_error_from_errno();
    synced.push_back(fs.dev);
  }
  return {};
}

}  // namespace ostrel
