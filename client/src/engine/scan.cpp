#include "engine/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "engine/packed_values.hpp"
#include "engine/partial_names.hpp"
#include "engine/path_text.hpp"
#include "engine/safe_fs.hpp"
#include "engine/walk.hpp"
#include "text/server_path.hpp"
#include "text/unicode.hpp"

namespace ostrel {

namespace {

// One listed entry of a folder, before it is looked at. Its name lies in the
// folder's buffer of names: as listed for a sub-folder (it is opened by it),
// as text (the last segment of its key) for anything else.
struct Listed {
  std::uint32_t name_off = 0;
  std::uint16_t name_len = 0;  // a name has at most 255 bytes, three times that as text
  enum class Kind : unsigned char { file, dir, error, displaced, refused, reservation } kind = Kind::file;
  std::uint64_t size = 0;  // files; folders: the index of its node
  std::int64_t mtime_ms = 0;
};

// One folder of the walk and what its listing found.
struct Node {
  std::string path;  // the folder's path as given (root joined with the names)
  std::string key;   // relative key, "" for the root
  int depth = 0;
  bool unreadable = false;  // it could not be listed (whole or in part)
  std::string names;        // the entries' names, one after the other
  std::vector<Listed> entries;
  dev_t parent_dev = 0;  // the file system of the folder holding it
  dev_t dev = 0;         // its own, once listed
  UniqueFd mounted;      // the folder, when its file system is not its parent's

  std::string_view name(const Listed& e) const { return std::string_view(names).substr(e.name_off, e.name_len); }
  void add(Listed e, std::string_view name) {
    if (name.size() > std::numeric_limits<std::uint16_t>::max() ||
        names.size() > std::numeric_limits<std::uint32_t>::max() - name.size())
      throw std::length_error("scan: a folder's names are too long");
    e.name_off = static_cast<std::uint32_t>(names.size());
    e.name_len = static_cast<std::uint16_t>(name.size());
    names.append(name);
    entries.push_back(e);
  }
};

// The key of an entry named segment in the folder of key folder.
void join_key(std::string& out, const std::string& folder, std::string_view segment) {
  out.assign(folder);
  if (!out.empty()) out.push_back('/');
  out.append(segment);
}

std::string join_path(const std::string& dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

// The scan: folders are listed (and their files' metadata read) by a few
// threads at once, since that time is spent waiting on the file system; the
// results are then taken in the order of one walk (a sub-folder entered as
// soon as it is reached), each folder's entries sorted by key as it is
// listed, so the files come in ascending order. No std::filesystem::path per
// entry.
class Scanner {
 public:
  // With dirs_only, files are passed over (not even their metadata read) and
  // only the folders are found.
  Scanner(const ExclusionRules& rules, LocalScan& out, bool dirs_only = false)
      : rules_(rules), names_(rules), out_(out), dirs_only_(dirs_only) {}

  // The relative keys of every folder found below the root, once run.
  std::set<std::string> folder_keys() const {
    std::set<std::string> keys;
    for (std::size_t i = 1; i < nodes_.size(); ++i) keys.insert(nodes_[i].key);
    return keys;
  }

  void run(const std::filesystem::path& root) {
    struct stat st;
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      out_.unreadable.emplace_back();  // missing, unreadable or not a folder
      return;
    }
    nodes_.push_back(Node{root.native(), std::string(), 0, false, {}, {}, st.st_dev, st.st_dev, {}});
    queue_.push_back(0);
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kThreads);
    std::vector<std::thread> helpers;
    for (unsigned i = 1; i < threads; ++i) {
      try {
        helpers.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // no more threads: fewer do the same work
      }
    }
    work();
    for (auto& t : helpers) t.join();
    if (!dirs_only_) {
      out_.folders = folder_keys();
      collect_mounts();
      collect();
    }
  }

 private:
  static constexpr unsigned kThreads = 4;

  // Lists folders from the queue until every folder is listed.
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      while (queue_.empty() && busy_ > 0) wake_.wait(lock);
      if (queue_.empty()) {
        wake_.notify_all();
        return;
      }
      const std::size_t index = queue_.back();
      queue_.pop_back();
      ++busy_;
      Node& node = nodes_[index];  // a deque: stays in place while others are added
      lock.unlock();
      list(node);
      node.entries.shrink_to_fit();  // held until the results are collected
      node.names.shrink_to_fit();
      lock.lock();
      for (Listed& e : node.entries) {
        if (e.kind != Listed::Kind::dir) continue;
        e.size = nodes_.size();
        const std::string_view raw = node.name(e);
        std::string key;
        join_key(key, node.key, utf8_lossy(raw));
        nodes_.push_back(
            Node{join_path(node.path, raw), std::move(key), node.depth + 1, false, {}, {}, node.dev, node.dev, {}});
        queue_.push_back(nodes_.size() - 1);
      }
      --busy_;
      wake_.notify_all();
    }
  }

  // The results in walk order (of a key found twice, the later entry stays).
  // The folders' entries are all kept until the scan ends: freed together,
  // they leave one free stretch that goes back to the system whole, where
  // freeing each folder's after its walk would leave them in holes between
  // the rows added meanwhile, their pages still resident.
  void collect() {
    std::size_t key_bytes = 0;
    for (const Node& node : nodes_) {
      for (const Listed& e : node.entries) {
        if (e.kind == Listed::Kind::file) key_bytes += node.key.size() + 1 + e.name_len;
      }
    }
    out_.files.reserve(key_bytes);
    struct Frame {
      std::size_t node;
      std::size_t pos;
    };
    std::vector<Frame> stack;
    auto enter = [&](std::size_t index) {
      if (nodes_[index].unreadable) out_.unreadable.push_back(nodes_[index].key);
      stack.push_back(Frame{index, 0});
    };
    std::string key;
    enter(0);
    while (!stack.empty()) {
      Frame& top = stack.back();
      Node& node = nodes_[top.node];
      if (top.pos >= node.entries.size()) {
        stack.pop_back();
        continue;
      }
      const Listed& e = node.entries[top.pos++];
      if (e.kind == Listed::Kind::dir) {
        enter(e.size);  // invalidates `top`
        continue;
      }
      join_key(key, node.key, node.name(e));
      switch (e.kind) {
        case Listed::Kind::file:
          out_.files.add(key, LocalFile{e.size, e.mtime_ms});
          break;
        case Listed::Kind::error:
          out_.unreadable.push_back(key);
          break;
        case Listed::Kind::displaced:
          out_.displaced.push_back(key);
          break;
        case Listed::Kind::refused:
          out_.refused.push_back(key);
          break;
        case Listed::Kind::reservation:
          out_.reservations.push_back(key);
          break;
        case Listed::Kind::dir:
          break;
      }
    }
    out_.files.finish();
  }

  // The folders on a file system of their own, in the order of their keys.
  void collect_mounts() {
    for (Node& node : nodes_) {
      if (!node.mounted.valid()) continue;
      out_.mounts.push_back(
          MountedFolder{node.key, node.dev, std::make_shared<const UniqueFd>(std::move(node.mounted))});
    }
    std::sort(out_.mounts.begin(), out_.mounts.end(),
              [](const MountedFolder& a, const MountedFolder& b) { return a.key < b.key; });
  }

  bool kept(const std::string& name, const std::string& key) const {
    if (names_.name_excluded(name)) return false;
    if (rules_.unsynced.empty() && rules_.reserved.empty()) return true;
    return !is_under_any(rules_.unsynced, key) && !is_under_any(rules_.reserved, key);
  }

  // Lists one folder into its node. A folder that cannot be listed is marked
  // (at depth 0 always; below, unless it vanished meanwhile); what a failing
  // listing gave before it failed is kept.
  void list(Node& dir) {
    // The starting folder is entered even when it is a link; below it,
    // O_NOFOLLOW makes sure a folder swapped for a link meanwhile is not entered.
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (dir.depth > 0) flags |= O_NOFOLLOW;
    const int fd = ::open(dir.path.c_str(), flags);
    if (fd < 0) {
      fail(dir, errno);
      return;
    }
    if (!dirs_only_) note_file_system(dir, fd);
    DIR* d = ::fdopendir(fd);
    if (!d) {
      const int err = errno;
      ::close(fd);
      fail(dir, err);
      return;
    }
    const int dfd = ::dirfd(d);
    std::string key;
    bool lossy_folder = false;
    for (;;) {
      errno = 0;
      const dirent* de = ::readdir(d);
      if (!de) {
        if (errno != 0) fail(dir, errno);
        break;
      }
      const char* raw = de->d_name;
      if (raw[0] == '.' && (raw[1] == 0 || (raw[1] == '.' && raw[2] == 0))) continue;
      const unsigned char type = de->d_type;
      if (type != DT_DIR && type != DT_REG && type != DT_UNKNOWN) continue;  // links and the like
      if (dirs_only_ && type == DT_REG) continue;
      Listed e;
      const std::string segment = utf8_lossy(raw);
      join_key(key, dir.key, segment);
      if (!kept(segment, key)) {
        // Never synced, but a displaced local version must be found again
        // (and a reservation left at its name removed).
        if (type != DT_DIR && may_be_displaced_name(segment)) {
          struct stat st;
          const bool reserved = ::fstatat(dfd, raw, &st, AT_SYMLINK_NOFOLLOW) == 0 && is_rename_reservation(st);
          e.kind = reserved ? Listed::Kind::reservation : Listed::Kind::displaced;
          dir.add(e, segment);
        }
        continue;
      }
      if (type == DT_DIR) {
        e.kind = Listed::Kind::dir;
      } else {
        struct stat st;
        if (::fstatat(dfd, raw, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          const int err = errno;
          if (err == ENOENT) continue;  // vanished meanwhile
          e.kind = Listed::Kind::error;
        } else if (is_rename_reservation(st)) {
          e.kind = Listed::Kind::reservation;  // the engine's own, not a file of the user's
        } else if (S_ISREG(st.st_mode)) {
          e.size = static_cast<std::uint64_t>(st.st_size);
          e.mtime_ms = unix_time_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        } else if (S_ISDIR(st.st_mode)) {
          e.kind = Listed::Kind::dir;
        } else {
          continue;
        }
      }
      // A name that the server would refuse in a listing is never sent there.
      if (!is_plain_server_name(segment)) e.kind = Listed::Kind::refused;
      // Folders keep the name they are opened by; the rest their key's segment.
      if (e.kind == Listed::Kind::dir && segment != raw) lossy_folder = true;
      dir.add(e, e.kind == Listed::Kind::dir ? std::string_view(raw) : std::string_view(segment));
    }
    ::closedir(d);
    if (!lossy_folder) sort_entries(dir);
  }

  // The folder's entries in the byte order of their keys (a folder's name
  // counts as followed by its `/`), so that the walk yields every key in
  // ascending order and the table of files needs no sort of its own, which
  // at a million files would cost far more than these small ones. Entries
  // with the same key keep their listing order. Not for a folder holding a
  // sub-folder whose name is not valid UTF-8: its key's segment is not the
  // name kept, and the table sorts what that folder gives.
  static void sort_entries(Node& dir) {
    const auto key_less = [&dir](const Listed& a, const Listed& b) {
      const std::string_view x = dir.name(a);
      const std::string_view y = dir.name(b);
      const std::size_t n = std::min(x.size(), y.size());
      if (const int c = x.compare(0, n, y, 0, n); c != 0) return c < 0;
      // One name begins the other: what follows decides, a folder's `/` included.
      const auto after = [n](std::string_view name, const Listed& e) -> int {
        if (name.size() > n) return static_cast<unsigned char>(name[n]);
        return e.kind == Listed::Kind::dir ? '/' : -1;
      };
      const int ca = after(x, a), cb = after(y, b);
      if (ca != cb) return ca < cb;
      return a.name_off < b.name_off;
    };
    if (!std::is_sorted(dir.entries.begin(), dir.entries.end(), key_less))
      std::sort(dir.entries.begin(), dir.entries.end(), key_less);
  }

  // The folder's file system; a folder on another one than its parent's is
  // kept open. One metadata call per folder.
  static void note_file_system(Node& dir, int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return;  // taken as its parent's
    dir.dev = st.st_dev;
    if (dir.depth > 0 && st.st_dev != dir.parent_dev) dir.mounted = UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  }

  static void fail(Node& dir, int err) {
    // A sub-folder that vanished meanwhile is gone, not unreadable; a root
    // that cannot be seen at all always counts as unreadable.
    if (dir.depth > 0 && err == ENOENT) return;
    dir.unreadable = true;
  }

  const ExclusionRules& rules_;
  ExclusionMatcher names_;
  LocalScan& out_;
  const bool dirs_only_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Node> nodes_;
  std::vector<std::size_t> queue_;
  int busy_ = 0;
};

}  // namespace

const MountedFolder* mount_holding(const std::vector<MountedFolder>& mounts, std::string_view rel) {
  const std::string_view folder = parent_of(rel);
  const MountedFolder* found = nullptr;
  for (const auto& m : mounts) {
    if (is_at_or_under(folder, m.key) && (!found || m.key.size() > found->key.size())) found = &m;
  }
  return found;
}

LocalFile LocalFile::from_tail(const char* tail) {
  const auto* p = reinterpret_cast<const unsigned char*>(tail);
  LocalFile f;
  f.size = packed::get_unsigned(p);
  f.mtime_ms = packed::get_signed(p);
  return f;
}

LocalFiles::LocalFiles(std::initializer_list<std::pair<std::string_view, LocalFile>> rows) {
  for (const auto& [path, file] : rows) add(path, file);
  finish();
}

void LocalFiles::add(std::string_view path, const LocalFile& file) {
  std::string tail;  // a few bytes: no allocation
  packed::put_unsigned(tail, file.size);
  packed::put_signed(tail, file.mtime_ms);
  PackedPathTable<LocalFile>::add(path, tail);
}

LocalScan scan_local(const std::filesystem::path& root, const ExclusionRules& rules) {
  LocalScan out;
  Scanner(rules, out).run(root);
  return out;
}

std::set<std::string> scan_local_folders(const std::filesystem::path& root, const ExclusionRules& rules) {
  LocalScan unused;
  Scanner scanner(rules, unused, true);
  scanner.run(root);
  return scanner.folder_keys();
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
