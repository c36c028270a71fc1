#include "engine/sync_pass.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <cerrno>
#include <system_error>
#include <utility>

#include "api/endpoints.hpp"
#include "engine/download.hpp"
#include "engine/download_mark.hpp"
#include "engine/engine.hpp"
#include "support/os_error.hpp"
#include "engine/pass_context.hpp"
#include "engine/pass_workers.hpp"
#include "engine/path_text.hpp"
#include "engine/safe_fs.hpp"
#include "engine/stop_point.hpp"
#include "engine/type_clash.hpp"
#include "engine/walk.hpp"
#include "hash/blake3.hpp"
#include "support/log.hpp"
#include "support/memory.hpp"
#include "text/server_path.hpp"
#include "runtime/run_blocking_result.hpp"
#include "runtime/runtime.hpp"
#include "text/unicode.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables inlined here
// (operator new and delete of the frame are a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel {

namespace {

constexpr std::string_view kReadOnlyRefusal = "dossier partagé en lecture seule : modification non envoyée";
constexpr std::string_view kHostilePath = "chemin refusé : le serveur a listé un chemin qui sortirait du dossier";
// A local file or folder that the server would list as leaving the folder.
std::string refused_name(std::string_view path) {
  std::string text = "« ";
  text += path;
  text += " » est un nom que le serveur refuse (il contient « \\ » ou dépasse 255 octets) : non envoyé, laissé sur "
          "cet ordinateur";
  return text;
}
constexpr std::string_view kDownloadGivenUp =
    "le contenu reçu ne correspond jamais à celui annoncé par le serveur : fichier laissé de côté jusqu'au "
    "prochain passage complet ou à sa prochaine modification";
constexpr std::string_view kUploadGivenUp =
    "le serveur refuse sans cesse l'envoi (modifié sur le serveur) : fichier laissé de côté jusqu'au "
    "prochain passage complet ou à sa prochaine modification";

// The mark of an upload kept from going out because the name of its file no
// longer names the file read for its hash (replaced or removed meanwhile).
struct NameMoved {};

// An upload body read from an open file, each read filling as much of the
// transfer's buffer as the file gives, with the check made as it goes out.
BodySource fd_body(std::shared_ptr<UniqueFd> fd, std::uint64_t length, std::function<Status()> check) {
  BodySource src;
  src.length = length;
  src.check = std::move(check);
  src.read = [fd](std::span<char> buf) -> Result<std::size_t> {
    for (;;) {
      const ssize_t n = ::read(fd->get(), buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return os_error_from_errno();
    }
  };
  src.rewind = [fd]() -> Status {
    if (::lseek(fd->get(), 0, SEEK_SET) < 0) return os_error_from_errno();
    return {};
  };
  return src;
}

struct OpenedUpload {
  std::shared_ptr<UniqueFd> fd;
  dev_t dev = 0;  // the file system it is on
  std::uint64_t size = 0;
  std::function<Status()> check;  // for its body: its name still names the file hashed
};

// The regular file at rel opened (never through a link) and hashed, as
// hash_at does, and kept open for its upload with the folder it is in.
Result<HashedFile> hash_keeping_open(const std::filesystem::path& root, const std::string& rel) {
  auto dir = open_parent_dir(root, rel);
  if (!dir) return std::move(dir).error();
  auto f = open_regular_read_in(dir->get(), leaf_of(rel));
  if (!f) return std::move(f).error();
  struct stat st;
  if (::fstat(f->get(), &st) != 0) return os_error_from_errno();
  auto hash = blake3_fd_hex(f->get());
  if (!hash) return std::move(hash).error();
  return HashedFile{std::move(*hash), std::make_shared<UniqueFd>(std::move(*f)), std::move(*dir), st.st_dev,
                    st.st_ino};
}

// Whether the name in the folder names that very file. One metadata call.
bool names_file(int dir, const char* name, dev_t dev, ino_t ino, struct stat& st) {
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_dev == dev && st.st_ino == ino;
}

// The file read for the hash, when its name in its folder still names it: its
// descriptor, its size now, and the same check for when its upload goes out,
// which may be a while later (the folder is kept open for it).
std::optional<OpenedUpload> still_named(const std::string& rel, HashedFile& read) {
  struct stat st;
  std::string name(leaf_of(rel));
  if (!names_file(read.dir.get(), name.c_str(), read.dev, read.ino, st)) return std::nullopt;
  auto dir = std::make_shared<UniqueFd>(std::move(read.dir));
  auto check = [dir, name = std::move(name), dev = read.dev, ino = read.ino]() -> Status {
    struct stat now;
    if (names_file(dir->get(), name.c_str(), dev, ino, now)) return {};
    return Error::with("le fichier a été remplacé ou supprimé", NameMoved{});
  };
  return OpenedUpload{read.fd, read.dev, static_cast<std::uint64_t>(st.st_size), std::move(check)};
}

// The file now at rel, read again for its hash: opened for its upload (with
// the check of its name, as still_named gives it) when it still holds the
// content decided on. None when it holds another, or cannot be read: what took
// the name since is a change of its own, for the decisions of the next pass.
boost::asio::awaitable<std::optional<OpenedUpload>> read_again(PassContext& ctx, const std::string& rel,
                                                               const std::string& hash) {
  auto job = [&root = ctx.engine.local_root, &rel] { return hash_keeping_open(root, rel); };
  auto read = co_await run_blocking_result(ctx.pool, job);
  if (!read || read->hash != hash) co_return std::nullopt;
  co_return still_named(rel, *read);
}

// An upload given up because its file changed between its hash and its
// going out: nothing is recorded against it, and the next pass, asked for
// soon, decides its path afresh.
void changed_before_sent(PassContext& ctx, const std::string& rel) {
  log::info(kEngineTarget, "{} a changé avant son envoi : repris au prochain passage", rel);
  ctx.stats.again = true;
}

bool is_changed_on_server(const Error& e) {
  const ApiError* api = find_api_error(e);
  return api && api->status == 409 && api->code == "changed_on_server";
}

// The end of an upload: the state records the file as sent, or the failure is
// this item's. The error returned ends the pass.
std::optional<Error> record_upload(PassContext& ctx, const PassContext::UploadInFlight& u,
                                   const Result<Entry>& sent) {
  Engine& engine = ctx.engine;
  if (!sent) {
    if (sent.error().find<NameMoved>()) {
      changed_before_sent(ctx, u.rel);
      return std::nullopt;
    }
    if (is_changed_on_server(sent.error())) ctx.memory.uploads.failed(u.rel, u.key);
    return item_failure(ctx, u.rel, sent.error(), true);
  }
  ctx.memory.uploads.succeeded(u.rel);
  log::info(kEngineTarget, "↑ {}", u.rel);
  engine.state.files[u.rel] = Base{u.hash, u.local.size, u.local.mtime_ms};
  ctx.recorded_reads.recorded();
  ctx.stats.up += 1;
  ctx.stats.bytes_up += u.local.size;
  push_recent_at(engine.status, engine.now_secs(), "up", u.rel);
  return std::nullopt;
}

// An upload that did not go out, sent again on its own: as it was when only
// the upload before it kept it back; when its name no longer named the file
// read, from the file now at its path if that still has the hash (else the
// NameMoved error stays, and record_upload leaves the path to the next pass).
boost::asio::awaitable<Result<Entry>> send_again(PassContext& ctx, const PassContext::UploadInFlight& u,
                                                 Error why) {
  Result<Entry> sent = std::move(why);
  if (is_not_sent(sent.error())) sent = co_await upload_file(*ctx.engine.api, u.upload);
  if (sent || !sent.error().find<NameMoved>()) co_return sent;
  std::optional<OpenedUpload> opened = co_await read_again(ctx, u.rel, u.hash);
  if (!opened) co_return sent;
  ctx.recorded_reads.read_from(opened->dev, opened->fd->get());
  Upload again = u.upload;
  again.body = fd_body(opened->fd, opened->size, std::move(opened->check));
  co_return co_await upload_file(*ctx.engine.api, std::move(again));
}

bool kept_back(const Error& e) { return is_not_sent(e) || e.find<NameMoved>(); }

// The reply to the upload in flight, if any, and what it settles. `stored`
// tells whether the server took it as it was first handed over (an upload
// started to follow it has then gone out). The error returned ends the pass.
boost::asio::awaitable<std::optional<Error>> settle_upload(PassContext& ctx, bool* stored = nullptr) {
  if (stored) *stored = false;
  if (!ctx.upload_in_flight) co_return std::nullopt;
  PassContext::UploadInFlight u = std::move(*ctx.upload_in_flight);
  ctx.upload_in_flight.reset();
  auto sent = co_await finish_upload(std::move(u.started));
  if (stored) *stored = sent.ok();
  // Kept back: sent on its own now, in its turn.
  if (!sent && kept_back(sent.error())) sent = co_await send_again(ctx, u, std::move(sent).error());
  co_return record_upload(ctx, u, sent);
}

// Upload of one file (row 8), sent from the descriptor its hash was read from
// while its name in the folder it was read in still names that file (else the
// file now at the path is read again, and sent only when it still has the
// hash: another content is left to the next pass). Uploads follow one another
// in a sequence: this one is handed to the transfer engine now, goes out the
// moment the one before has its reply, and is settled in the next step that
// needs it (ctx.upload_in_flight), so the pass reads and prepares the next
// files while it is on the wire. The error returned ends the pass.
boost::asio::awaitable<std::optional<Error>> upload(PassContext& ctx, const std::string& rel, const LocalFile& local,
                                                    const std::string& hash, const std::optional<std::string>& remote,
                                                    HashedFile* read) {
  Engine& engine = ctx.engine;
  const std::string key = remote.value_or("") + "|" + hash;
  if (!ctx.retry_given_up && ctx.memory.uploads.exhausted(rel, key)) {
    record_error(engine, ctx.stats, rel, kUploadGivenUp);
    co_return std::nullopt;
  }
  ctx.probe("upload");
  std::optional<OpenedUpload> opened;
  if (read) opened = still_named(rel, *read);
  if (!opened) opened = co_await read_again(ctx, rel, hash);
  if (!opened) {
    changed_before_sent(ctx, rel);
    co_return std::nullopt;
  }
  ctx.recorded_reads.read_from(opened->dev, opened->fd->get());

  PassContext::UploadInFlight next;
  next.rel = rel;
  next.local = local;
  next.hash = hash;
  next.key = key;
  next.upload.path = join_remote(engine.remote_root, rel);
  next.upload.hash = hash;
  next.upload.mtime_ms = local.mtime_ms;
  next.upload.base = remote.value_or("");
  next.upload.body = fd_body(opened->fd, opened->size, std::move(opened->check));
  const StartedRequest* before = ctx.upload_in_flight ? &ctx.upload_in_flight->started : nullptr;
  next.started = start_upload(*engine.api, next.upload, before);
  ctx.probe("upload:started");
  if (before) {
    bool stored = false;
    if (auto end = co_await settle_upload(ctx, &stored)) co_return end;
    if (!stored) {
      // The one before failed, and this one may not have gone out: its own
      // reply tells. One held back is started again on its own, so the
      // uploads after it are not held back in turn.
      auto sent = co_await finish_upload(std::move(next.started));
      if (sent || !is_not_sent(sent.error())) {
        if (!sent && kept_back(sent.error())) sent = co_await send_again(ctx, next, std::move(sent).error());
        co_return record_upload(ctx, next, sent);
      }
      next.started = start_upload(*engine.api, next.upload, nullptr);
    }
  }
  ctx.upload_in_flight = std::move(next);
  co_return std::nullopt;
}

// Deletion on the server (row 6).
boost::asio::awaitable<std::optional<Error>> delete_remote(PassContext& ctx, const std::string& rel,
                                                           const std::optional<std::string>& remote) {
  Engine& engine = ctx.engine;
  ctx.probe("delete");
  if (Status s = co_await absences_durable(ctx, ctx.scan_look); !s) co_return std::move(s).error();
  const std::string server_path = join_remote(engine.remote_root, rel);
  std::optional<std::string> server_base = remote;
  Status done = co_await delete_remote_file(*engine.api, server_path, std::move(server_base));
  if (!done) co_return item_failure(ctx, rel, done.error(), true);
  log::info(kEngineTarget, "✗ serveur : {}", rel);
  engine.state.files.erase(rel);
  ctx.stats.del_remote += 1;
  ctx.deleted_remote.insert(rel);
  push_recent_at(engine.status, engine.now_secs(), "del_remote", rel);
  co_return std::nullopt;
}

// The scan's, the listing's and the state's rows at the paths of the file
// phase, which come in ascending order.
struct PassRows {
  explicit PassRows(const PassContext& ctx)
      : local(ctx.scan.files), listed(ctx.remote_files), base(ctx.engine.state.files) {}
  AscendingFinder<LocalFiles> local;
  AscendingFinder<ListedFiles> listed;
  AscendingFinder<BaseMap> base;  // reset after every step, which may change the state
};

// Whether rel is a file whose step has nothing to do: the scan found it with
// the size and time the state recorded, the server lists it with the state's
// hash, and it lies in no share (where its permission is checked) nor under a
// share left in this pass. file_step would end such a step at once without
// changing anything; the caller skips it without waiting for a step of its own.
// The three rows of rel come from finders walking beside the file phase.
bool unchanged_everywhere(const PassContext& ctx, std::string_view rel, PassRows& rows) {
  const std::optional<LocalFile> local = rows.local.value(rel);
  if (!local) return false;
  const Base* base = rows.base.value(rel);
  if (!base) return false;
  if (local->size != base->size || local->mtime_ms != base->mtime_ms) return false;
  const std::optional<ListedFile> remote = rows.listed.value(rel);
  if (!remote || !ctx.remote_files.same_hash(*remote, base->hash)) return false;
  for (const auto& s : ctx.shares) {
    if (is_at_or_under(rel, s.name)) return false;
  }
  for (const auto& left : ctx.left_shares) {
    if (is_at_or_under(rel, left)) return false;
  }
  return true;
}

// Whether the absence of rel here is kept from the server (see
// FileVersions::absence_kept).
bool absence_kept(const PassContext& ctx, std::string_view rel) {
  return ctx.engine.state.earlier_pairing || ctx.conflict_originals.contains(rel);
}

// One path of the file phase. The error returned ends the pass.
boost::asio::awaitable<std::optional<Error>> file_step(PassContext& ctx, const std::string& rel) {
  Engine& engine = ctx.engine;
  for (const auto& left : ctx.left_shares) {
    if (rel.size() > left.size() && rel.compare(0, left.size(), left) == 0 && rel[left.size()] == '/')
      co_return std::nullopt;
  }
  std::optional<LocalFile> local = ctx.scan.files.find(rel);
  if (!local && !ctx.recovered.empty()) {
    if (auto it = ctx.recovered.find(rel); it != ctx.recovered.end()) local = it->second;
  }
  const std::optional<ListedFile> remote = ctx.remote_files.find(rel);
  const auto base_it = engine.state.files.find(rel);
  const std::optional<Base> base =
      base_it == engine.state.files.end() ? std::nullopt : std::optional<Base>(base_it->second);

  // Write permission under shares, whatever the decision.
  if (local) {
    bool under_share = false;
    for (const auto& s : ctx.shares) under_share = under_share || is_at_or_under(rel, s.name);
    if (under_share) set_read_only_at(engine.local_root, rel, is_in_read_only_share(ctx.shares, rel));
  }

  // What the scan could not see is neither deleted nor replaced.
  if (!local && ctx.unreadable_locally(rel)) co_return std::nullopt;

  FileVersions v;
  std::optional<HashedFile> read;  // the local file, when this step read it
  if (base) v.base = base->hash;
  if (local) {
    if (!ctx.needs_local_hash(rel, local)) {
      v.local = base->hash;
    } else {
      const std::filesystem::path root = engine.local_root;
      // A file that cannot be read is this item's failure; a worker that threw fails the pass.
      struct HashRead {
        Result<HashedFile> file;
      };
      Result<HashRead> h = Error("");
      if (!ctx.ahead.empty() && ctx.ahead.front().rel == rel) {
        // Taken ahead: read at once when done, else waited for on the pool.
        auto ahead = std::move(ctx.ahead.front().hash);
        ctx.ahead.pop_front();
        if (ahead.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
          try {
            h = HashRead{ahead.get()};
          } catch (const std::exception& e) {
            h = background_failed(e);
          }
        } else {
          auto job = [&ahead] { return HashRead{ahead.get()}; };
          h = co_await run_blocking_result(ctx.pool, job);
        }
      } else {
        auto job = [&root, &rel] { return HashRead{hash_keeping_open(root, rel)}; };
        h = co_await run_blocking_result(ctx.pool, job);
      }
      if (!h) co_return std::move(h).error();
      if (!h->file) {
        record_error(engine, ctx.stats, rel, "lecture : " + h->file.error().message());
        co_return std::nullopt;
      }
      v.local = h->file->hash;
      read = std::move(*h->file);
    }
  }
  if (remote) v.remote = ctx.remote_files.hash(*remote, base ? &base->hash : nullptr);
  v.remote_entry = remote.has_value();

  if (v.local == v.remote) {
    if (!v.local) {
      engine.state.files.erase(rel);
    } else {
      engine.state.files[rel] = Base{*v.local, local->size, local->mtime_ms};
      if (read) {
        ctx.recorded_reads.read_from(read->dev, read->fd->get());
        ctx.recorded_reads.recorded();
      }
    }
    co_return std::nullopt;
  }

  v.read_only = is_in_read_only_share(ctx.shares, rel);
  bool is_share_name = false;
  for (const auto& s : ctx.shares) is_share_name = is_share_name || s.name == rel;
  v.read_only_restore = v.read_only && !is_share_name;
  v.hold = ctx.hold;
  v.absence_kept = absence_kept(ctx, rel);

  FileAction action = decide(v);
  // A folder on the server where this computer has a file. Over this
  // computer's own unchanged download of the file the server had there (the
  // version the state recorded, or, when a crash lost that record, the one the
  // download marked), the server's change wins as any other; any other file is
  // kept, an item error, and nothing is sent.
  if (local && !remote && ctx.remote_dirs.contains(rel)) {
    const bool own_download =
        (v.base && v.local == v.base) || (read && carries_download_mark(read->fd->get(), rel, *v.local));
    if (!own_download) {
      record_error(engine, ctx.stats, rel, file_over_folder(rel));
      co_return std::nullopt;
    }
    action = FileAction::delete_local;
  }

  // Any other transfer or change comes after the reply to the upload in flight.
  if (action != FileAction::upload && action != FileAction::nothing && action != FileAction::held &&
      action != FileAction::refuse) {
    if (auto end = co_await settle_upload(ctx)) co_return end;
  }
  std::optional<Error> end;
  switch (action) {
    case FileAction::download: {
      std::optional<LocalFile> record;
      if (local) record = *local;
      const Entry full = ctx.remote_entry(rel, *remote, base);
      end = co_await pass_download(ctx, rel, full, record);
      break;
    }
    case FileAction::delete_local:
      end = co_await delete_local(ctx, rel);
      break;
    case FileAction::restore: {
      const std::optional<LocalFile> no_record;
      const Entry full = ctx.remote_entry(rel, *remote, base);
      end = co_await pass_download(ctx, rel, full, no_record);
      break;
    }
    case FileAction::server_only: {
      // Forgotten first: should the download fail, the next pass still sees
      // a file of the server's only, never a deletion made here.
      const std::optional<LocalFile> no_record;
      const Entry full = ctx.remote_entry(rel, *remote, base);
      engine.state.files.erase(rel);
      end = co_await pass_download(ctx, rel, full, no_record);
      break;
    }
    case FileAction::held:
    case FileAction::nothing:
      break;
    case FileAction::delete_remote:
      end = co_await delete_remote(ctx, rel, v.remote);
      break;
    case FileAction::refuse:
      record_error(engine, ctx.stats, rel, kReadOnlyRefusal);
      co_return std::nullopt;
    case FileAction::upload:
      end = co_await upload(ctx, rel, *local, *v.local, v.remote, read ? &*read : nullptr);
      break;
    case FileAction::conflict: {
      const Entry full = ctx.remote_entry(rel, *remote, base);
      end = co_await make_conflict(ctx, rel, *local, full);
      break;
    }
  }
  if (end) co_return end;

  if (ctx.checkpoints.due(ctx.operations(), engine.mono_now())) {
    if (Status s = co_await save_engine_state_off_thread(ctx); !s) co_return std::move(s).error();
  }
  co_return std::nullopt;
}

// Every path of the file phase, walked in ascending order.
using PassPaths = PathUnion<LocalFiles, ListedFiles>;

// Before the step of the current-th path (at): the hash of the first of the next few
// paths whose step will read its local file, started on the pool unless one
// is under way already; a hash left by a path whose step did not read it is
// dropped. It is read after the scan, as the step's own would be, and the
// file stays open for the upload: a file changed in place since is refused by
// the server against the hash it is sent with, one replaced or removed is
// read again by the upload (see upload), as when it changes between the
// step's own hash and its upload.
void hash_ahead(PassContext& ctx, const PassPaths& paths, PassPaths::const_iterator at, std::size_t current) {
  constexpr std::size_t kLookAhead = 8;
  while (!ctx.ahead.empty() && ctx.ahead.front().index < current) ctx.ahead.pop_front();
  if (!ctx.ahead.empty() && ctx.ahead.back().index > current) return;
  ++at;
  for (std::size_t j = current + 1; at != paths.end() && j <= current + kLookAhead; ++j, ++at) {
    const std::string rel(*at);
    if (!ctx.needs_local_hash(rel, ctx.scan.files.find(rel))) continue;
    auto job = std::make_shared<std::packaged_task<Result<HashedFile>()>>(
        [root = ctx.engine.local_root, rel] { return hash_keeping_open(root, rel); });
    ctx.ahead.push_back(PassContext::HashAhead{rel, j, job->get_future()});
    boost::asio::post(ctx.pool, [job] { (*job)(); });
    return;
  }
}

// Shares whose folder was deleted on this computer are left, once those
// absences are on the disk. The error returned ends the pass (a refused
// session, without saving).
boost::asio::awaitable<std::optional<Error>> leave_shares(PassContext& ctx) {
  Engine& engine = ctx.engine;
  // A share's folder that went while the folder was not synced is no
  // leaving: its files come back as the server's.
  if (engine.state.earlier_pairing) co_return std::nullopt;
  std::vector<const ShareRoot*> gone;
  for (const auto& share : ctx.shares) {
    if (!share.is_dir) continue;
    if (!has_key_below(engine.state.files, share.name)) continue;
    // Leave only when the folder is truly absent and the root is there.
    auto st = lstat_at(engine.local_root, share.name);
    if (st) continue;
    const auto* ec = st.error().find<std::error_code>();
    if (!ec || *ec != std::errc::no_such_file_or_directory) continue;
    if (!open_root(engine.local_root)) continue;
    gone.push_back(&share);
  }
  if (!gone.empty()) {
    if (Status s = co_await absences_durable(ctx, ctx.absences.looked()); !s) co_return std::move(s).error();
  }
  for (const ShareRoot* gone_share : gone) {
    const ShareRoot& share = *gone_share;
    ctx.probe("leave-share");
    const std::string server_path = join_remote(engine.remote_root, share.name);
    std::optional<std::string> no_base;
    Status left = co_await delete_remote_file(*engine.api, server_path, std::move(no_base));
    if (!left) {
      if (is_refused_session(left.error())) co_return left.error();
      record_error(engine, ctx.stats, share.name, "impossible de quitter le partage : " + left.error().message());
      continue;
    }
    log::info(kEngineTarget, "partage « {} » quitté (dossier supprimé sur ce poste)", share.name);
    push_recent_at(engine.status, engine.now_secs(), "del_local", share.name);
    ctx.left_shares.push_back(share.name);
  }
  for (const auto& name : ctx.left_shares) {
    // The listing's records there may stand for their hashes by the state's.
    ctx.remote_files.keep_base_hashes_below(name, engine.state.files);
    const std::string prefix = name + "/";
    for (auto it = engine.state.files.lower_bound(prefix);
         it != engine.state.files.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
      it = engine.state.files.erase(it);
    }
  }
  co_return std::nullopt;
}

// The reservations that renames cut short by a crash left (empty files of the
// engine's own, see is_rename_reservation) go before anything looks at their
// names: none is ever taken for a file of the user's. The error returned ends
// the pass.
boost::asio::awaitable<std::optional<Error>> remove_reservations(PassContext& ctx) {
  if (ctx.scan.reservations.empty()) co_return std::nullopt;
  auto job = [&root = ctx.engine.local_root, &names = ctx.scan.reservations] {
    for (const auto& rel : names) remove_reservation_at(root, rel);
  };
  if (Status removed = co_await run_blocking_result(ctx.pool, job); !removed) co_return std::move(removed).error();
  for (const auto& rel : ctx.scan.reservations) {
    log::info(kEngineTarget, "réservation d'un renommage interrompu retirée : {}", rel);
  }
  co_return std::nullopt;
}

// The target of a displaced name found by the scan: the path of all_paths in
// the same folder whose displaced name it is, or, for a name that is not
// shortened, the name it was made from (the target may be gone since).
std::optional<std::string> displaced_target(std::string_view displaced, const PassPaths& all_paths) {
  const std::string_view folder = parent_of(displaced);
  const std::string_view name = leaf_of(displaced);
  const std::string prefix = folder.empty() ? std::string() : std::string(folder) + "/";
  auto in_folder = [&](std::string_view leaf) { return prefix + std::string(leaf); };
  constexpr std::string_view kTail = ".ostrel-part.ostrel-part";
  if (name.size() > 1 + kTail.size() && name.ends_with(kTail)) {
    const std::string_view made_from = name.substr(1, name.size() - 1 - kTail.size());
    if (displaced_name(made_from) == name) return in_folder(made_from);
  }
  for (auto it = all_paths.lower_bound(prefix); it != all_paths.end() && it->starts_with(prefix); ++it) {
    const std::string_view leaf = it->substr(prefix.size());
    if (leaf.find('/') == std::string_view::npos && displaced_name(leaf) == name) return std::string(*it);
  }
  return std::nullopt;
}

// Local versions that an install which did not finish (a crash, a kill, a
// failed rename) left under their displaced names become conflict copies, or
// go when they are versions the server holds. The error returned ends the pass.
boost::asio::awaitable<std::optional<Error>> settle_displaced_versions(PassContext& ctx,
                                                                       const PassPaths& all_paths) {
  Engine& engine = ctx.engine;
  for (const auto& displaced : ctx.scan.displaced) {
    const std::optional<std::string> rel = displaced_target(displaced, all_paths);
    if (!rel || is_excluded(engine.rules, *rel)) continue;
    std::optional<std::string> base;
    const StoredHash* base_hash = nullptr;
    if (auto it = engine.state.files.find(*rel); it != engine.state.files.end()) {
      base = it->second.hash.str();
      base_hash = &it->second.hash;
    }
    std::optional<std::string> listed;
    if (const auto file = ctx.remote_files.find(*rel)) listed = ctx.remote_files.hash(*file, base_hash);
    Status settled =
        co_await settle_displaced(engine, ctx.stats, *rel, displaced, base, listed, ctx.pool, ctx.memory.probe);
    if (!settled) {
      if (auto end = item_failure(ctx, *rel, settled.error(), true)) co_return end;
    }
  }
  co_return std::nullopt;
}

// Blocking: the install of a download that the disk lost (the state recorded
// it, but a power cut took the rename back), finished: rel is missing, and its
// partial file holds exactly the recorded version. The file as it now is, or
// none when that is not so (the file is then left to the decisions).
std::optional<LocalFile> finish_lost_install(const std::filesystem::path& root, const std::string& rel,
                                             const Base& base) {
  auto dir = open_parent_dir(root, rel);
  if (!dir) return std::nullopt;
  const std::string leaf(leaf_of(rel));
  const std::string part = partial_name(leaf);
  auto file = open_regular_read_in(dir->get(), part);
  struct stat st;
  if (!file || ::fstat(file->get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != base.size) return std::nullopt;
  auto hash = blake3_fd_hex(file->get());
  if (!hash || !(base.hash == *hash)) return std::nullopt;
  if (renameat_noreplace(dir->get(), part.c_str(), dir->get(), leaf.c_str()) != 0) return std::nullopt;
  if (::fstatat(dir->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return LocalFile{static_cast<std::uint64_t>(st.st_size), unix_time_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
}

// Files the state records, the server lists and the scan did not find, whose
// install the disk lost, get their names back before anything takes them for
// local deletions: the pass goes on as if the scan had found them
// (ctx.recovered). The error returned ends the pass.
boost::asio::awaitable<std::optional<Error>> finish_lost_installs(PassContext& ctx) {
  std::vector<std::pair<std::string, Base>> missing;
  {
    AscendingFinder<LocalFiles> local(ctx.scan.files);
    for (const auto& [path, base] : ctx.engine.state.files) {
      if (local.contains(path) || ctx.unreadable_locally(path) || !ctx.remote_files.find(path)) continue;
      missing.emplace_back(std::string(path), base);
    }
  }
  if (missing.empty()) co_return std::nullopt;
  auto job = [&root = ctx.engine.local_root, &missing] {
    std::map<std::string, LocalFile, std::less<>> found;
    for (const auto& [rel, base] : missing) {
      if (auto file = finish_lost_install(root, rel, base)) found.emplace(rel, *file);
    }
    return found;
  };
  auto found = co_await run_blocking_result(ctx.pool, job);
  if (!found) co_return std::move(found).error();
  for (const auto& [rel, file] : *found) log::info(kEngineTarget, "↓ {} (installation terminée)", rel);
  if (!found->empty()) ctx.files_untouched_locally = false;
  ctx.recovered = std::move(*found);
  co_return std::nullopt;
}

// A state from an earlier pairing: the folders it knows and the scan no
// longer found went while the folder was not synced, which is no deletion to
// send. They are known no more, so that the server's come back.
void forget_folders_gone_meanwhile(PassContext& ctx) {
  if (!ctx.engine.state.earlier_pairing) return;
  std::erase_if(ctx.engine.state.dirs,
                [&](const std::string& d) { return !ctx.scan.folders.contains(d) && !ctx.unreadable_locally(d); });
}

// The end of a whole pass over a state from an earlier pairing: what the scan
// could not see is known no more either (a file there that went meanwhile
// then never reads as a deletion), and the mark goes. Whether it stood.
bool take_earlier_pairing(PassContext& ctx) {
  State& state = ctx.engine.state;
  if (!state.earlier_pairing) return false;
  erase_if(state.files, [&](const auto& kv) { return ctx.unreadable_locally(kv.first); });
  std::erase_if(state.dirs, [&](const std::string& d) { return ctx.unreadable_locally(d); });
  state.earlier_pairing = false;
  return true;
}

// The end of a pass cut short by a stop request: what was done so far is
// saved, as at a checkpoint, unless the disk does not take it in time. What
// is left unflushed then goes with a flush thread, never with the engine's:
// the engine ends, and no later save of it records what that flush was for.
boost::asio::awaitable<Result<PassStats>> stopped_pass(PassContext& ctx) {
  ctx.upload_in_flight.reset();
  drop_fetched(ctx);
  Status saved = co_await save_engine_state_off_thread(ctx);
  if (!saved) {
    release_on_own_thread(std::move(ctx.flushes));
    co_return std::move(saved).error();
  }
  ctx.stats.stopped = true;
  co_return ctx.stats;
}

}  // namespace

bool PassContext::needs_local_hash(const std::string& rel, const std::optional<LocalFile>& local) const {
  if (!local) return false;
  const auto base = engine.state.files.find(rel);
  return base == engine.state.files.end() || local->size != base->second.size ||
         local->mtime_ms != base->second.mtime_ms;
}

PassContext::PassContext(Engine& e, boost::asio::thread_pool& p, PassMemory& m)
    : engine(e),
      pool(p),
      memory(m),
      flusher(p),
      flushes(std::make_shared<SaveFlushes>(e.local_root)),
      installed_folders(flushes->folders),
      recorded_reads(flushes->reads),
      absences(e.local_root),
      spares(p, e.local_root) {}

bool PassContext::unreadable_locally(std::string_view rel) const {
  for (const auto& u : scan.unreadable) {
    if (u.empty() || is_at_or_under(rel, u)) return true;
  }
  return false;
}

std::string local_time_text(const Engine& engine, const char* format) {
  const WallTime now = engine.clock ? engine.clock->wall_now() : std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  struct tm tm {};
  ::localtime_r(&t, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

Status save_engine_state(PassContext& ctx) {
  ctx.probe("save");
  if (Status s = ctx.recorded_reads.flush(); !s) return s;
  if (Status s = ctx.installed_folders.flush(); !s) return s;
  return save_state(ctx.engine.state, ctx.engine.state_path);
}

namespace {

// The outcome of the flush in flight, waited for to its end, or, once a stop
// is asked for, for at most kStopFlushLimit after the wait sees it. None when
// the stop came first: the flush goes on on its own thread.
boost::asio::awaitable<std::optional<Status>> wait_flush(PassContext& ctx) {
  OneshotReceiver<Status>& flush = *ctx.flush_in_flight;
  std::optional<std::optional<Status>> outcome;
  if (ctx.engine.clock) {
    outcome = co_await bounded_after_stop(ctx.engine.shutdown, *ctx.engine.clock, kStopFlushLimit, flush.recv());
  } else {
    outcome = co_await unless_stopped(ctx.engine.shutdown, flush.recv());
  }
  if (!outcome) co_return std::nullopt;
  ctx.flush_in_flight.reset();
  if (!*outcome) co_return Status(Error("background task failed", Error("the flush did not run")));
  co_return std::move(**outcome);
}

}  // namespace

boost::asio::awaitable<Status> save_engine_state_off_thread(PassContext& ctx) {
  if (ctx.save_given_up) co_return Status{};
  if (!ctx.flush_in_flight && ctx.flushes->pending()) ctx.flush_in_flight = flush_on_own_thread(ctx.flushes);
  if (ctx.flush_in_flight) {
    std::optional<Status> flushed = co_await wait_flush(ctx);
    if (!flushed) {
      log::warn(kEngineTarget, "arrêt sans attendre le disque : état de ce passage non enregistré, repris au "
                               "prochain démarrage");
      ctx.save_given_up = true;
      ctx.stats.stopped = true;
      // The pass ends: what is still to flush goes with the flush thread.
      release_on_own_thread(std::move(ctx.flushes));
      co_return Status{};
    }
    if (!*flushed) co_return std::move(*flushed);
  }
  co_return save_engine_state(ctx);
}

boost::asio::awaitable<Status> absences_durable(PassContext& ctx, int look) {
  if (ctx.absences.durable(look)) co_return Status{};
  DurableAbsences::Sync sync = ctx.absences.sync(ctx.scan.mounts);
  // On a thread that nothing joins, as the save's flush: the step awaiting
  // it gives way to a stop, which then waits for no disk and sends nothing.
  OneshotReceiver<Status> synced = flush_on_own_thread(std::move(sync.job));
  std::optional<Status> outcome = co_await synced.recv();
  if (!outcome) co_return Status(Error("background task failed", Error("the sync did not run")));
  if (!*outcome) co_return std::move(*outcome);
  ctx.absences.synced(sync.covers);
  co_return Status{};
}

std::optional<Error> item_failure(PassContext& ctx, std::string_view path, const Error& e, bool file_phase, bool save,
                                  std::optional<std::string> message) {
  if (is_refused_session(e)) {
    if (save) {
      if (Status s = save_engine_state(ctx); !s) return std::move(s).error();
    }
    return e;
  }
  if (file_phase && is_changed_on_server(e)) {
    ctx.stats.again = true;
    return std::nullopt;
  }
  record_error(ctx.engine, ctx.stats, path, message ? *message : e.full());
  return std::nullopt;
}

std::string download_key(const Entry& e) {
  return e.hash.value_or("") + "|" + std::to_string(e.size) + "|" + std::to_string(e.mtime) + "|" +
         std::to_string(e.version);
}

boost::asio::awaitable<std::optional<Error>> pass_download(PassContext& ctx, const std::string& rel,
                                                           const Entry& remote,
                                                           const std::optional<LocalFile>& local) {
  if (!local) {
    if (auto clash = file_clash(ctx.engine.local_root, rel)) {
      record_error(ctx.engine, ctx.stats, rel, *clash);
      co_return std::nullopt;
    }
  }
  const std::string key = download_key(remote);
  if (!ctx.retry_given_up && ctx.memory.downloads.exhausted(rel, key)) {
    record_error(ctx.engine, ctx.stats, rel, kDownloadGivenUp);
    co_return std::nullopt;
  }
  auto r = co_await fetch_download(ctx.engine, ctx.stats, rel, remote, local, ctx.pool, ctx.flusher, ctx.spares,
                                  ctx.memory.probe);
  if (!r) co_return item_failure(ctx, rel, r.error(), true);
  if (!*r) {
    ctx.memory.downloads.failed(rel, key);
    co_return std::nullopt;
  }
  ctx.fetched.push_back(std::move(**r));
  co_return co_await install_fetched(ctx, InstallWait::within_bounds);
}

boost::asio::awaitable<Result<PassStats>> sync_pass(Engine& engine, boost::asio::thread_pool& pool,
                                                    PassMemory& memory) {
  PassContext ctx(engine, pool, memory);

  // 1. Reset. Transfers given up are tried again in a full pass.
  engine.pass_errors.clear();
  ctx.retry_given_up = std::exchange(engine.full_pass_due, false);

  // 2. Local scan, and 4. the server listing asked for at the same time: the
  // server prepares it while the scan reads the folder. Each listed entry goes
  // into the pass's maps as it is read (a stop request does not wait for the
  // listing; a listing that fails ends the pass, whatever it gave before).
  const ExclusionMatcher excluded(engine.rules);
  const std::string prefix = engine.remote_root.empty() ? std::string() : engine.remote_root + "/";
  std::vector<std::string> hostile;  // recorded once the listing is whole
  ctx.remote_prefix = prefix;
  // The state's base versions of the listed files (the state does not change
  // while the listing is read).
  AscendingFinder<BaseMap> listing_bases(engine.state.files);
  auto take_entry = [&](Entry& entry) {
    ListedPath lp = listed_relative(entry.path, prefix);
    if (lp.kind == ListedPath::Kind::outside) return;
    if (lp.kind == ListedPath::Kind::hostile) {
      hostile.push_back(shown_path(entry.path));
      return;
    }
    std::string rel = std::move(lp.rel);
    // A listing comes in ascending order as a rule: each path then goes in at
    // the end of the ordered sets without a search (any order gives the same sets).
    if (excluded.path_excluded(rel)) {
      ctx.excluded_remote.insert(ctx.excluded_remote.end(), std::move(rel));
      return;
    }
    if (entry.shared_by && rel.find('/') == std::string::npos) {
      const bool writable = !entry.perms || (*entry.perms & 2) != 0;
      ctx.shares.push_back(ShareRoot{rel, entry.is_dir, writable});
    }
    if (entry.is_dir) {
      ctx.remote_dirs.insert(ctx.remote_dirs.end(), std::move(rel));
    } else {
      const Base* base = listing_bases.value(rel);
      ctx.remote_files.add(rel, std::move(entry), base ? &base->hash : nullptr);
    }
  };
  std::optional<Status> listed;
  {
    using namespace boost::asio::experimental::awaitable_operators;
    auto job = [root = engine.local_root, rules = engine.rules] {
      LocalScan scan = scan_local(root, rules);
      // What the scan worked with (every folder's listing) is free now and
      // goes back to the system before the listing and the file phase grow;
      // else its pages stay resident until the allocator hands them out again.
      release_free_memory();
      return scan;
    };
    ctx.probe("listing");
    auto both = co_await (
        run_blocking_result(pool, std::move(job)) &&
        unless_stopped(engine.shutdown, for_each_tree_entry(*engine.api, engine.remote_root, true, take_entry)));
    auto& scanned = std::get<0>(both);
    if (!scanned) co_return std::move(scanned).error();
    ctx.scan = std::move(*scanned);
    ctx.scan_look = ctx.absences.looked();
    listed = std::move(std::get<1>(both));
    ctx.remote_files.finish();
  }

  // 3. State pruning: what became excluded is forgotten, not deleted.
  erase_if(engine.state.files, [&](const auto& kv) { return excluded.path_excluded(kv.first); });
  std::erase_if(engine.state.dirs, [&](const std::string& d) { return excluded.path_excluded(d); });
  std::erase_if(engine.state.conflicts, [&](const auto& kv) { return !ctx.scan.files.contains(kv.first); });
  for (const auto& [copy, original] : engine.state.conflicts) ctx.conflict_originals.insert(original);

  // 4. Server listing: a folder the server does not have lists nothing.
  if (!listed) co_return co_await stopped_pass(ctx);
  if (!*listed) {
    const ApiError* api = find_api_error(listed->error());
    if (!api || api->status != 404) co_return std::move(*listed).error();
  }
  for (const auto& path : hostile) record_error(engine, ctx.stats, path, kHostilePath);
  for (const auto& path : ctx.scan.refused) record_error(engine, ctx.stats, path, refused_name(path));
  hostile = std::vector<std::string>();

  // 5. Shares left.
  if (auto end = co_await leave_shares(ctx)) co_return std::move(*end);

  // 6. Preparation of the file phase.
  for (const auto& s : ctx.shares) {
    if (!s.writable) ctx.read_only_shares.push_back(s.name);
  }
  std::optional<PassPaths> all_paths(std::in_place, ctx.scan.files, ctx.remote_files, engine.state.files);
  if (auto end = co_await remove_reservations(ctx)) co_return std::move(*end);
  if (auto end = co_await finish_lost_installs(ctx)) co_return std::move(*end);

  forget_folders_gone_meanwhile(ctx);
  std::vector<std::string> vanished;
  {
    auto it = next_vanished_local(engine.state.files, ctx.scan.files, ctx.remote_files, ctx.shares,
                                  ctx.scan.unreadable);
    while (auto p = it.next()) {
      if (!ctx.recovered.contains(*p) && !absence_kept(ctx, *p)) vanished.push_back(std::move(*p));
    }
  }
  ctx.hold = guard_holds(vanished.size(), engine.state.files.size(), engine.mass_delete_confirmed);
  engine.held_back = ctx.hold ? vanished : std::vector<std::string>{};
  engine.mass_delete_confirmed = false;
  if (ctx.hold) {
    log::warn(kEngineTarget,
              "{} fichier(s) disparus de cet ordinateur : suppression sur le serveur en attente de confirmation",
              vanished.size());
  }

  // Local versions displaced by an install that did not finish.
  if (!ctx.scan.displaced.empty()) ctx.files_untouched_locally = false;
  if (auto end = co_await settle_displaced_versions(ctx, *all_paths)) co_return std::move(*end);

  // 7. Files.
  // A stop request ends the phase between two files; a transfer in flight is dropped.
  PassRows rows(ctx);
  std::size_t i = 0;
  for (auto at = all_paths->begin(); at != all_paths->end(); ++at, ++i) {
    const std::string_view path = *at;
    if (engine.stop_requested()) co_return co_await stopped_pass(ctx);
    // Downloads whose bytes reached the disk meanwhile take their names.
    if (const std::size_t waiting = ctx.fetched.size(); waiting > 0) {
      if (auto end = co_await install_fetched(ctx, InstallWait::none)) co_return std::move(*end);
      if (ctx.fetched.size() != waiting) rows.base.reset(path);
    }
    if (unchanged_everywhere(ctx, path, rows)) continue;
    ctx.files_untouched_locally = false;
    hash_ahead(ctx, *all_paths, at, i);
    const std::string rel(path);
    auto step = file_step(ctx, rel);
    auto stepped = co_await unless_stopped(engine.shutdown, std::move(step));
    rows.base.reset(rel);
    if (!stepped) co_return co_await stopped_pass(ctx);
    if (auto end = std::move(*stepped)) co_return std::move(*end);
  }

  // The last upload's reply.
  {
    auto settled = co_await unless_stopped(engine.shutdown, settle_upload(ctx));
    if (!settled) co_return co_await stopped_pass(ctx);
    if (auto end = std::move(*settled)) co_return std::move(*end);
  }

  // The last downloads' flushes are waited for unless the engine stops: those
  // not installed then are dropped with their flushes.
  {
    auto installed = co_await unless_stopped(engine.shutdown, install_fetched(ctx, InstallWait::all));
    if (!installed) co_return co_await stopped_pass(ctx);
    if (auto end = std::move(*installed)) co_return std::move(*end);
  }

  // What only the file phase needed is given back before the folder phase.
  all_paths.reset();
  ctx.scan.files = LocalFiles();

  // 8. Folders.
  if (engine.stop_requested()) co_return co_await stopped_pass(ctx);
  if (auto end = co_await sync_folders(ctx)) co_return std::move(*end);

  // 9. Final save, with the listing given back first: the save needs room of its own.
  ctx.remote_files = ListedFiles();
  ctx.remote_dirs = {};
  ctx.excluded_remote = {};
  const bool earlier_pairing = take_earlier_pairing(ctx);
  Status saved = co_await save_engine_state_off_thread(ctx);
  // The mark stays until a save without it is on the disk.
  if (!saved || ctx.save_given_up) engine.state.earlier_pairing = earlier_pairing;
  if (!saved) co_return std::move(saved).error();
  co_return ctx.stats;
}

SyncPassFn make_sync_pass(boost::asio::thread_pool& pool, std::shared_ptr<PassMemory> memory) {
  return [&pool, memory = std::move(memory)](Engine& engine) { return sync_pass(engine, pool, *memory); };
}

SyncPassFn make_sync_pass(boost::asio::thread_pool& pool) {
  return make_sync_pass(pool, std::make_shared<PassMemory>());
}

}  // namespace ostrel
