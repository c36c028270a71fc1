#include "engine/safe_fs.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "engine/fs_calls.hpp"
#include "support/os_error.hpp"
#include "hash/blake3.hpp"

namespace ostrel {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Error unsafe_path(std::string_view rel) {
  return Error::with("chemin refusé : " + std::string(rel),
                     std::make_error_code(std::errc::invalid_argument));
}

template <class F>
void for_each_segment(std::string_view rel, F&& f) {
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    f(rel.substr(start, slash - start));
    start = slash + 1;
  }
}

// The parent folder of rel (opened, created when asked) and its last name.
Result<UniqueFd> open_parent(const std::filesystem::path& root, std::string_view rel, bool create) {
  if (!is_safe_relative(rel)) return unsafe_path(rel);
  auto r = open_root(root);
  if (!r) return std::move(r).error();
  return open_dir_at(r->get(), parent_of(rel), create);
}

// Opens the regular file `name` in dir for reading, without following a link.
Result<UniqueFd> open_regular_in(int dir, const std::string& name, int extra = 0) {
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | extra);
  if (fd < 0) return os_error_from_errno();
  UniqueFd f(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return os_error_from_errno();
  if (!S_ISREG(st.st_mode)) return os_error_from_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  // Back to blocking reads for the content.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return f;
}

}  // namespace

bool rename_flag_unsupported(int err) { return err == EINVAL || err == ENOSYS || err == ENOTSUP; }

int renameat_exchange(int dir_a, const char* a, int dir_b, const char* b) {
  return fs_calls().renameat2(dir_a, a, dir_b, b, RENAME_EXCHANGE);
}

namespace {

// The modification time that marks a reservation: 1997-07-18 14:05:02 UTC, a
// whole even second, which every file system keeps as it is.
constexpr time_t kReservationMark = 869234702;

// Where the file system has neither RENAME_NOREPLACE nor hard links: the name
// is taken first by an empty file of our own (O_CREAT | O_EXCL fails on
// anything there, a link included), and the rename replaces that reservation
// only, once it is seen to be still the one made. The reservation is made
// without permissions and with the mark's time, so that one a crash left is
// known as ours (is_rename_reservation). A file system that keeps neither
// still gets its rename; a crash there leaves an empty file that the next
// pass takes for any other.
int rename_over_reservation(int from_dir, const char* from, int to_dir, const char* to) {
  const int fd = ::openat(to_dir, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  const struct timespec mark[2] = {{kReservationMark, 0}, {kReservationMark, 0}};
  (void)::futimens(fd, mark);
  struct stat made;
  const bool known = ::fstat(fd, &made) == 0;
  ::close(fd);
  const auto still_made = [&] {
    struct stat there;
    return known && ::fstatat(to_dir, to, &there, AT_SYMLINK_NOFOLLOW) == 0 && there.st_dev == made.st_dev &&
           there.st_ino == made.st_ino;
  };
  if (!still_made()) {
    errno = EEXIST;
    return -1;
  }
  if (fs_calls().renameat2(from_dir, from, to_dir, to, 0) == 0) return 0;
  const int err = errno;
  if (still_made()) ::unlinkat(to_dir, to, 0);
  errno = err;
  return -1;
}

}  // namespace

bool is_rename_reservation(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_size == 0 && (st.st_mode & 07777) == 0 &&
         st.st_mtim.tv_sec == kReservationMark && st.st_mtim.tv_nsec == 0;
}

int renameat_noreplace(int from_dir, const char* from, int to_dir, const char* to) {
  FsCalls& calls = fs_calls();
  if (calls.renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (!rename_flag_unsupported(errno)) return -1;
  // No RENAME_NOREPLACE here: a hard link cannot replace anything either.
  if (calls.linkat(from_dir, from, to_dir, to, 0) != 0) {
    if (errno != EPERM && !rename_flag_unsupported(errno)) return -1;
    return rename_over_reservation(from_dir, from, to_dir, to);
  }
  if (::unlinkat(from_dir, from, 0) != 0) {
    const int err = errno;
    ::unlinkat(to_dir, to, 0);
    errno = err;
    return -1;
  }
  return 0;
}

namespace {

Status copy_fd(int in, int out) {
  std::vector<char> buf(65536);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error_from_errno();
    }
    if (n == 0) break;
    const char* p = buf.data();
    std::size_t left = static_cast<std::size_t>(n);
    while (left > 0) {
      ssize_t w = fs_calls().write(out, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return os_error_from_errno();
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
  }
  if (fs_calls().fsync(out) != 0) return os_error_from_errno();
  return {};
}

}  // namespace

bool is_safe_relative(std::string_view rel) {
  if (rel.empty()) return false;
  bool ok = true;
  for_each_segment(rel, [&](std::string_view seg) {
    if (seg.empty() || seg == "." || seg == ".." || seg.size() > 255 || seg.find('\0') != std::string_view::npos)
      ok = false;
  });
  return ok;
}

std::string_view parent_of(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : rel.substr(0, slash);
}

std::string_view leaf_of(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

Result<UniqueFd> open_root(const std::filesystem::path& root) {
  int fd = ::open(root.c_str(), kDirFlags);
  if (fd < 0) return os_error_from_errno();
  return UniqueFd(fd);
}

Result<UniqueFd> open_dir_at(int dir, std::string_view rel, bool create) {
  int cur = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (cur < 0) return os_error_from_errno();
  UniqueFd current(cur);
  if (rel.empty()) return current;
  if (!is_safe_relative(rel)) return unsafe_path(rel);
  int failure = 0;
  for_each_segment(rel, [&](std::string_view seg) {
    if (failure) return;
    const std::string name(seg);
    int next = ::openat(current.get(), name.c_str(), kDirFlags);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(current.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
        failure = errno;
        return;
      }
      next = ::openat(current.get(), name.c_str(), kDirFlags);
    }
    if (next < 0) {
      failure = errno;
      return;
    }
    current = UniqueFd(next);
  });
  if (failure) return os_error_from_errno(failure);
  return current;
}

Result<struct stat> lstat_at(const std::filesystem::path& root, std::string_view rel) {
  auto dir = open_parent(root, rel, false);
  if (!dir) return std::move(dir).error();
  struct stat st;
  const std::string name(leaf_of(rel));
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error_from_errno();
  return st;
}

Result<UniqueFd> open_regular_read(const std::filesystem::path& root, std::string_view rel) {
  auto dir = open_parent(root, rel, false);
  if (!dir) return std::move(dir).error();
  return open_regular_in(dir->get(), std::string(leaf_of(rel)));
}

Result<UniqueFd> open_parent_dir(const std::filesystem::path& root, std::string_view rel) {
  return open_parent(root, rel, false);
}

Result<UniqueFd> open_regular_read_in(int dir, std::string_view name) { return open_regular_in(dir, std::string(name)); }

Result<std::string> hash_at(const std::filesystem::path& root, std::string_view rel) {
  auto f = open_regular_read(root, rel);
  if (!f) return std::move(f).error();
  return blake3_fd_hex(f->get());
}

Status make_dirs_at(const std::filesystem::path& root, std::string_view rel) {
  if (!is_safe_relative(rel)) return unsafe_path(rel);
  auto r = open_root(root);
  if (!r) return std::move(r).error();
  auto d = open_dir_at(r->get(), rel, true);
  if (!d) return std::move(d).error();
  return {};
}

Status remove_empty_dir_at(const std::filesystem::path& root, std::string_view rel) {
  auto dir = open_parent(root, rel, false);
  if (!dir) return std::move(dir).error();
  const std::string name(leaf_of(rel));
  if (::unlinkat(dir->get(), name.c_str(), AT_REMOVEDIR) != 0) return os_error_from_errno();
  return {};
}

void remove_emptied_parents(const std::filesystem::path& root, std::string_view rel) {
  std::string_view folder = parent_of(rel);
  while (!folder.empty()) {
    if (!remove_empty_dir_at(root, folder)) return;
    folder = parent_of(folder);
  }
}

void remove_reservation_at(const std::filesystem::path& root, std::string_view rel) {
  auto dir = open_parent(root, rel, false);
  if (!dir) return;
  const std::string name(leaf_of(rel));
  struct stat st;
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !is_rename_reservation(st)) return;
  ::unlinkat(dir->get(), name.c_str(), 0);
}

Status rename_noreplace_at(const std::filesystem::path& root, std::string_view from, std::string_view to) {
  auto from_dir = open_parent(root, from, false);
  if (!from_dir) return std::move(from_dir).error();
  auto to_dir = open_parent(root, to, false);
  if (!to_dir) return std::move(to_dir).error();
  const std::string a(leaf_of(from)), b(leaf_of(to));
  if (renameat_noreplace(from_dir->get(), a.c_str(), to_dir->get(), b.c_str()) != 0) return os_error_from_errno();
  return {};
}

Status exchange_at(const std::filesystem::path& root, std::string_view a, std::string_view b) {
  auto a_dir = open_parent(root, a, false);
  if (!a_dir) return std::move(a_dir).error();
  auto b_dir = open_parent(root, b, false);
  if (!b_dir) return std::move(b_dir).error();
  const std::string a_name(leaf_of(a)), b_name(leaf_of(b));
  if (renameat_exchange(a_dir->get(), a_name.c_str(), b_dir->get(), b_name.c_str()) != 0) return os_error_from_errno();
  return {};
}

void set_read_only_at(const std::filesystem::path& root, std::string_view rel, bool read_only) {
  auto dir = open_parent(root, rel, false);
  if (!dir) return;
  auto f = open_regular_in(dir->get(), std::string(leaf_of(rel)));
  if (!f) return;
  struct stat st;
  if (::fstat(f->get(), &st) != 0) return;
  const mode_t mode = st.st_mode & 07777;
  const mode_t want = read_only ? (mode & ~mode_t(0222)) : (mode | S_IWUSR);
  if (want != mode) ::fchmod(f->get(), want);
}

std::string numbered_name(std::string_view rel, int n) {
  const std::string_view dir = parent_of(rel);
  const std::string_view name = leaf_of(rel);
  std::size_t dot = name.rfind('.');
  if (dot == 0 || dot == std::string_view::npos) dot = name.size();
  std::string out;
  if (!dir.empty()) {
    out += dir;
    out += '/';
  }
  out += name.substr(0, dot);
  out += " (" + std::to_string(n) + ")";
  out += name.substr(dot);
  return out;
}

namespace {

// How a move of a regular file between two folders ended.
enum class Moved { done, name_taken, failed };

// The file `from` of from_dir becomes `to` of to_dir, never replacing what is
// there: a rename where possible, else a copy (flushed to disk) and the
// removal of `from`. `failed` leaves errno set. A copy whose source could not
// be removed is `done` when the source may stay, else `failed`.
Moved move_file_between(int from_dir, const std::string& from, int to_dir, const std::string& to,
                        bool source_may_stay) {
  if (renameat_noreplace(from_dir, from.c_str(), to_dir, to.c_str()) == 0) return Moved::done;
  if (errno == EEXIST) return Moved::name_taken;
  // The rename failed (another volume, for one): copy, then remove the source.
  auto in = open_regular_in(from_dir, from);
  if (!in) {
    const auto* ec = in.error().find<std::error_code>();
    errno = ec ? ec->value() : EIO;
    return Moved::failed;
  }
  const int out = ::openat(to_dir, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return errno == EEXIST ? Moved::name_taken : Moved::failed;
  UniqueFd out_fd(out);
  if (Status c = copy_fd(in->get(), out_fd.get()); !c) {
    const auto* ec = c.error().find<std::error_code>();
    ::unlinkat(to_dir, to.c_str(), 0);
    errno = ec ? ec->value() : EIO;
    return Moved::failed;
  }
  if (::unlinkat(from_dir, from.c_str(), 0) != 0 && !source_may_stay) return Moved::failed;
  return Moved::done;
}

}  // namespace

Result<std::string> move_out_at(const std::filesystem::path& root, std::string_view rel,
                                const std::filesystem::path& dest_dir, std::string_view dest_rel) {
  if (dest_rel.empty()) dest_rel = rel;
  if (!is_safe_relative(dest_rel)) return os_error_from_errno(EINVAL);
  auto src_dir = open_parent(root, rel, false);
  if (!src_dir) return std::move(src_dir).error();
  const std::string src_name(leaf_of(rel));
  // What is moved must be a regular file of the folder, not a link.
  {
    struct stat st;
    if (::fstatat(src_dir->get(), src_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error_from_errno();
    if (!S_ISREG(st.st_mode)) return os_error_from_errno(EINVAL);
  }
  std::error_code ec;
  std::filesystem::create_directories(dest_dir, ec);
  if (ec) return os_error(ec);
  auto dest_root = open_root(dest_dir);
  if (!dest_root) return std::move(dest_root).error();
  auto dst_dir = open_dir_at(dest_root->get(), parent_of(dest_rel), true);
  if (!dst_dir) return std::move(dst_dir).error();
  // Only now that the destination exists does the file lose its read-only state.
  if (auto f = open_regular_in(src_dir->get(), src_name); f) {
    struct stat st;
    if (::fstat(f->get(), &st) == 0 && (st.st_mode & S_IWUSR) == 0) ::fchmod(f->get(), (st.st_mode & 07777) | S_IWUSR);
  }

  for (int n = 1; n < 1000; ++n) {
    std::string dst_rel = n == 1 ? std::string(dest_rel) : numbered_name(dest_rel, n);
    switch (move_file_between(src_dir->get(), src_name, dst_dir->get(), std::string(leaf_of(dst_rel)), false)) {
      case Moved::done:
        return dst_rel;
      case Moved::name_taken:
        continue;
      case Moved::failed:
        return os_error_from_errno();
    }
  }
  return os_error_from_errno(EEXIST);
}

Status move_back_at(const std::filesystem::path& from_dir, std::string_view from_rel,
                    const std::filesystem::path& root, std::string_view rel) {
  if (!is_safe_relative(from_rel)) return unsafe_path(from_rel);
  auto from_root = open_root(from_dir);
  if (!from_root) return std::move(from_root).error();
  auto src_dir = open_dir_at(from_root->get(), parent_of(from_rel), false);
  if (!src_dir) return std::move(src_dir).error();
  auto dst_dir = open_parent(root, rel, false);
  if (!dst_dir) return std::move(dst_dir).error();
  // A copy left behind in the trash too costs nothing: the file is back.
  switch (move_file_between(src_dir->get(), std::string(leaf_of(from_rel)), dst_dir->get(), std::string(leaf_of(rel)),
                            true)) {
    case Moved::done:
      return {};
    case Moved::name_taken:
      return os_error_from_errno(EEXIST);
    case Moved::failed:
      break;
  }
  return os_error_from_errno();
}

}  // namespace ostrel
