/*
 * Writes the folder's desktop.ini through a file descriptor, then leaves the icon and the bookmark
 * to the FolderLook it is given.
 */
#include "src/folders/decoration.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace ostrel::desktop {

namespace fs = std::filesystem;

namespace {

// Creates or empties the file and writes the bytes; a link at that name is
// refused rather than followed.
bool write_no_follow(const fs::path& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  while (done < bytes.size()) {
    // One write may take only part of the bytes, so the loop resumes at `done`. An interrupted
    // call wrote nothing and is tried again.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) ok = false;
  return ok;
}

}  // namespace

std::string desktop_ini_bytes(const std::string& exe) {
  return "[.ShellClassInfo]\r\nIconResource=" + exe + ",0\r\n";
}

void decorate_folder(const fs::path& folder, shell::FolderLook& look, const std::optional<std::string>& exe) {
  if (exe && !exe->empty()) {
    if (write_no_follow(folder / "desktop.ini", desktop_ini_bytes(*exe))) (void)look.set_program_icon(folder);
  }
  (void)look.add_bookmark(folder);
}

}  // namespace ostrel::desktop
