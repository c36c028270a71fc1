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

Error sys_error(const std::string& what, int err) { return Error(what + " : " + std::strerror(err)); }

Status write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_error("écriture impossible", errno);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Whether `path` is absolute and names a regular file itself (a link is not
// followed) that begins with the AppImage type-2 mark: an ELF header with
// "AI" and 2 at bytes 8 to 10, which the AppImage runtime carries.
bool is_type2_appimage_file(const char* path) {
  if (!path || path[0] != '/') return false;
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  std::uint8_t head[11] = {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const bool read_whole = regular && ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head);
  ::close(fd);
  return read_whole && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F' && head[8] == 'A' &&
         head[9] == 'I' && head[10] == 2;
}

constexpr std::string_view kNotAnAppImage = "le programme ne fonctionne pas depuis une AppImage";

}  // namespace

bool is_appimage(std::span<const std::uint8_t> b) {
  return b.size() > 10 && b[0] == 0x7f && b[1] == 'E' && b[2] == 'L' && b[3] == 'F' && b[8] == 'A' &&
         b[9] == 'I' && (b[10] == 1 || b[10] == 2);
}

AppImageInstaller::AppImageInstaller(std::string appimage) : appimage_(std::move(appimage)) {}

std::string appimage_in_use(const char* appimage, const char* appdir, const std::filesystem::path& self_exe) {
  // $APPDIR: the image's mount (or extraction) folder, never the root; the
  // program file lies inside it and its top holds the AppRun every image has.
  if (!appdir || appdir[0] != '/') return {};
  char dir[PATH_MAX], exe[PATH_MAX];
  if (!::realpath(appdir, dir) || !::realpath(self_exe.c_str(), exe)) return {};
  const std::string_view d(dir), e(exe);
  if (d == "/") return {};
  const bool inside = e.size() > d.size() && e.starts_with(d) && e[d.size()] == '/';
  if (!inside) return {};
  struct stat st {};
  if (::lstat((std::string(d) + "/AppRun").c_str(), &st) != 0) return {};
  // $APPIMAGE: the image file itself.
  if (!is_type2_appimage_file(appimage)) return {};
  return appimage;
}

std::string AppImageInstaller::running_appimage() {
  return appimage_in_use(std::getenv("APPIMAGE"), std::getenv("APPDIR"), "/proc/self/exe");
}

Status AppImageInstaller::install(std::span<const std::uint8_t> bytes) {
  if (!is_appimage(bytes)) return Error(std::string(kInvalidUpdaterFormat));
  // Checked again: the file may have changed since the program started.
  if (appimage_.empty() || !is_type2_appimage_file(appimage_.c_str()))
    return Error(std::string(kNotAnAppImage) + " : il n'y a rien à remplacer");
  // The folder resolved, the file itself not a link (checked above).
  const std::filesystem::path given(appimage_);
  char resolved[PATH_MAX];
  if (!::realpath(given.parent_path().c_str(), resolved)) return sys_error(given.parent_path().string(), errno);
  const std::filesystem::path target = std::filesystem::path(resolved) / given.filename();

  // A private file beside the target, so that the rename stays on one file system.
  std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return sys_error("création du fichier temporaire impossible", errno);
  auto fail = [&](Error e) -> Status {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return e;
  };
  if (::fchmod(fd, 0700) != 0) return fail(sys_error("droits du fichier impossibles à fixer", errno));
  if (Status st = write_all(fd, bytes); !st) return fail(std::move(st).error());
  if (::fsync(fd) != 0) return fail(sys_error("écriture sur le disque impossible", errno));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return sys_error("fermeture du fichier impossible", err);
  }
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return sys_error("remplacement impossible", err);
  }
  appimage_ = target.string();
  return {};
}

Status AppImageInstaller::restart(const std::vector<std::string>& args) {
  if (appimage_.empty()) return Error(std::string(kNotAnAppImage));
  std::vector<char*> argv;
  argv.push_back(appimage_.data());
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(appimage_.c_str(), argv.data());
  return sys_error("redémarrage impossible", errno);
}

}  // namespace ostrel::shell
