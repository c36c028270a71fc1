// The Linux layer of the updater's installation: an AppImage replaced in place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "platform/updater.hpp"

namespace ostrel::shell {

namespace {

Error sys_error(const std::string& what, int err) { return Error(what + ": " + std::strerror(err)); }

Status write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_error("write", errno);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

bool is_appimage(std::span<const std::uint8_t> b) {
  return b.size() > 10 && b[0] == 0x7f && b[1] == 'E' && b[2] == 'L' && b[3] == 'F' && b[8] == 'A' &&
         b[9] == 'I' && (b[10] == 1 || b[10] == 2);
}

AppImageInstaller::AppImageInstaller(std::string appimage) : appimage_(std::move(appimage)) {}

std::string appimage_in_use(const char* appimage, const char* appdir, const std::filesystem::path& self_exe) {
  if (!appimage || !*appimage || !appdir || !*appdir) return {};
  char dir[PATH_MAX], exe[PATH_MAX];
  if (!::realpath(appdir, dir) || !::realpath(self_exe.c_str(), exe)) return {};
  const std::string_view d(dir), e(exe);
  const bool inside = e.size() > d.size() && e.starts_with(d) && (d.back() == '/' || e[d.size()] == '/');
  if (!inside) return {};
  struct stat st {};
  if (::stat(appimage, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return appimage;
}

std::string AppImageInstaller::running_appimage() {
  return appimage_in_use(std::getenv("APPIMAGE"), std::getenv("APPDIR"), "/proc/self/exe");
}

Status AppImageInstaller::install(std::span<const std::uint8_t> bytes) {
  if (!is_appimage(bytes)) return Error(std::string(kInvalidUpdaterFormat));
  if (appimage_.empty()) return Error("the running program is not an AppImage: there is nothing to replace");
  char resolved[PATH_MAX];
  if (!::realpath(appimage_.c_str(), resolved)) return sys_error(appimage_, errno);
  const std::filesystem::path target(resolved);

  // A private file beside the target, so that the rename stays on one file system.
  std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return sys_error("failed to create temporary file", errno);
  auto fail = [&](Error e) -> Status {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return e;
  };
  if (::fchmod(fd, 0700) != 0) return fail(sys_error("chmod", errno));
  if (Status st = write_all(fd, bytes); !st) return fail(std::move(st).error());
  if (::fsync(fd) != 0) return fail(sys_error("fsync", errno));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return sys_error("close", err);
  }
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return sys_error("rename", err);
  }
  appimage_ = target.string();
  return {};
}

Status AppImageInstaller::restart(const std::vector<std::string>& args) {
  if (appimage_.empty()) return Error("the running program is not an AppImage");
  std::vector<char*> argv;
  argv.push_back(appimage_.data());
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(appimage_.c_str(), argv.data());
  return sys_error("execv", errno);
}

}  // namespace ostrel::shell
