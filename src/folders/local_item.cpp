/*
 * Checks paths given relative to a synced folder before they are used on disk, first by their text
 * alone, then by looking at the folders they pass through.
 */
#include "src/folders/local_item.hpp"

#include <system_error>

namespace ostrel::desktop {

namespace fs = std::filesystem;

bool stays_inside(std::string_view rel) {
  if (rel.find('\0') != std::string_view::npos) return false;
  if (!rel.empty() && (rel.front() == '/' || rel.front() == '\\')) return false;
  if (rel.size() >= 2 && rel[1] == ':' &&
      ((rel[0] >= 'A' && rel[0] <= 'Z') || (rel[0] >= 'a' && rel[0] <= 'z')))
    return false;
  std::size_t i = 0;
  while (i <= rel.size()) {
    std::size_t j = rel.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = rel.size();
    // Components are compared whole, so "a/..b" passes while "a/../b" and "a\.." do not.
    if (rel.substr(i, j - i) == "..") return false;
    i = j + 1;
  }
  return true;
}

bool reached_without_links(const fs::path& root, std::string_view rel) {
  fs::path cur = root;
  std::size_t i = 0;
  for (;;) {
    std::size_t j = rel.find('/', i);
    if (j == std::string_view::npos) return true;  // the last component: the item itself
    std::string_view part = rel.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    cur /= std::string(part);
    std::error_code ec;
    auto st = fs::symlink_status(cur, ec);
    // A component that does not exist ends the walk: nothing below it can be a link.
    if (ec) return true;
    if (fs::is_symlink(st)) return false;
  }
}

}  // namespace ostrel::desktop
