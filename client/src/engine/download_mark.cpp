#include "engine/download_mark.hpp"

#include <sys/xattr.h>

#include <string>

namespace ostrel {

namespace {

constexpr const char* kMarkName = "user.ostrel.download";

std::string mark_text(std::string_view rel, std::string_view hash) {
  std::string text(hash);
  text += ' ';
  text += rel;
  return text;
}

}  // namespace

void mark_download(int fd, std::string_view rel, std::string_view hash) {
  const std::string text = mark_text(rel, hash);
  (void)::fsetxattr(fd, kMarkName, text.data(), text.size(), 0);
}

bool carries_download_mark(int fd, std::string_view rel, std::string_view hash) {
  const std::string want = mark_text(rel, hash);
  // One byte more than the mark wanted: a longer value does not fit and fails.
  std::string got(want.size() + 1, '\0');
  const ssize_t n = ::fgetxattr(fd, kMarkName, got.data(), got.size());
  return n >= 0 && static_cast<std::size_t>(n) == want.size() && got.compare(0, want.size(), want) == 0;
}

}  // namespace ostrel
