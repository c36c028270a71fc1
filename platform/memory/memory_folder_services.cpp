/*
 * Stands in for the system's trash and folder decorations, keeping a list of every request under a
 * mutex and handing back copies, although a trashed path is really deleted from disk.
 */
#include <system_error>

#include "platform/folder_services.hpp"

namespace ostrel::shell {

namespace fs = std::filesystem;

Status MemoryRecycleBin::move_to_trash(const fs::path& path) {
  std::lock_guard lk(mu_);
  // Recorded before any check, so trashed() also lists attempts that were refused or failed.
  trashed_.push_back(path);
  if (fail_) return Error(*fail_);
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link still counts as present and gets
  // removed.
  if (!fs::exists(fs::symlink_status(path, ec))) return Error("aucun fichier ou dossier de ce type");
  fs::remove_all(path, ec);
  if (ec) return Error(ec.message());
  return {};
}

std::vector<fs::path> MemoryRecycleBin::trashed() const {
  std::lock_guard lk(mu_);
  return trashed_;
}

void MemoryRecycleBin::fail_with(std::optional<std::string> message) {
  std::lock_guard lk(mu_);
  fail_ = std::move(message);
}

Status MemoryFolderLook::set_program_icon(const fs::path& folder) {
  std::lock_guard lk(mu_);
  icons_.push_back(folder);
  return {};
}

Status MemoryFolderLook::add_bookmark(const fs::path& folder) {
  std::lock_guard lk(mu_);
  bookmarks_.push_back(folder);
  return {};
}

std::vector<fs::path> MemoryFolderLook::icons() const {
  std::lock_guard lk(mu_);
  return icons_;
}

std::vector<fs::path> MemoryFolderLook::bookmarks() const {
  std::lock_guard lk(mu_);
  return bookmarks_;
}

}  // namespace ostrel::shell
