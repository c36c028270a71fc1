#include "engine/download.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <tuple>
#include <utility>

#include "api/endpoints.hpp"
#include "engine/engine.hpp"
#include "engine/decisions.hpp"
#include "engine/download_mark.hpp"
#include "engine/fs_calls.hpp"
#include "support/os_error.hpp"
#include "engine/pass_context.hpp"
#include "engine/safe_fs.hpp"
#include "engine/walk.hpp"
#include "hash/blake3.hpp"
#include "support/log.hpp"
#include "runtime/channel.hpp"
#include "runtime/run_blocking_result.hpp"
#include "runtime/runtime.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables inlined here
// (operator new and delete of the frame are a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel {

namespace {

using Probe = std::function<void(std::string_view)>;

// What a step of a download that failed on a full disk says, whatever the step.
constexpr std::string_view kDiskFull = "le disque du dossier synchronisé est plein : fichier non téléchargé";

// A failure that comes from a full disk (or a full quota), wherever in the
// error's chain the system's error stands, said as such; any other unchanged.
Error said_of_the_disk(Error e) {
  const auto* ec = e.find<std::error_code>();
  if (!ec || ec->category() != std::system_category() || (ec->value() != ENOSPC && ec->value() != EDQUOT)) return e;
  return Error::with(std::string(kDiskFull), *ec);
}

Status write_all(int fd, std::span<const char> bytes) {
  FsCalls& calls = fs_calls();
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = calls.write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error_from_errno();
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

bool matches_scan(const struct stat& st, const LocalFile& scan) {
  return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == scan.size &&
         unix_time_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) == scan.mtime_ms;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Runs the probe before a step. A test probe may throw std::system_error to
// make that step fail with that error; anything else it throws goes through.
Status before_step(const Probe& probe, std::string_view step) {
  if (!probe) return {};
  try {
    probe(step);
  } catch (const std::system_error& e) {
    return os_error(e.code());
  }
  return {};
}

// Renames `from` in dir to a free conflict copy name of rel, never replacing
// anything, and records the copy (pair, counter, `again`, warning, recent
// event). The error leaves `from` where it is.
Status keep_as_conflict_copy(Engine& engine, PassStats& stats, int dir, const std::string& from,
                             std::string_view rel) {
  const std::string date = local_time_text(engine, "%Y-%m-%d %Hh%M");
  for (int attempt = 1; attempt <= 100; ++attempt) {
    const std::string copy = conflict_copy_path(rel, engine.device_name, date, attempt);
    const std::string copy_leaf(leaf_of(copy));
    if (renameat_noreplace(dir, from.c_str(), dir, copy_leaf.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return os_error_from_errno();
    }
    log::warn(kEngineTarget, "⚠️  conflit sur {} : version locale gardée sous « {} »", rel, copy);
    engine.state.conflicts[copy] = std::string(rel);
    stats.conflicts += 1;
    stats.again = true;
    push_recent_at(engine.status, engine.now_secs(), "conflict", copy);
    return {};
  }
  return os_error_from_errno(EEXIST);
}

// The BLAKE3 hash of a partial file, taken from the file itself on the pool
// while the transfer's thread writes it: the transfer only writes, and the
// hash follows a step behind, one pool job at a time. finish() hashes the rest
// once the writes ended. The hash reads through a descriptor of its own, so a
// job still running after the download gave up never reads another file.
class HashBehind : public std::enable_shared_from_this<HashBehind> {
 public:
  HashBehind(boost::asio::thread_pool& pool, UniqueFd file)
      : pool_(pool), file_(std::move(file)), buffer_(std::make_unique_for_overwrite<char[]>(kHashStep)) {}

  // On the writing thread: `n` more bytes written, in order.
  void written(std::size_t n) {
    const std::uint64_t now = written_.fetch_add(n) + n;
    if (now - hashed_.load() < kHashStep || running_.exchange(true)) return;
    boost::asio::post(pool_, [self = shared_from_this()] { self->catch_up(); });
  }

  // Once the writes ended: the hash of all that was written.
  Result<std::string> finish() {
    std::lock_guard lock(m_);
    if (Status s = hash_up_to(written_.load()); !s) return std::move(s).error();
    return hasher_.finalize_hex();
  }

 private:
  static constexpr std::size_t kHashStep = 256 * 1024;

  void catch_up() {
    for (;;) {
      {
        std::lock_guard lock(m_);
        (void)hash_up_to(written_.load());  // an error waits for finish()
      }
      running_.store(false);
      // Writes made while the job ran posted none: it looks once more.
      if (written_.load() - hashed_.load() < kHashStep || running_.exchange(true)) return;
    }
  }

  // Under m_: the bytes from hashed_ to `end` read back and hashed.
  Status hash_up_to(std::uint64_t end) {
    if (error_) return *error_;
    std::uint64_t at = hashed_.load();
    while (at < end) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kHashStep, end - at));
      const ssize_t n = ::pread(file_.get(), buffer_.get(), want, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = n < 0 ? os_error_from_errno() : Error("the partial file is shorter than what was written to it");
        return *error_;
      }
      hasher_.update(buffer_.get(), static_cast<std::size_t>(n));
      at += static_cast<std::uint64_t>(n);
      hashed_.store(at);
    }
    return {};
  }

  boost::asio::thread_pool& pool_;
  const UniqueFd file_;
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> hashed_{0};
  std::atomic<bool> running_{false};  // a job is posted or running
  std::mutex m_;                      // the hasher, the buffer and the reads
  const std::unique_ptr<char[]> buffer_;
  Blake3 hasher_;
  std::optional<Error> error_;
};

// What the last work of a download gives.
struct Finished {
  Status status;                  // a failed step, if any
  bool read_back_failed = false;  // the step that failed read the file back
  bool proved = false;            // the content is the listed version
  std::string hash;
};

Status flush_to_disk(int fd) {
  if (fs_calls().fdatasync(fd) != 0) return os_error_from_errno();
  return {};
}

// The last work of a download, once its body is written, on the pool: the
// start of its write-out to the disk (the transfer thread only writes), the rest
// of its hash, the proof against the listed hash and, for content that proved
// out, the download's mark, the server's modification time (the last-write time
// only) and its write permission as the server grants it (the target loses its
// read-only state), then the flush of its bytes. It holds copies of all it
// needs: the download may be gone before it runs. A download given up before
// the job runs (dropped by a pass that stops, or gone) costs it nothing: no
// hash, no flush, which would only keep the pool, and a stop, waiting.
class FinishJob final : public DiskFlusher::Job {
 public:
  FinishJob(std::shared_ptr<HashBehind> behind, UniqueFd file, const Entry& entry, std::filesystem::path root,
            std::string rel, std::shared_ptr<const std::atomic<bool>> given_up, OneshotSender<Finished> done)
      : behind_(std::move(behind)),
        given_up_(std::move(given_up)),
        file_(std::move(file)),
        listed_hash_(entry.hash),
        mtime_(entry.mtime),
        perms_(entry.perms),
        root_(std::move(root)),
        rel_(std::move(rel)),
        done_(std::move(done)) {}

  void run() override {
    if (given_up_->load()) return;
    // Only a start of the write-out: the flush below waits for its end.
    ::sync_file_range(file_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    Finished f;
    Result<std::string> hash = behind_->finish();
    behind_.reset();
    if (!hash) {
      f.status = std::move(hash).error();
      f.read_back_failed = true;
    } else {
      f.hash = std::move(*hash);
      f.proved = listed_hash_ && *listed_hash_ == f.hash;
      if (f.proved) f.status = times_and_permissions(f.hash);
      if (given_up_->load()) return;
      if (f.proved && f.status) f.status = flush_to_disk(file_.get());
    }
    file_ = UniqueFd();
    done_.send(std::move(f));
  }

 private:
  // The file is marked as this download first, while it is still writable.
  Status times_and_permissions(const std::string& hash) {
    const int fd = file_.get();
    mark_download(fd, rel_, hash);
    const std::int64_t t = mtime_ < 0 ? 0 : mtime_;
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(t / 1000);
    times[1].tv_nsec = static_cast<long>((t % 1000) * 1000000);
    if (::futimens(fd, times) != 0) return os_error_from_errno();
    set_read_only_at(root_, rel_, false);
    if (perms_ && (*perms_ & 2) == 0) {
      struct stat st;
      if (::fstat(fd, &st) != 0) return os_error_from_errno();
      if (::fchmod(fd, (st.st_mode & 07777) & ~mode_t(0222)) != 0) return os_error_from_errno();
    }
    return {};
  }

  std::shared_ptr<HashBehind> behind_;
  const std::shared_ptr<const std::atomic<bool>> given_up_;
  UniqueFd file_;
  const std::optional<std::string> listed_hash_;
  const std::int64_t mtime_;
  const std::optional<std::int64_t> perms_;
  const std::filesystem::path root_;
  const std::string rel_;
  OneshotSender<Finished> done_;
};

}  // namespace

// One download into the synced folder: what its steps share. The steps are in
// the order fetch_download and FetchedDownload::install take them.
class Download {
 public:
  Download(Engine& engine, PassStats& stats, std::string_view rel, const Entry& entry,
           const std::optional<LocalFile>& scan, boost::asio::thread_pool& pool, SpareFiles& spares,
           const Probe& probe)
      : engine_(engine),
        stats_(stats),
        rel_(rel),
        entry_(entry),
        scan_(scan),
        pool_(pool),
        spares_(spares),
        probe_(probe),
        root_(engine.local_root),
        leaf_(leaf_of(rel_)),
        part_name_(partial_name(leaf_)),
        displaced_name_(displaced_name(leaf_)) {}
  ~Download() { give_up(); }
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  const std::string& rel() const { return rel_; }
  const Entry& entry() const { return entry_; }
  std::uint64_t size() const { return received_; }
  void probe(std::string_view step) const {
    if (probe_) probe_(step);
  }

  // Folders on the way (through no link) and the partial file, truncated.
  boost::asio::awaitable<Status> create_partial() {
    if (file_.valid()) co_return Status{};  // created while the request waited
    auto create = [this]() -> Status { return open_partial(true); };
    co_return co_await run_blocking_result(pool_, std::ref(create));
  }

  // The partial file while the request waits for its answer, but only where
  // the target's folder is there already: a request that fails makes no
  // folder. Where this does not succeed, create_partial does it all (and
  // reports the error) once the answer came.
  boost::asio::awaitable<void> create_partial_early() {
    auto create = [this] { return open_partial(false); };
    co_await run_blocking_result(pool_, std::move(create));
  }

  // The body, written to the partial file piece by piece as it arrives, on
  // the transfer's own thread (the pieces are never copied nor handed between
  // threads), and hashed from the file on the pool a step behind. False when it
  // runs past the listed size: not the listed version, and the rest is not
  // read.
  boost::asio::awaitable<Result<bool>> stream(HttpResponse& reply) {
    const std::uint64_t listed = entry_.size > 0 ? static_cast<std::uint64_t>(entry_.size) : 0;
    const int reader = ::fcntl(file_.get(), F_DUPFD_CLOEXEC, 0);
    if (reader < 0) co_return os_error_from_errno();
    behind_ = std::make_shared<HashBehind>(pool_, UniqueFd(reader));
    auto take = [this, listed, behind = behind_.get()](std::span<const char> piece) -> Result<bool> {
      received_ += piece.size();
      if (received_ > listed) return false;
      if (Status s = write_all(file_.get(), piece); !s) {
        write_failure_ = s.error();
        return std::move(s).error();
      }
      behind->written(piece.size());
      return true;
    };
    Result<bool> whole = co_await reply.stream_to(std::move(take));
    // A write that failed is the step that failed, not the transfer that
    // carried the bytes.
    if (!whole) co_return write_failure_ ? *std::move(write_failure_) : std::move(whole).error();
    co_return *whole && received_ <= listed;
  }

  // The rest handed to the flusher (FinishJob), which takes the partial file
  // with it: its outcome is waited for by wait_finished().
  void start_finishing(DiskFlusher& flusher) {
    auto [done, finished] = make_oneshot<Finished>();
    finished_ = std::move(finished);
    flusher.flush(std::make_unique<FinishJob>(std::move(behind_), std::move(file_), entry_, root_, rel_, given_up_,
                                              std::move(done)));
  }
  bool flushed() const { return finished_.ready_now(); }

  // The target is as the pass's scan saw it: nothing there when it saw
  // nothing, else the size and modification time it saw. A change time that
  // moved since the download began, as an edit that puts the time back leaves
  // it, is not a change here: the install displaces that version, and it is
  // then kept unless its content is a version the server holds.
  bool target_as_scanned() {
    struct stat st;
    const int rc = ::fstatat(dir_.get(), leaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    if (!scan_) return rc != 0 && errno == ENOENT;
    if (rc != 0 || !matches_scan(st, *scan_)) return false;
    touched_ = !seen_ctime_ || !same_time(*seen_ctime_, st.st_ctim);
    if (touched_) {
      if (auto it = engine_.state.files.find(rel_); it != engine_.state.files.end()) base_before_ = it->second.hash.str();
    }
    return true;
  }
  // The finishing waited for: false when the content did not prove out, the
  // error of a step that failed (a failed read-back is a transfer failure).
  boost::asio::awaitable<Result<bool>> wait_finished() {
    std::optional<Finished> f = co_await finished_.recv();
    if (!f) co_return Error("background task failed", Error("the flush of the file did not run"));
    if (!f->status) {
      if (f->read_back_failed) co_return transfer_failure(std::move(f->status).error());
      co_return std::move(f->status).error();
    }
    if (!f->proved) co_return false;
    hash_ = std::move(f->hash);
    co_return true;
  }

  // done: the target is the download; displaced: so is it, and the local
  // version waits under the displaced name; target_changed: nothing moved, the
  // target is not as the scan saw it; target_taken: the local version moved
  // to the displaced name, but an entry made at the target meanwhile kept it.
  enum class Installed { done, target_changed, displaced, target_taken };

  // The partial file takes the target's name, and its folder is held for the
  // flush before the state records it.
  boost::asio::awaitable<Result<Installed>> install(InstalledFolders& folders) {
    Result<Installed> r = co_await put_in_place();
    if (r && (*r == Installed::done || *r == Installed::displaced)) folders.add(parent_of(rel_), dir_.get());
    co_return r;
  }

  // The local version displaced by the install: dropped while it is still the
  // version the scan saw (the synced one), kept as a conflict copy otherwise.
  // A version whose change time moved since the download began is judged by
  // its content instead: dropped only when it is the base or the downloaded
  // version. On an error it stays under the displaced name for the next pass.
  boost::asio::awaitable<Status> settle_displaced_version() {
    if (Status s = before_step(probe_, "download:displaced"); !s) co_return s;
    if (touched_) {
      std::string displaced_rel(parent_of(rel_));
      if (!displaced_rel.empty()) displaced_rel += '/';
      displaced_rel += displaced_name_;
      co_return co_await settle_displaced(engine_, stats_, rel_, displaced_rel, base_before_, entry_.hash, pool_);
    }
    struct stat old;
    if (::fstatat(dir_.get(), displaced_name_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && matches_scan(old, *scan_)) {
      ::unlinkat(dir_.get(), displaced_name_.c_str(), 0);
      co_return Status{};
    }
    co_return keep_as_conflict_copy(engine_, stats_, dir_.get(), displaced_name_, rel_);
  }

  // The new base, the counters, the log line and the recent event.
  Status record_installed() {
    struct stat st;
    if (::fstatat(dir_.get(), leaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error_from_errno();
    log::info(kEngineTarget, "↓ {}", rel_);
    engine_.state.files[rel_] =
        Base{hash_, static_cast<std::uint64_t>(st.st_size), unix_time_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
    stats_.down += 1;
    stats_.bytes_down += received_;
    push_recent_at(engine_.status, engine_.now_secs(), "down", rel_);
    return {};
  }

  // F1: the partial file goes (one left by an earlier attempt too); the error
  // is returned unchanged, but for a full disk, which it says as such.
  Error transfer_failure(Error e) {
    file_ = UniqueFd();
    if (auto r = open_root(root_)) {
      if (auto dir = open_dir_at(r->get(), parent_of(rel_), false)) ::unlinkat(dir->get(), part_name_.c_str(), 0);
    }
    return said_of_the_disk(std::move(e));
  }

  // F2: the partial file goes, `again` is set, nothing else changes.
  DownloadOutcome thrown_away(DownloadOutcome why) {
    give_up();
    file_ = UniqueFd();
    ::unlinkat(dir_.get(), part_name_.c_str(), 0);
    stats_.again = true;
    return why;
  }

 private:
  // Its finishing, if it has not run yet, is not needed any more.
  void give_up() { given_up_->store(true); }

  // The partial file becomes the target in one rename. With nothing at the
  // target when the scan ran, it never replaces what appeared since. Over a
  // scanned file, the two are exchanged, so that an edit made to the file
  // since the proof is not lost: the partial file is first renamed to the
  // displaced name, which no download ever truncates or removes, and the
  // exchange puts the local version there. At every moment the local version
  // is at the target or under the displaced name.
  boost::asio::awaitable<Result<Installed>> put_in_place() {
    const int dir = dir_.get();
    if (!scan_) {
      if (Status s = before_step(probe_, "download:rename"); !s) co_return std::move(s).error();
      // One rename inside one folder, made here as the checks around it are:
      // a hop to the pool would cost more than the step, for every file.
      if (renameat_noreplace(dir, part_name_.c_str(), dir, leaf_.c_str()) != 0) {
        if (errno == EEXIST) co_return Installed::target_changed;
        co_return os_error_from_errno();
      }
      co_return Installed::done;
    }

    if (Status s = before_step(probe_, "download:rename"); !s) co_return std::move(s).error();
    auto park = [&]() -> Status {
      if (renameat_noreplace(dir, part_name_.c_str(), dir, displaced_name_.c_str()) != 0) return os_error_from_errno();
      return {};
    };
    // EEXIST: a displaced version of an earlier install still waits there.
    if (Status parked = co_await run_blocking_result(pool_, std::ref(park)); !parked) co_return std::move(parked).error();

    if (Status s = before_step(probe_, "download:exchange"); !s) {
      unpark();
      co_return std::move(s).error();
    }
    enum class Swap { exchanged, target_gone, no_exchange };
    auto exchange = [&]() -> Result<Swap> {
      if (renameat_exchange(dir, displaced_name_.c_str(), dir, leaf_.c_str()) == 0) return Swap::exchanged;
      if (errno == ENOENT) return Swap::target_gone;
      if (rename_flag_unsupported(errno)) return Swap::no_exchange;
      return os_error_from_errno();
    };
    Result<Swap> swapped = co_await run_blocking_result(pool_, std::ref(exchange));
    if (!swapped || *swapped != Swap::exchanged) unpark();
    if (!swapped) co_return std::move(swapped).error();
    if (*swapped == Swap::target_gone) co_return Installed::target_changed;
    if (*swapped == Swap::no_exchange) co_return co_await put_in_place_without_exchange();
    co_return Installed::displaced;
  }

  // Where the file system has no exchange, the same in two renames, neither
  // of which replaces anything: the download is back under its partial name,
  // the local version moves to the displaced name, then the download takes
  // the target's. The local version is under one of the two names at every
  // moment; an entry made at the target between the two keeps it.
  boost::asio::awaitable<Result<Installed>> put_in_place_without_exchange() {
    const int dir = dir_.get();
    enum class Aside { moved, target_gone };
    auto move_aside = [&]() -> Result<Aside> {
      if (renameat_noreplace(dir, leaf_.c_str(), dir, displaced_name_.c_str()) == 0) return Aside::moved;
      if (errno == ENOENT) return Aside::target_gone;
      return os_error_from_errno();
    };
    Result<Aside> aside = co_await run_blocking_result(pool_, std::ref(move_aside));
    if (!aside) co_return std::move(aside).error();
    if (*aside == Aside::target_gone) co_return Installed::target_changed;

    Status in = before_step(probe_, "download:install");
    if (in && renameat_noreplace(dir, part_name_.c_str(), dir, leaf_.c_str()) == 0) co_return Installed::displaced;
    if (in) {
      if (errno == EEXIST) co_return Installed::target_taken;
      in = os_error_from_errno();
    }
    // The local version back at the target; where that fails too, the next
    // pass finds it under the displaced name.
    renameat_noreplace(dir, displaced_name_.c_str(), dir, leaf_.c_str());
    co_return std::move(in).error();
  }

  // The download back under its partial name after a failed exchange (where
  // it stays for the next attempt or F2); where even that fails, the pass
  // finds it under the displaced name and drops it as the listed version.
  void unpark() { fs_calls().renameat2(dir_.get(), displaced_name_.c_str(), dir_.get(), part_name_.c_str(), 0); }

  // On the pool: the target's folder (made on the way only when `make_folders`)
  // and the partial file in it, truncated.
  Status open_partial(bool make_folders) {
    auto r = open_root(root_);
    if (!r) return std::move(r).error();
    auto dir = open_dir_at(r->get(), parent_of(rel_), make_folders);
    if (!dir) return std::move(dir).error();
    // Read as well: its hash is taken from it. A spare made ahead is named
    // where it can be; else the file is made here (over a partial file left
    // by an earlier attempt, never through a link).
    UniqueFd file = spares_.take(dir->get(), part_name_);
    if (!file.valid()) {
      const int fd = ::openat(dir->get(), part_name_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd < 0) return os_error_from_errno();
      file = UniqueFd(fd);
    }
    // The target's change time when the download begins: an edit during the
    // download that keeps the size and the modification time still moves it.
    if (scan_) {
      struct stat st;
      if (::fstatat(dir->get(), leaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && matches_scan(st, *scan_))
        seen_ctime_ = st.st_ctim;
    }
    dir_ = std::move(*dir);
    file_ = std::move(file);
    return {};
  }

  Engine& engine_;
  PassStats& stats_;
  const std::string rel_;
  const Entry entry_;
  const std::optional<LocalFile> scan_;
  boost::asio::thread_pool& pool_;
  SpareFiles& spares_;
  const Probe probe_;
  const std::filesystem::path root_;
  const std::string leaf_;
  const std::string part_name_;
  const std::string displaced_name_;

  UniqueFd dir_;   // the target's folder
  UniqueFd file_;  // the partial file, open for writing until its finishing starts
  std::shared_ptr<HashBehind> behind_;
  OneshotReceiver<Finished> finished_;
  const std::shared_ptr<std::atomic<bool>> given_up_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<Error> write_failure_;  // the write to the partial file that failed
  std::uint64_t received_ = 0;
  std::string hash_;
  std::optional<struct timespec> seen_ctime_;  // the target's, when the download began
  bool touched_ = false;                       // its change time moved since
  std::optional<std::string> base_before_;     // the base version of a touched target, before the install
};

struct DiskFlusher::Queue {
  std::mutex m;
  std::deque<std::unique_ptr<Job>> waiting;
  int running = 0;  // jobs of the pool taking the waiting files
};

namespace {
constexpr int kFlushJobs = 3;
}  // namespace

DiskFlusher::DiskFlusher(boost::asio::thread_pool& pool) : pool_(&pool), queue_(std::make_shared<Queue>()) {}

void DiskFlusher::flush(std::unique_ptr<Job> job) {
  {
    std::lock_guard lock(queue_->m);
    queue_->waiting.push_back(std::move(job));
    if (queue_->running >= kFlushJobs) return;
    queue_->running += 1;
  }
  // Until none waits: the waiting files, one by one, oldest first.
  auto drain = [queue = queue_] {
    for (;;) {
      std::unique_ptr<Job> next;
      {
        std::lock_guard lock(queue->m);
        if (queue->waiting.empty()) {
          queue->running -= 1;
          return;
        }
        next = std::move(queue->waiting.front());
        queue->waiting.pop_front();
      }
      next->run();
    }
  };
  boost::asio::post(*pool_, std::move(drain));
}

InstalledFolders::~InstalledFolders() { (void)flush(); }

void InstalledFolders::add(std::string_view folder, int dir) {
  if (folders_.find(folder) != folders_.end()) return;
  const int held = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (held < 0) {
    failed_ = errno;
    return;
  }
  folders_.emplace(std::string(folder), UniqueFd(held));
}

Status InstalledFolders::flush() {
  if (failed_ != 0) return os_error_from_errno(std::exchange(failed_, 0));
  FsCalls& calls = fs_calls();
  for (auto it = folders_.begin(); it != folders_.end(); it = folders_.erase(it)) {
    if (calls.fsync(it->second.get()) != 0) return os_error_from_errno();
  }
  return {};
}

FetchedDownload::FetchedDownload(std::unique_ptr<Download> d) : d_(std::move(d)) {}
FetchedDownload::FetchedDownload(FetchedDownload&&) noexcept = default;
FetchedDownload& FetchedDownload::operator=(FetchedDownload&&) noexcept = default;
FetchedDownload::~FetchedDownload() = default;

const std::string& FetchedDownload::rel() const { return d_->rel(); }
const Entry& FetchedDownload::entry() const { return d_->entry(); }
std::uint64_t FetchedDownload::size() const { return d_->size(); }
bool FetchedDownload::flushed() const { return d_->flushed(); }
void FetchedDownload::drop() { d_->thrown_away(DownloadOutcome::local_changed); }

boost::asio::awaitable<Result<std::optional<FetchedDownload>>> fetch_download(Engine& engine, PassStats& stats,
                                                                              std::string_view rel,
                                                                              const Entry& entry,
                                                                              const std::optional<LocalFile>& scan,
                                                                              boost::asio::thread_pool& pool,
                                                                              DiskFlusher& flusher,
                                                                              SpareFiles& spares,
                                                                              const Probe& probe) {
  if (!is_safe_relative(rel)) co_return Error("chemin refusé : " + std::string(rel));
  auto d = std::make_unique<Download>(engine, stats, rel, entry, scan, pool, spares, probe);

  // 1. Request, the partial file made meanwhile where its folder is there.
  d->probe("download");
  using namespace boost::asio::experimental::awaitable_operators;
  auto reply = co_await (download_file(*engine.api, entry.path) && d->create_partial_early());
  if (!reply) co_return d->transfer_failure(std::move(reply).error());

  // 2. Partial file, unless made already.
  if (Status s = co_await d->create_partial(); !s) co_return d->transfer_failure(std::move(s).error());

  // 3. Streaming, writing and hashing.
  Result<bool> streamed = co_await d->stream(*reply);
  reply = Error("");  // the connection is released now
  if (!streamed) co_return d->transfer_failure(std::move(streamed).error());
  if (!*streamed) {
    d->thrown_away(DownloadOutcome::content_mismatch);
    co_return std::optional<FetchedDownload>();
  }
  d->probe("download:written");

  // 4. The rest of the hash, its proof, the times and permissions, then the
  // flush to the disk, under way while the pass goes on.
  d->start_finishing(flusher);
  co_return std::optional<FetchedDownload>(FetchedDownload(std::move(d)));
}

boost::asio::awaitable<Result<DownloadOutcome>> FetchedDownload::install(InstalledFolders& folders) {
  Result<DownloadOutcome> r = co_await install_steps(folders);
  if (!r) co_return said_of_the_disk(std::move(r).error());
  co_return r;
}

boost::asio::awaitable<Result<DownloadOutcome>> FetchedDownload::install_steps(InstalledFolders& folders) {
  Download& d = *d_;
  // 5. Check: the content is the listed version, its bytes on the disk before
  // the file takes its name.
  Result<bool> proved = co_await d.wait_finished();
  if (!proved) co_return std::move(proved).error();
  if (!*proved) co_return d.thrown_away(DownloadOutcome::content_mismatch);

  // 6. Check: the target is as scanned.
  if (!d.target_as_scanned()) co_return d.thrown_away(DownloadOutcome::local_changed);

  // 7. Install, then the new base, the counters and the log line.
  auto installed = co_await d.install(folders);
  if (!installed) co_return std::move(installed).error();
  if (*installed == Download::Installed::target_changed) co_return d.thrown_away(DownloadOutcome::local_changed);
  if (*installed == Download::Installed::target_taken) {
    d.thrown_away(DownloadOutcome::local_changed);
    if (Status s = co_await d.settle_displaced_version(); !s) co_return std::move(s).error();
    co_return DownloadOutcome::local_changed;
  }

  if (Status s = d.record_installed(); !s) co_return std::move(s).error();

  // 8. Conflict copy of a local edit the install displaced.
  if (*installed == Download::Installed::displaced) {
    if (Status s = co_await d.settle_displaced_version(); !s) co_return std::move(s).error();
  }
  co_return DownloadOutcome::installed;
}

boost::asio::awaitable<Status> settle_displaced(Engine& engine, PassStats& stats, std::string_view rel,
                                                std::string_view displaced_rel,
                                                const std::optional<std::string>& base_hash,
                                                const std::optional<std::string>& listed_hash,
                                                boost::asio::thread_pool& pool, const Probe& probe) {
  const std::filesystem::path root = engine.local_root;
  const std::string displaced(displaced_rel);
  auto hash = [&]() { return hash_at(root, displaced); };
  Result<std::string> h = co_await run_blocking_result(pool, std::ref(hash));
  if (!h) co_return std::move(h).error();
  auto r = open_root(root);
  if (!r) co_return std::move(r).error();
  auto dir = open_dir_at(r->get(), parent_of(rel), false);
  if (!dir) co_return std::move(dir).error();
  const std::string name(leaf_of(displaced));
  if (Status s = before_step(probe, "displaced:settle"); !s) co_return s;
  // Its content is still on the server (as the base or the listed version):
  // nothing is lost by dropping it.
  if ((base_hash && *base_hash == *h) || (listed_hash && *listed_hash == *h)) {
    if (::unlinkat(dir->get(), name.c_str(), 0) != 0 && errno != ENOENT) co_return os_error_from_errno();
    co_return Status{};
  }
  co_return keep_as_conflict_copy(engine, stats, dir->get(), name, rel);
}

}  // namespace ostrel
