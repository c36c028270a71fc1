#include "engine/download.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "api/endpoints.hpp"
#include "engine/engine.hpp"
#include "engine/decisions.hpp"
#include "support/os_error.hpp"
#include "engine/pass_context.hpp"
#include "engine/safe_fs.hpp"
#include "engine/walk.hpp"
#include "hash/blake3.hpp"
#include "engine/engine_log.hpp"
#include "support/log.hpp"
#include "runtime/run_blocking_result.hpp"
#include "runtime/runtime.hpp"
#include "text/unicode.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables inlined here
// (operator new and delete of the frame are a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel {

namespace {

constexpr std::size_t kWriteBatch = 256 * 1024;

// The partial file being written, in the target's folder.
struct Partial {
  UniqueFd dir;   // the target's folder
  UniqueFd file;  // the partial file, open for writing
  std::string name;
};

Status write_all(int fd, const std::string& bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error_from_errno();
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

// Removes the partial file if it is there; the outcome is not reported.
void remove_partial(const std::filesystem::path& root, std::string_view rel, const std::string& name) {
  auto r = open_root(root);
  if (!r) return;
  auto dir = open_dir_at(r->get(), parent_of(rel), false);
  if (!dir) return;
  ::unlinkat(dir->get(), name.c_str(), 0);
}

}  // namespace

std::string partial_name(std::string_view target_name) {
  std::string n = ".";
  n += utf8_lossy(target_name);
  n += ".ostrel-part";
  return n;
}

boost::asio::awaitable<Result<DownloadOutcome>> download_to_file(
    Engine& engine, PassStats& stats, std::string_view rel_view, const Entry& entry,
    const std::optional<LocalFile>& scan, boost::asio::thread_pool& pool,
    const std::function<void(std::string_view)>& probe) {
  const std::string rel(rel_view);
  if (!is_safe_relative(rel)) co_return Error("chemin refusé : " + rel);
  const std::filesystem::path root = engine.local_root;
  const std::string leaf(leaf_of(rel));
  Partial part;
  part.name = partial_name(leaf);

  // F1: the partial file goes (also one left by an earlier attempt), the error is returned.
  auto transfer_failure = [&](Error e) -> Error {
    part.file = UniqueFd();
    remove_partial(root, rel, part.name);
    return e;
  };

  if (probe) probe("download");
  auto reply = co_await download_file(*engine.api, entry.path);
  if (!reply) co_return transfer_failure(std::move(reply).error());

  // Folders on the way and the partial file, on a blocking worker.
  auto create = [&]() -> Status {
    auto r = open_root(root);
    if (!r) return std::move(r).error();
    auto dir = open_dir_at(r->get(), parent_of(rel), true);
    if (!dir) return std::move(dir).error();
    const int fd = ::openat(dir->get(), part.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return os_error_from_errno();
    part.dir = std::move(*dir);
    part.file = UniqueFd(fd);
    return {};
  };
  Status created = co_await run_blocking_result(pool, create);
  if (!created) co_return transfer_failure(std::move(created).error());

  // The body, hashed as it arrives and written in batches.
  Blake3 hasher;
  std::uint64_t received = 0;
  bool oversize = false;
  const std::uint64_t listed = entry.size > 0 ? static_cast<std::uint64_t>(entry.size) : 0;
  std::string batch;
  auto flush_batch = [&]() -> Status {
    Status s = write_all(part.file.get(), batch);
    batch.clear();
    return s;
  };
  for (;;) {
    auto chunk = co_await reply->chunk();
    if (!chunk) co_return transfer_failure(std::move(chunk).error());
    if (!*chunk) break;
    const std::string& data = **chunk;
    if (data.empty()) continue;
    received += data.size();
    if (received > listed) {
      // More than the listing announced: not the listed version.
      oversize = true;
      break;
    }
    hasher.update(data);
    batch += data;
    if (batch.size() >= kWriteBatch) {
      Status w = co_await run_blocking_result(pool, flush_batch);
      if (!w) co_return transfer_failure(std::move(w).error());
    }
  }
  reply = Error("");  // the connection is released now

  if (oversize) {
    part.file = UniqueFd();
    ::unlinkat(part.dir.get(), part.name.c_str(), 0);
    stats.again = true;
    co_return DownloadOutcome::content_mismatch;
  }

  auto finish_write = [&]() -> Status {
    if (Status s = flush_batch(); !s) return s;
    if (::fsync(part.file.get()) != 0) return os_error_from_errno();
    return {};
  };
  Status flushed = co_await run_blocking_result(pool, finish_write);
  if (!flushed) co_return transfer_failure(std::move(flushed).error());
  const std::string hash = hasher.finalize_hex();

  if (probe) probe("download:written");

  // F2: thrown away.
  auto thrown_away = [&](DownloadOutcome why) {
    part.file = UniqueFd();
    ::unlinkat(part.dir.get(), part.name.c_str(), 0);
    stats.again = true;
    return why;
  };

  // Content proof.
  if (!entry.hash || *entry.hash != hash) co_return thrown_away(DownloadOutcome::content_mismatch);

  // Local proof: the target is as the scan saw it.
  {
    struct stat st;
    const int rc = ::fstatat(part.dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    bool same;
    if (!scan) {
      same = rc != 0 && errno == ENOENT;
    } else {
      same = rc == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == scan->size &&
             unix_time_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) == scan->mtime_ms;
    }
    if (!same) co_return thrown_away(DownloadOutcome::local_changed);
  }

  // The server's modification time (only the last-write time).
  {
    const std::int64_t t = entry.mtime < 0 ? 0 : entry.mtime;
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(t / 1000);
    times[1].tv_nsec = static_cast<long>((t % 1000) * 1000000);
    if (::futimens(part.file.get(), times) != 0) co_return os_error_from_errno();
  }

  // The target loses its read-only state before it is replaced.
  set_read_only_at(root, rel, false);

  // Write permission as the server grants it.
  if (entry.perms && (*entry.perms & 2) == 0) {
    struct stat st;
    if (::fstat(part.file.get(), &st) != 0) co_return os_error_from_errno();
    if (::fchmod(part.file.get(), (st.st_mode & 07777) & ~mode_t(0222)) != 0) co_return os_error_from_errno();
  }
  part.file = UniqueFd();

  if (probe) probe("download:rename");
  // The rename replaces the target in one step. The target is swapped out
  // rather than overwritten, so that an edit made to it since the proof above
  // is caught: the displaced file is dropped only while it is still the
  // version the scan saw, and kept as a conflict copy otherwise.
  enum class Swap { done, target_changed, displaced_changed };
  auto install = [&]() -> Result<Swap> {
    const int dir = part.dir.get();
    const char* from = part.name.c_str();
    const char* to = leaf.c_str();
    const unsigned flags = scan ? RENAME_EXCHANGE : RENAME_NOREPLACE;
    if (::renameat2(dir, from, dir, to, flags) != 0) {
      if (errno == EEXIST || errno == ENOENT) return Swap::target_changed;
      if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return os_error_from_errno();
      // A file system without these flags: the proof above has to do.
      if (::renameat(dir, from, dir, to) != 0) return os_error_from_errno();
      return Swap::done;
    }
    if (!scan) return Swap::done;
    struct stat old;
    if (::fstatat(dir, from, &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode) &&
        static_cast<std::uint64_t>(old.st_size) == scan->size &&
        unix_time_ms(old.st_mtim.tv_sec, old.st_mtim.tv_nsec) == scan->mtime_ms) {
      ::unlinkat(dir, from, 0);
      return Swap::done;
    }
    return Swap::displaced_changed;
  };
  Result<Swap> swapped = co_await run_blocking_result(pool, install);
  if (!swapped) co_return swapped.error();
  if (*swapped == Swap::target_changed) co_return thrown_away(DownloadOutcome::local_changed);
  if (*swapped == Swap::displaced_changed) {
    // The local edit made during the install keeps a name of its own.
    const std::string date = local_time_text(engine, "%Y-%m-%d %Hh%M");
    std::optional<std::string> copy;
    for (int attempt = 1; attempt <= 100 && !copy; ++attempt) {
      const std::string c = conflict_copy_path(rel, engine.device_name, date, attempt);
      const std::string c_leaf(leaf_of(c));
      if (::renameat2(part.dir.get(), part.name.c_str(), part.dir.get(), c_leaf.c_str(), RENAME_NOREPLACE) == 0) {
        copy = c;
      } else if (errno != EEXIST) {
        co_return os_error_from_errno();
      }
    }
    if (!copy) co_return os_error_from_errno(EEXIST);
    log::warn(kEngineTarget, "⚠️  conflit sur {} : version locale gardée sous « {} »", rel, *copy);
    engine.state.conflicts[*copy] = rel;
    stats.conflicts += 1;
    stats.again = true;
    push_recent_at(engine.status, engine.now_secs(), "conflict", *copy);
  }

  struct stat st;
  if (::fstatat(part.dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) co_return os_error_from_errno();

  log::info(kEngineTarget, "↓ {}", rel);
  engine.state.files[rel] = Base{hash, static_cast<std::uint64_t>(st.st_size),
                                 unix_time_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
  stats.down += 1;
  stats.bytes_down += received;
  push_recent_at(engine.status, engine.now_secs(), "down", rel);
  co_return DownloadOutcome::installed;
}

}  // namespace ostrel
