// Bringing one server file into the synced folder.
//
// fetch_download fetches the content into its partial file beside the target
// (partial_names.hpp; folders on the way created one at a time, never through a
// link), written on the transfer's thread as it arrives and hashed from the
// file on the blocking pool a step behind the writes. Once the body is in, the
// rest is finished on the pool while the pass goes on to its next transfer: the
// hash proved against the listed one, the server's time and write permission
// given, the bytes flushed to the disk. The FetchedDownload it gives is
// installed later, so that the finishing of several downloads runs beside the
// transfers that follow: install() waits until the bytes are on the disk,
// proves the target against the pass's scan and puts the file in place with
// one rename. No file ever takes its real name before all its bytes are on the
// disk, so a crash leaves no short or empty file there. A body larger than the
// listed size is cut off and counts as content that did not prove out.
//
// Endings: installed (base recorded, `down` counted, "↓ {}" logged, a recent
// `down` event, the folder held for its flush before the next save); thrown away (content or local file did not match: partial
// removed, `again` set, nothing else); an error (transfer failure: partial
// removed; finishing failure: partial left for the next attempt). A step that
// failed on a full disk says so, in place of the system's text. A fetched
// download that is never installed leaves its partial file, as a crash does,
// unless it is dropped.
//
// Never lost: over a scanned local file the install exchanges the two (where
// the file system has no exchange, it moves the local version aside, then the
// download in, neither rename replacing anything), so an edit made since the
// proof is displaced, not overwritten. The displaced
// version waits under its displaced name, which no download truncates or
// removes, until it is dropped (still the scanned version) or kept as a
// conflict copy; after a crash, a kill or a failed rename at any step, the
// next pass finds it through the scan and settles it (settle_displaced).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/issues.hpp"
#include "engine/partial_names.hpp"
#include "engine/safe_fs.hpp"
#include "engine/scan.hpp"
#include "engine/spare_files.hpp"
#include "runtime/channel.hpp"
#include "support/error.hpp"

namespace ostrel {

struct Engine;
struct Entry;

enum class DownloadOutcome { installed, content_mismatch, local_changed };

class Download;

// Runs the last work of downloads on the blocking pool in the order it is
// given (reading a file back for the rest of its hash, its times, the flush of
// its bytes to the disk), in at most three pool jobs however many files wait:
// flushes side by side keep the disk busy, most of all when other writers hold
// it, and a thread of the pool stays free for the hashing of the transfers. The jobs keep what they need alive: the flusher may
// go while files are still being flushed.
class DiskFlusher {
 public:
  // One file's work, with all it needs: run once on the pool, or destroyed
  // unrun when the pool stopped first.
  struct Job {
    virtual ~Job() = default;
    virtual void run() = 0;
  };

  explicit DiskFlusher(boost::asio::thread_pool& pool);

  void flush(std::unique_ptr<Job> job);

 private:
  struct Queue;
  boost::asio::thread_pool* pool_;
  std::shared_ptr<Queue> queue_;
};

// The folders that received installs since the state was last saved. A state
// that records an installed file is written only once the folder entry that
// names it is on the disk: flush() runs before each save and flushes each
// folder once, however many files it received. What is still held when it
// goes is flushed then (a pass that ended before its save), so that no later
// save records a name the disk may lose.
class InstalledFolders {
 public:
  InstalledFolders() = default;
  InstalledFolders(const InstalledFolders&) = delete;
  InstalledFolders& operator=(const InstalledFolders&) = delete;
  ~InstalledFolders();

  // The folder open as `dir`, at `folder` below the synced root, received an install.
  void add(std::string_view folder, int dir);
  // Every folder held flushed, then let go; on a failure, the error (the
  // folders not flushed are still held).
  Status flush();
  // Whether flush() has anything to do.
  bool holds_any() const { return !folders_.empty() || failed_ != 0; }

 private:
  std::map<std::string, UniqueFd, std::less<>> folders_;
  int failed_ = 0;  // the errno of a folder that could not be held
};

// A download whose body is in, its proof and its bytes' way to the disk under
// way on the pool. Moved, never copied; one of a pass's, installed on the
// pass's own executor.
class FetchedDownload {
 public:
  explicit FetchedDownload(std::unique_ptr<Download> d);
  FetchedDownload(FetchedDownload&&) noexcept;
  FetchedDownload& operator=(FetchedDownload&&) noexcept;
  ~FetchedDownload();

  const std::string& rel() const;
  // The listed entry it fetched.
  const Entry& entry() const;
  std::uint64_t size() const;
  // Whether its finishing is done (its bytes on the disk, or it failed):
  // install() would not wait.
  bool flushed() const;
  // Waits until its bytes are on the disk, then the install and its endings:
  // installed (its folder added to `folders`), content_mismatch (the bytes
  // are not the listed version: thrown away), local_changed (the target is no
  // longer as the scan saw it), or an error. Once only.
  boost::asio::awaitable<Result<DownloadOutcome>> install(InstalledFolders& folders);
  // Not installed after all (a pass that stops): the partial file goes, and
  // so does its finishing when it has not run yet.
  void drop();

 private:
  boost::asio::awaitable<Result<DownloadOutcome>> install_steps(InstalledFolders& folders);

  std::unique_ptr<Download> d_;
};

// scan: the pass's record of rel, or none when the scan had no file there (or
// the caller has just moved it away). probe: called before each side effect; at
// the steps of the install ("download:rename", "download:exchange",
// "download:install" where the file system has no exchange,
// "download:displaced") a test probe may throw std::system_error to make that
// step fail with that error. None when the body ran past the listed size (thrown
// away: content_mismatch); a body of the listed size that does not prove out is
// found by the install.
boost::asio::awaitable<Result<std::optional<FetchedDownload>>> fetch_download(
    Engine& engine, PassStats& stats, std::string_view rel, const Entry& entry, const std::optional<LocalFile>& scan,
    boost::asio::thread_pool& pool, DiskFlusher& flusher, SpareFiles& spares,
    const std::function<void(std::string_view)>& probe = {});

// A local version found under displaced_rel, the displaced name of rel, left by
// an install that did not finish: dropped when its content is rel's base
// version or its listed server version (both are on the server), kept as a
// conflict copy of rel otherwise. On an error it stays where it is.
boost::asio::awaitable<Status> settle_displaced(Engine& engine, PassStats& stats, std::string_view rel,
                                                std::string_view displaced_rel,
                                                const std::optional<std::string>& base_hash,
                                                const std::optional<std::string>& listed_hash,
                                                boost::asio::thread_pool& pool,
                                                const std::function<void(std::string_view)>& probe = {});

}  // namespace ostrel
