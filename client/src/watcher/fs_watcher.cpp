#include "watcher/fs_watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "support/os_error.hpp"

namespace ostrel {

namespace {

// What each directory watch listens for. Left out on purpose: IN_ACCESS, IN_OPEN
// and IN_CLOSE_NOWRITE, which a reader (the hasher among them) raises without
// changing anything. IN_CLOSE_WRITE stays: it marks the end of a write.
// IN_EXCL_UNLINK: no events for files that were unlinked while still open.
constexpr std::uint32_t kWatchMask = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE |
                                     IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;

std::string join(const std::string& dir, const char* name) {
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

bool below_or_equal(const std::string& path, const std::string& dir) {
  return path.size() >= dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         (path.size() == dir.size() || path[dir.size()] == '/' || dir.back() == '/');
}

}  // namespace

const char* to_string(WatchKind kind) {
  switch (kind) {
    case WatchKind::created: return "created";
    case WatchKind::modified: return "modified";
    case WatchKind::attributes: return "attributes";
    case WatchKind::removed: return "removed";
    case WatchKind::renamed: return "renamed";
    case WatchKind::rescan: return "rescan";
    case WatchKind::watch_limit: return "watch_limit";
    case WatchKind::error: return "error";
  }
  return "?";
}

struct FsWatcher::Impl {
  std::filesystem::path root_path;
  std::string root;
  WatchCallback callback;
  std::function<int(int, const char*, std::uint32_t)> add_watch;

  int inotify_fd = -1;
  int wake_fd = -1;
  int root_wd = -1;
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::atomic<bool> overflow_requested{false};
  std::atomic<std::size_t> count{0};
  bool limit_reported = false;

  // Owned by the thread once it runs (by start() before that).
  std::unordered_map<int, std::string> dirs;  // watch descriptor -> absolute path
  std::vector<WatchEvent> batch;              // events of the current wake-up

  struct PendingMove {
    std::uint32_t cookie;
    std::string from;
    bool is_dir;
    std::size_t index;  // where its event sits in `batch`
  };
  std::vector<PendingMove> moves;

  ~Impl() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void push(WatchKind kind, std::vector<std::filesystem::path> paths, std::string detail = {}) {
    if (!batch.empty() && batch.back().kind == kind && batch.back().paths == paths &&
        batch.back().detail == detail)
      return;  // a write raises many IN_MODIFY in a row: one is enough
    batch.push_back(WatchEvent{kind, std::move(paths), std::move(detail)});
  }

  void wake() {
    const std::uint64_t one = 1;
    ssize_t n;
    do {
      n = ::write(wake_fd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
  }

  // Adds a watch for `top` and every directory below it (`top` itself is
  // skipped when already watched). With `report`, each entry found is reported
  // as created: it may have appeared before its directory was watched.
  void watch_tree(const std::string& top, bool report, bool top_watched = false) {
    std::vector<std::string> todo{top};
    bool skip_add = top_watched;
    while (!todo.empty()) {
      std::string dir = std::move(todo.back());
      todo.pop_back();
      // The watch goes first: whatever appears after it raises an event, and
      // whatever was there before it is found by the listing below.
      if (!std::exchange(skip_add, false)) {
        const int wd = add_watch(inotify_fd, dir.c_str(), kWatchMask);
        if (wd < 0) {
          if (errno == ENOSPC && !limit_reported) {
            limit_reported = true;
            push(WatchKind::watch_limit, {dir},
                 "limite de surveillances du noyau atteinte (fs.inotify.max_user_watches) : " +
                     dir + " et ce qu'il contient ne sont pas surveillés");
          }
          // Other failures (gone already, replaced by a link, no permission)
          // leave that part of the tree unwatched without a report.
          continue;
        }
        dirs[wd] = dir;
      }

      const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      DIR* d = ::fdopendir(fd);
      if (!d) {
        ::close(fd);
        continue;
      }
      while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        std::string child = join(dir, e->d_name);
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
          struct stat st;
          is_dir = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (report) push(WatchKind::created, {child});
        if (is_dir) todo.push_back(std::move(child));
      }
      ::closedir(d);
    }
    count = dirs.size();
  }

  void forget_tree(const std::string& top) {
    for (auto it = dirs.begin(); it != dirs.end();) {
      if (below_or_equal(it->second, top)) {
        ::inotify_rm_watch(inotify_fd, it->first);
        it = dirs.erase(it);
      } else {
        ++it;
      }
    }
    count = dirs.size();
  }

  void rename_tree(const std::string& from, const std::string& to) {
    for (auto& [wd, path] : dirs) {
      if (below_or_equal(path, from)) path = to + path.substr(from.size());
    }
  }

  // Events were lost: say so, then bring the watches back in line with the
  // tree (folders created meanwhile get watched, stale watches are dropped).
  void handle_overflow() {
    push(WatchKind::rescan, {root_path});
    moves.clear();
    auto old = std::move(dirs);
    dirs.clear();
    dirs[root_wd] = root;
    watch_tree(root, false, true);
    for (const auto& [wd, path] : old) {
      if (!dirs.count(wd)) ::inotify_rm_watch(inotify_fd, wd);
    }
    count = dirs.size();
  }

  void handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      handle_overflow();
      return;
    }
    auto it = dirs.find(ev.wd);
    if (it == dirs.end()) return;  // a watch already dropped
    if (ev.mask & IN_IGNORED) {
      dirs.erase(it);
      count = dirs.size();
      return;
    }
    const std::string& dir = it->second;
    const bool named = ev.len > 0 && ev.name[0] != '\0';
    const bool is_dir = ev.mask & IN_ISDIR;

    if (!named) {
      // Events on a watched directory itself: its parent reports the same
      // change by name, except for the root, which has no watched parent.
      if (ev.wd != root_wd) return;
      if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        push(WatchKind::removed, {root_path});
        // Moved away, the tree's paths would all be wrong: watch nothing more.
        if (ev.mask & IN_MOVE_SELF) forget_tree(root);
      } else if (ev.mask & IN_ATTRIB) push(WatchKind::attributes, {root_path});
      return;
    }
    std::string path = join(dir, ev.name);

    if (ev.mask & IN_CREATE) {
      push(WatchKind::created, {path});
      if (is_dir) watch_tree(path, true);
    } else if (ev.mask & IN_MOVED_FROM) {
      // Reported as removed unless the matching IN_MOVED_TO shows up.
      moves.push_back(PendingMove{ev.cookie, path, is_dir, batch.size()});
      batch.push_back(WatchEvent{WatchKind::removed, {path}, {}});
    } else if (ev.mask & IN_MOVED_TO) {
      auto m = std::find_if(moves.begin(), moves.end(),
                            [&](const PendingMove& pm) { return pm.cookie == ev.cookie; });
      if (m != moves.end()) {
        batch[m->index] = WatchEvent{WatchKind::renamed, {m->from, path}, {}};
        if (m->is_dir) rename_tree(m->from, path);
        moves.erase(m);
      } else {
        push(WatchKind::created, {path});
        if (is_dir) watch_tree(path, true);
      }
    } else if (ev.mask & IN_DELETE) {
      push(WatchKind::removed, {path});
      // The directory's own watch ends with IN_IGNORED.
    } else if (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
      push(WatchKind::modified, {path});
    } else if (ev.mask & IN_ATTRIB) {
      push(WatchKind::attributes, {path});
    }
  }

  // Moves whose other half never came went out of the tree.
  void settle_moves() {
    for (const PendingMove& m : moves) {
      if (m.is_dir) forget_tree(m.from);
    }
    moves.clear();
  }

  // Reads everything queued. False when reading failed for good.
  bool drain() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(inotify_fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return true;
        const int err = errno;
        push(WatchKind::error, {}, std::string("lecture des événements : ") + std::strerror(err));
        return false;
      }
      if (n == 0) return true;
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        handle(*ev);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }

  void deliver() {
    if (batch.empty()) return;
    std::vector<WatchEvent> out;
    out.swap(batch);
    try {
      callback(out);
    } catch (...) {
      // The callback's failure is its own; the watcher goes on.
    }
  }

  void run() {
    deliver();  // what start() found (a watch limit met below the root)
    pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    for (;;) {
      const int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        push(WatchKind::error, {}, std::string("attente des événements : ") + std::strerror(err));
        deliver();
        return;
      }
      if (fds[1].revents) {
        std::uint64_t v;
        (void)!::read(wake_fd, &v, sizeof v);
        if (stopping) return;
        if (overflow_requested.exchange(false)) handle_overflow();
      }
      bool ok = true;
      if (fds[0].revents) ok = drain();
      settle_moves();
      if (stopping) return;
      deliver();
      if (!ok) return;
    }
  }
};

Result<std::unique_ptr<FsWatcher>> FsWatcher::start(const std::filesystem::path& root,
                                                    WatchCallback callback,
                                                    FsWatcherOptions options) {
  auto impl = std::make_unique<Impl>();
  std::error_code ec;
  impl->root_path = std::filesystem::absolute(root, ec).lexically_normal();
  if (ec) impl->root_path = root.lexically_normal();
  if (impl->root_path.has_relative_path() && !impl->root_path.has_filename())
    impl->root_path = impl->root_path.parent_path();  // drop a trailing '/'
  impl->root = impl->root_path.string();
  impl->callback = std::move(callback);
  impl->add_watch = options.add_watch
                        ? std::move(options.add_watch)
                        : [](int fd, const char* p, std::uint32_t m) { return ::inotify_add_watch(fd, p, m); };
  const std::string what = "surveillance de " + impl->root + " impossible";

  impl->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->inotify_fd < 0) return Error(what, os_error_from_errno());
  impl->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wake_fd < 0) return Error(what, os_error_from_errno());

  // The root on its own first: its failure, the kernel's limit included, is
  // the caller's error rather than a report.
  impl->root_wd = impl->add_watch(impl->inotify_fd, impl->root.c_str(), kWatchMask);
  if (impl->root_wd < 0) return Error(what, os_error_from_errno());
  impl->dirs[impl->root_wd] = impl->root;
  impl->watch_tree(impl->root, false, true);

  Impl* raw = impl.get();
  try {
    impl->thread = std::thread([raw] { raw->run(); });
  } catch (const std::system_error& e) {
    return Error(what, Error(e.what()));
  }
  return std::unique_ptr<FsWatcher>(new FsWatcher(std::move(impl)));
}

FsWatcher::FsWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FsWatcher::~FsWatcher() { stop(); }

void FsWatcher::stop() {
  if (!impl_->thread.joinable()) return;
  impl_->stopping = true;
  impl_->wake();
  impl_->thread.join();
}

const std::filesystem::path& FsWatcher::root() const { return impl_->root_path; }

std::size_t FsWatcher::watch_count() const { return impl_->count; }

void FsWatcher::inject_overflow() {
  impl_->overflow_requested = true;
  impl_->wake();
}

}  // namespace ostrel
