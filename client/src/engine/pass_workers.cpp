/*
 * Takes file hashing and folder walks off the coroutine's thread, and decides which paths and
 * watcher events matter to a pass. Each blocking function does its work on the calling thread; its
 * awaitable counterpart packs the arguments into a job that owns them, hands it to the pool and
 * returns the job's result. The event filter is a closure owning its root and rules, and acts only
 * through its trigger.
 */
#include "engine/pass_workers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "support/os_error.hpp"
#include "engine/path_text.hpp"
#include "hash/blake3.hpp"
#include "runtime/runtime.hpp"

namespace ostrel {

Result<std::string> hash_file_blocking(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // errno is read here, before another call can overwrite it.
  if (fd < 0) return os_error_from_errno();
  // Kept in a variable, error or digest, so that the descriptor is closed on both outcomes.
  auto hash = blake3_fd_hex(fd);
  ::close(fd);
  return hash;
}

std::set<std::string> list_local_paths_blocking(const std::filesystem::path& root, const ExclusionRules& rules) {
  return scan_local_folders(root, rules);
}

boost::asio::awaitable<Result<std::string>> hash_file(boost::asio::thread_pool& pool, std::filesystem::path path) {
  // The job is a named local: g++ 12 destroys a lambda with init-captures twice
  // when it is a temporary inside a co_await expression.
  auto job = [path = std::move(path)] { return hash_file_blocking(path); };
  co_return co_await run_blocking(pool, std::move(job));
}

boost::asio::awaitable<std::set<std::string>> list_local_paths(boost::asio::thread_pool& pool,
                                                               std::filesystem::path root, ExclusionRules rules) {
  auto job = [root = std::move(root), rules = std::move(rules)] { return list_local_paths_blocking(root, rules); };
  co_return co_await run_blocking(pool, std::move(job));
}

bool is_in_read_only_share(const std::vector<ShareRoot>& shares, std::string_view path) {
  for (const auto& s : shares) {
    if (!s.writable && is_at_or_under(path, s.name)) return true;
  }
  return false;
}

WatchCallback watcher_filter(std::filesystem::path root, ExclusionRules rules, std::function<void()> trigger) {
  return [root = std::move(root), rules = std::move(rules),
          trigger = std::move(trigger)](const std::vector<WatchEvent>& events) {
    for (const auto& ev : events) {
      switch (ev.kind) {
        case WatchKind::error:
          // Goes on to the next event, not just out of the switch.
          continue;
        case WatchKind::rescan:
        case WatchKind::watch_limit:
          trigger();  // changes were lost: only a pass can tell what they were
          continue;
        default:
          break;
      }
      for (const auto& p : ev.paths) {
        const auto rel = relative_text(root, p);
        if (!rel || !is_excluded(rules, *rel)) {
          trigger();
          // Leaves the paths of this event only: three relevant events in one batch call the
          // trigger three times.
          break;
        }
      }
    }
  };
}

}  // namespace ostrel
