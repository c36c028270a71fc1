#include "engine/scan.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "engine/path_text.hpp"
#include "engine/walk.hpp"

namespace ostrel {

LocalScan scan_local(const std::filesystem::path& root, const ExclusionRules& rules) {
  LocalScan out;
  LocalWalk walk(root, 0, [&](const std::filesystem::path& p, int depth) {
    return walk_filter(rules, root, p, depth);
  });
  while (auto e = walk.next()) {
    if (e->depth == 0 && e->kind != WalkEntry::Kind::dir && e->kind != WalkEntry::Kind::error) {
      out.unreadable.emplace_back();  // the root is not a folder
      continue;
    }
    switch (e->kind) {
      case WalkEntry::Kind::file: {
        auto key = relative_text(root, e->path);
        if (!key) break;
        out.files.insert_or_assign(std::move(*key), LocalFile{std::move(e->path), e->size, e->mtime_ms});
        break;
      }
      case WalkEntry::Kind::error: {
        // A sub-folder that vanished meanwhile is gone, not unreadable; a root
        // that cannot be seen at all always counts as unreadable.
        if (e->depth > 0 && e->error.value() == ENOENT) break;
        if (auto key = relative_text(root, e->path)) out.unreadable.push_back(std::move(*key));
        break;
      }
      default:
        break;
    }
  }
  return out;
}

std::optional<std::string> relative_path(const std::filesystem::path& root,
                                         const std::filesystem::path& entry) {
  return relative_text(root, entry);
}

std::string to_slash_path(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

void clear_readonly(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return;
  if (st.st_mode & S_IWUSR) return;
  (void)::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR);
}

}  // namespace ostrel
