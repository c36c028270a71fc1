// The folder phase of the sync pass: empty folders, folders created on one side
// and folders deleted on one side, in two sweeps over the union of the local
// folders, the server's folders and the known folders of the state (parents
// first to create, children first to delete).
//
// A server folder is deleted only when the pass's raw listing (excluded and
// unsynced entries included) shows nothing under it that this pass did not
// delete itself: deleting a folder on the server takes everything in it, also
// what this computer never synchronises. Folders under a part of the local
// folder the scan could not read, and under a share left in this pass, are left
// alone.
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "api/endpoints.hpp"
#include "engine/engine.hpp"
#include "engine/pass_context.hpp"
#include "engine/safe_fs.hpp"
#include "engine/scan.hpp"
#include "engine/type_clash.hpp"
#include "support/log.hpp"
#include "text/server_path.hpp"
#include "runtime/run_blocking_result.hpp"
#include "runtime/runtime.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables inlined here
// (operator new and delete of the frame are a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel {

namespace {

constexpr std::string_view kFoldersPath = "(dossiers)";

// The path of an element of a set of paths or of a table keyed by path.
std::string_view key_of(std::string_view path) { return path; }
template <class Item>
  requires requires(const Item& kv) { kv.first; }
std::string_view key_of(const Item& kv) {
  return kv.first;
}

// Whether the listing holds, below folder, a path this pass did not delete:
// a file, a folder, or a path the rules exclude.
bool server_keeps_something_below(const PassContext& ctx, const std::string& folder) {
  const std::string prefix = folder + "/";
  const auto kept_in = [&](const auto& listed) {
    for (auto it = listed.lower_bound(prefix); it != listed.end(); ++it) {
      const std::string_view path = key_of(*it);
      if (!path.starts_with(prefix)) break;
      if (!ctx.deleted_remote.count(std::string(path))) return true;
    }
    return false;
  };
  return kept_in(ctx.remote_files) || kept_in(ctx.remote_dirs) || kept_in(ctx.excluded_remote);
}

// Whether the server lists, below folder, a file the state knows (looked up
// where it is needed: the sweeps change no file of the state).
bool known_file_listed_below(const PassContext& ctx, const std::string& folder) {
  const std::string prefix = folder + "/";
  for (auto it = ctx.remote_files.lower_bound(prefix); it != ctx.remote_files.end() && it->first.starts_with(prefix);
       ++it) {
    if (ctx.engine.state.files.contains(it->first)) return true;
  }
  return false;
}

bool under_left_share(const PassContext& ctx, const std::string& d) {
  for (const auto& s : ctx.left_shares) {
    if (is_at_or_under(d, s)) return true;
  }
  return false;
}

// The phase ends early: a refused session saves the state and ends the pass,
// anything else is recorded under "(dossiers)".
std::optional<Error> phase_error(PassContext& ctx, const Error& e) {
  return item_failure(ctx, kFoldersPath, e, false, true, e.message());
}

// Whether something else than a folder stands where the server lists the
// folder d: d is then neither created here nor deleted on the server, and is
// no longer known, so that once the user clears the place the server's folder
// comes in. A file at d is the file phase's item error; anything else is
// recorded here.
bool stands_in_the_way(PassContext& ctx, const std::string& d) {
  const std::optional<FolderClash> clash = folder_clash(ctx.engine.local_root, d);
  if (!clash) return false;
  if (!clash->regular_file) record_error(ctx.engine, ctx.stats, d, clash->message);
  ctx.engine.state.dirs.erase(d);
  return true;
}

// d is known from now on: the next save waits for the file system that holds
// its entry (the root's, or one mounted below it).
void know_folder(PassContext& ctx, const std::string& d) {
  if (!ctx.engine.state.dirs.insert(d).second) return;
  if (const MountedFolder* m = mount_holding(ctx.scan.mounts, d)) {
    ctx.recorded_reads.recorded_on(m->dev, m->folder->get());
  } else {
    ctx.recorded_reads.recorded();
  }
}

// The bookkeeping of a folder deleted on the server.
void folder_deleted_on_server(PassContext& ctx, const std::string& d) {
  log::info(kEngineTarget, "✗ serveur : dossier {}", d);
  push_recent_at(ctx.engine.status, ctx.engine.now_secs(), "del_remote", d + "/");
  ctx.stats.del_remote += 1;
  ctx.deleted_remote.insert(d);
}

}  // namespace

boost::asio::awaitable<std::optional<Error>> sync_folders(PassContext& ctx) {
  Engine& engine = ctx.engine;

  // The local folders as they are now: those of the scan when nothing of this
  // pass touched the local folder since, else walked again. A folder deleted
  // on the server stands for its absence in the look that saw it: the scan's
  // when the scan already missed it, else the new walk's.
  std::set<std::string> local_dirs;
  const bool listed_again = !ctx.files_untouched_locally;
  int listing_look = ctx.scan_look;
  if (!listed_again) {
    local_dirs = std::move(ctx.scan.folders);
  } else {
    auto job = [root = engine.local_root, rules = engine.rules] { return list_local_paths_blocking(root, rules); };
    auto listed = co_await run_blocking_result(ctx.pool, std::move(job));
    if (!listed) co_return phase_error(ctx, listed.error());
    local_dirs = std::move(*listed);
    listing_look = ctx.absences.looked();
  }
  const auto look_of_absence = [&](const std::string& d) {
    return listed_again && ctx.scan.folders.count(d) ? listing_look : ctx.scan_look;
  };

  std::set<std::string> share_names;
  for (const auto& s : ctx.shares) share_names.insert(s.name);
  std::set<std::string> all_dirs = local_dirs;
  all_dirs.insert(ctx.remote_dirs.begin(), ctx.remote_dirs.end());
  all_dirs.insert(engine.state.dirs.begin(), engine.state.dirs.end());
  std::set<std::string> handled;

  // First sweep, parents before children.
  for (const auto& d : all_dirs) {
    if (under_left_share(ctx, d)) continue;
    const bool local = local_dirs.count(d) > 0;
    const bool server = ctx.remote_dirs.count(d) > 0;
    const bool known = engine.state.dirs.count(d) > 0;
    if (!local && server && ctx.unreadable_locally(d)) continue;
    if (!local && server && stands_in_the_way(ctx, d)) continue;
    if (!local && server && !known) {
      ctx.probe("mkdir-local");
      if (Status made = make_dirs_at(engine.local_root, d); !made) co_return phase_error(ctx, made.error());
      log::info(kEngineTarget, "↓ dossier {}", d);
      know_folder(ctx, d);
      handled.insert(d);
    } else if (local && server) {
      know_folder(ctx, d);
    } else if (local && !server && !known) {
      if (is_in_read_only_share(ctx.shares, d)) continue;
      // The server holds a file there: the file phase made it this folder's
      // item error, and a creation would only be answered "already there".
      if (ctx.remote_files.find(d)) continue;
      ctx.probe("mkdir-remote");
      const std::string server_path = join_remote(engine.remote_root, d);
      Status made = co_await create_remote_dir(*engine.api, server_path);
      if (!made) {
        if (auto end = item_failure(ctx, d, made.error(), false, true, "création du dossier : " + made.error().message()))
          co_return end;
        continue;
      }
      log::info(kEngineTarget, "↑ dossier {}", d);
      push_recent_at(engine.status, engine.now_secs(), "up", d + "/");
      ctx.stats.up += 1;
      know_folder(ctx, d);
      handled.insert(d);
    }
  }

  // Second sweep, children before parents.
  for (auto it = all_dirs.rbegin(); it != all_dirs.rend(); ++it) {
    const std::string& d = *it;
    if (handled.count(d) || under_left_share(ctx, d)) continue;
    const bool local = local_dirs.count(d) > 0;
    const bool server = ctx.remote_dirs.count(d) > 0;
    const bool known = engine.state.dirs.count(d) > 0;
    if (!local && !server) {
      engine.state.dirs.erase(d);
    } else if (!local && server && known) {
      if (ctx.unreadable_locally(d)) continue;  // not seen is not deleted
      if (ctx.hold) continue;
      if (share_names.count(d)) continue;
      if (is_in_read_only_share(ctx.shares, d)) continue;
      if (known_file_listed_below(ctx, d) || has_key_below(ctx.remote_dirs, d) ||
          server_keeps_something_below(ctx, d)) {
        engine.state.dirs.erase(d);
        continue;
      }
      ctx.probe("rmdir-remote");
      const std::string server_path = join_remote(engine.remote_root, d);
      // The deletion takes everything the server holds under the folder at
      // the moment it arrives: look again right before, so that what another
      // device put there during this pass is not deleted with it.
      if (auto fresh = co_await get_tree(*engine.api, server_path, true); fresh) {
        bool keeps = false;
        const std::string prefix = server_path + "/";
        // What this pass deleted is no longer listed: anything listed is to keep.
        for (const auto& e : *fresh) {
          if (e.path.size() > prefix.size() && e.path.compare(0, prefix.size(), prefix) == 0) keeps = true;
        }
        if (keeps) {
          engine.state.dirs.erase(d);
          continue;
        }
      } else if (const ApiError* api = find_api_error(fresh.error()); api && api->status == 404) {
        // Gone already: deleted, as a 404 to the deletion itself counts.
        folder_deleted_on_server(ctx, d);
        engine.state.dirs.erase(d);
        continue;
      } else {
        if (auto end = item_failure(ctx, d, fresh.error(), false, true,
                                    "suppression du dossier : " + fresh.error().message()))
          co_return end;
        engine.state.dirs.erase(d);
        continue;
      }
      if (Status s = co_await absences_durable(ctx, look_of_absence(d)); !s) co_return std::move(s).error();
      std::optional<std::string> no_base;
      Status done = co_await delete_remote_file(*engine.api, server_path, std::move(no_base));
      if (done) {
        folder_deleted_on_server(ctx, d);
      } else if (auto end = item_failure(ctx, d, done.error(), false, true,
                                         "suppression du dossier : " + done.error().message())) {
        co_return end;
      }
      engine.state.dirs.erase(d);
    } else if (local && !server && known) {
      ctx.probe("rmdir-local");
      if (remove_empty_dir_at(engine.local_root, d)) {
        log::info(kEngineTarget, "✗ local : dossier {}", d);
        push_recent_at(engine.status, engine.now_secs(), "del_local", d + "/");
        ctx.stats.del_local += 1;
      }
      engine.state.dirs.erase(d);
    }
  }
  co_return std::nullopt;
}

}  // namespace ostrel
