#include "config/config_paths.hpp"

#include "support/os_error.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace ostrel {

namespace fs = std::filesystem;

namespace {


bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with mode 0700 for every folder created: a folder that exists (or
// that another thread has just created) is success, as is the empty path.
Status create_dir_all(const fs::path& p) {
  if (p.empty()) return {};
  if (::mkdir(p.c_str(), 0700) == 0) return {};
  int err = errno;
  if (err != ENOENT) {
    if (is_dir(p)) return {};
    return os_error_from_errno(err);
  }
  fs::path parent = p.parent_path();
  if (parent == p) return os_error_from_errno(err);
  if (Status s = create_dir_all(parent); !s) return s;
  if (::mkdir(p.c_str(), 0700) == 0) return {};
  err = errno;
  if (is_dir(p)) return {};
  return os_error_from_errno(err);
}

// The configuration folder holds the session token and the state files: one
// that already exists (made by hand, or by an older version) and belongs to the
// user is narrowed to 0700. One of another owner is left as it is.
void make_private(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (st.st_uid != ::getuid() || (st.st_mode & 077) == 0) return;
  (void)::chmod(dir.c_str(), st.st_mode & 0700);
}

// The user's configuration base folder of the XDG base-directory rules.
Result<fs::path> xdg_config_home() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // Relative values are to be ignored, as the XDG rules say.
  if (xdg && xdg[0] == '/') return fs::path(xdg);
  const char* home = std::getenv("HOME");
  if (home && home[0] != '\0') return fs::path(home) / ".config";
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] != '\0') {
    return fs::path(found->pw_dir) / ".config";
  }
  return Error("dossier de configuration introuvable");
}

Result<fs::path> in_config_dir(const char* name) {
  auto dir = config_dir();
  if (!dir) return std::move(dir).error();
  return path_join(*dir, name);
}

}  // namespace

Result<fs::path> config_dir() {
  fs::path dir;
  if (const char* v = std::getenv("OSTREL_CLIENT_DIR")) {
    dir = fs::path(v);
  } else {
    auto base = xdg_config_home();
    if (!base) return std::move(base).error();
    dir = *base / "ostrel";
  }
  if (Status s = create_dir_all(dir); !s) return std::move(s).error();
  make_private(dir);
  return dir;
}

Result<fs::path> config_path() { return in_config_dir("client.json"); }
Result<fs::path> status_path() { return in_config_dir("status.json"); }
Result<fs::path> logged_out_config_path() { return in_config_dir("client.logged-out.json"); }
Result<fs::path> trash_dir() { return in_config_dir("corbeille"); }

Status delete_config_files() {
  auto cfg = config_path();
  if (!cfg) return std::move(cfg).error();
  ::unlink(cfg->c_str());
  auto status = status_path();
  if (!status) return std::move(status).error();
  ::unlink(status->c_str());
  return {};
}

fs::path path_join(const fs::path& folder, std::string name) { return folder / fs::path(std::move(name)); }

void write_private_in_place(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)::fchmod(fd, 0600);
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace ostrel
