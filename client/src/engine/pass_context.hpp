// The working sets of one sync pass, shared by its phases (files, conflicts and
// local deletions, folders). Built by sync_pass, dropped at its end; nothing of
// it survives the pass except through the engine and the pass memory.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/endpoints.hpp"
#include "api/entry.hpp"
#include "engine/decisions.hpp"
#include "engine/download.hpp"
#include "engine/durable_absences.hpp"
#include "engine/issues.hpp"
#include "engine/listed_file.hpp"
#include "engine/pass_workers.hpp"
#include "engine/recorded_reads.hpp"
#include "engine/save_flushes.hpp"
#include "engine/safe_fs.hpp"
#include "engine/scan.hpp"
#include "engine/sync_pass.hpp"
#include "engine/engine_log.hpp"
#include "runtime/clock.hpp"
#include "support/error.hpp"

namespace ostrel {

struct Engine;

// A local file read for its content hash, still open: an upload of it sends
// these very bytes, or bytes the server refuses against the hash.
struct HashedFile {
  std::string hash;
  std::shared_ptr<UniqueFd> fd;
  UniqueFd dir;   // the folder it was opened in
  dev_t dev = 0;  // the identity of the file read, to tell whether its name there still names it
  ino_t ino = 0;
};

struct PassContext {
  PassContext(Engine& e, boost::asio::thread_pool& p, PassMemory& m);

  Engine& engine;
  boost::asio::thread_pool& pool;
  PassMemory& memory;
  PassStats stats;

  LocalScan scan;                              // local_files and the parts that could not be read
  std::string remote_prefix;                   // the server path of the synced folder with its '/', or ""
  ListedFiles remote_files;                    // server files under the synced folder
  std::set<std::string> remote_dirs;           // server folders under the synced folder
  std::set<std::string> excluded_remote;       // listed paths under the folder that the rules exclude
  std::vector<ShareRoot> shares;
  std::vector<std::string> left_shares;
  std::vector<std::string> read_only_shares;
  std::set<std::string> deleted_remote;        // paths this pass deleted on the server
  // Files the scan missed whose install the disk had lost, finished since.
  std::map<std::string, LocalFile, std::less<>> recovered;
  // The originals of the conflict pairs that stand in this pass: missing
  // here, each is taken again from the server, never deleted there.
  std::set<std::string, std::less<>> conflict_originals;
  bool hold = false;
  // No step of the file phase touched the local folder (every file was the
  // same on both sides): the scan's folders still stand for it.
  bool files_untouched_locally = true;
  bool retry_given_up = false;                 // a full pass: transfers given up are tried again
  CheckpointCounter checkpoints;

  // Content hashes of later paths of the file phase, taken on the pool while
  // the current path is worked on (its upload on the wire, say): at most the
  // current path's and the next one's, in the order of the list. Each keeps
  // the file it read open, for an upload to send from.
  struct HashAhead {
    std::string rel;
    std::size_t index = 0;  // its place in the file phase's list
    std::future<Result<HashedFile>> hash;
  };
  std::deque<HashAhead> ahead;

  // The last upload, handed to the transfer engine and not settled yet: the
  // state records it once its reply has come.
  struct UploadInFlight {
    std::string rel;
    LocalFile local;
    std::string hash;
    std::string key;  // for the memory of uploads the server keeps refusing
    Upload upload;    // to send it again when it was held back
    StartedRequest started;
  };
  std::optional<UploadInFlight> upload_in_flight;

  // Downloads fetched and proved whose bytes are on their way to the disk, in
  // the order they were fetched: each is installed in that order once its
  // bytes are there (install_fetched), all of them before the folder phase.
  std::deque<FetchedDownload> fetched;
  DiskFlusher flusher;
  // What the next save flushes first, on a thread of its own (engine/save_flushes.hpp;
  // handed to such a thread when a stop gave that flush up, and the pass then ends):
  std::shared_ptr<SaveFlushes> flushes;
  // the folders installed into since the last save,
  InstalledFolders& installed_folders;
  // the file systems of the local content recorded since the last save.
  RecordedReads& recorded_reads;
  // That flush, started and not yet waited to its end (a stop cut the wait short).
  std::optional<OneshotReceiver<Status>> flush_in_flight;
  // A stop gave up the save's flush: nothing of this pass is saved.
  bool save_given_up = false;
  // The local absences seen, on the disk before a deletion acts on them; the
  // scan's look is the one file deletions stand for.
  DurableAbsences absences;
  int scan_look = 0;
  // The next download's file, made ahead.
  SpareFiles spares;

  void probe(std::string_view step) const {
    if (memory.probe) memory.probe(step);
  }
  std::uint64_t operations() const {
    return stats.up + stats.down + stats.del_remote + stats.del_local + stats.conflicts;
  }
  // Whether rel is at or under a part of the local folder the scan could not read.
  bool unreadable_locally(std::string_view rel) const;
  // Whether the file step of rel reads the local file for its hash: it is on
  // this computer and differs in size or time from its base version.
  bool needs_local_hash(const std::string& rel, const std::optional<LocalFile>& local) const;
  // The full entry of a listed file at rel, as the server gave it, given the
  // state's base version at rel when the listing was read.
  Entry remote_entry(const std::string& rel, const ListedFile& file, const std::optional<Base>& base) const {
    return remote_files.entry(file, remote_prefix + rel, base ? &base->hash : nullptr);
  }
};

// The local time of the engine's wall clock in a strftime format.
std::string local_time_text(const Engine& engine, const char* format);

// Per-item failure: a refused session saves the state (unless save is false)
// and comes back as the error that ends the pass; in the file phase a 409
// changed_on_server sets `again` and is dropped; anything else is recorded
// against path with `message` (the error's full text when empty).
std::optional<Error> item_failure(PassContext& ctx, std::string_view path, const Error& e, bool file_phase,
                                  bool save = true, std::optional<std::string> message = std::nullopt);

// save_state of the engine, with the probe before it, once what it records is
// on the disk: the file systems of the local content recorded since the last
// save synced, the folders that received installs since then flushed. Blocking;
// save_engine_state_off_thread does the sync and the flushes on a thread of
// their own first (flush_on_own_thread), waiting for them to their end, or,
// once the engine is asked to stop, for at most kStopFlushLimit: a flush
// still under way then is left to its thread, and the state is not saved
// (save_given_up, the pass's stats `stopped`), as after a crash.
Status save_engine_state(PassContext& ctx);
boost::asio::awaitable<Status> save_engine_state_off_thread(PassContext& ctx);

// Before a deletion on the server standing for an absence that the look
// `look` at the local folder saw: every file system under the synced folder
// synced, off the pass's thread, unless a sync begun after that look did so
// already. The error ends the pass (nothing is sent).
boost::asio::awaitable<Status> absences_durable(PassContext& ctx, int look);

// How long a stop lets the save of its pass wait for the disk.
inline constexpr std::chrono::seconds kStopFlushLimit{2};

// Conflict copy and server version for rel (both sides present). The error
// returned ends the pass.
boost::asio::awaitable<std::optional<Error>> make_conflict(PassContext& ctx, const std::string& rel,
                                                           const LocalFile& local, const Entry& remote);

// The local file at rel into the trash. The error returned ends the pass.
boost::asio::awaitable<std::optional<Error>> delete_local(PassContext& ctx, const std::string& rel);

// A download by the file phase, with the memory of content that never proves
// out. The error returned ends the pass.
boost::asio::awaitable<std::optional<Error>> pass_download(PassContext& ctx, const std::string& rel,
                                                           const Entry& remote,
                                                           const std::optional<LocalFile>& local);

// What identifies the listed version of a download for the memory of content
// that never proves out.
std::string download_key(const Entry& e);

// How long install_fetched waits: for none of the flushes (only what is on the
// disk already is installed), until the queue is within its bounds again, or
// until every fetched download is installed.
enum class InstallWait { none, within_bounds, all };

// The fetched downloads at the front of the queue installed in turn (see
// InstallWait), each with the memory of content that never proves out. The
// error returned ends the pass.
boost::asio::awaitable<std::optional<Error>> install_fetched(PassContext& ctx, InstallWait wait);

// The fetched downloads not installed, their partial files removed (a pass
// that stops).
void drop_fetched(PassContext& ctx);

// The folder phase. The error returned ends the pass.
boost::asio::awaitable<std::optional<Error>> sync_folders(PassContext& ctx);

}  // namespace ostrel
