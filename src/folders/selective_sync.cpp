/*
 * Switches synchronisation of one server sub-folder on or off for this computer, by editing the
 * `unsynced` list of the synced folder that holds it. Resuming takes entries out of that list,
 * saves and starts the engines. Stopping first refuses while files wait to be uploaded, then stops
 * the engines, saves the new entry, has the state forget the sub-folder, moves the local copy to
 * the recycle bin and starts the engines again. The whole switch runs under the host's change
 * lane.
 */
#include "src/folders/selective_sync.hpp"

#include <algorithm>
#include <system_error>

#include "engine/engine.hpp"
#include "engine/exclusions.hpp"
#include "config/folders.hpp"
#include "src/folders/folder_replies.hpp"
#include "src/folders/local_item.hpp"
#include "src/folders/unsynced_state.hpp"
#include "src/lib/engines.hpp"
#include "text/server_path.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables inlined here
// (operator new and delete of the frame are a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::desktop {

namespace fs = std::filesystem;

namespace {

bool valid_rest(std::string_view rest) {
  if (rest.empty()) return true;
  std::size_t i = 0;
  while (i <= rest.size()) {
    std::size_t j = rest.find('/', i);
    if (j == std::string_view::npos) j = rest.size();
    std::string_view seg = rest.substr(i, j - i);
    // An empty segment fails too, so "a//b" and "a/" are refused, as is a name holding a backslash
    // or a colon.
    if (seg.empty() || seg == "." || seg == ".." || seg.find_first_of("\\:") != std::string_view::npos) return false;
    i = j + 1;
  }
  return true;
}

// `files` without a value means the check failed and `error` says why; an empty list means nothing
// waits.
struct Pending {
  std::optional<std::vector<std::string>> files;
  std::string error;
};

Pending pending_files(const ClientConfig& config, const SyncFolder& folder, const std::string& rest) {
  auto changes = local_changes(config, folder, rest);
  if (!changes) return {std::nullopt, changes.error().full()};
  return {std::move(changes).value(), {}};
}

// Moves the local copy of an unsynced sub-folder to the recycle bin, once the
// folder's state has forgotten it; nothing when there is none. A copy reached
// through a link is not touched.
Status trash_local_copy(std::shared_ptr<shell::RecycleBin> bin, ClientConfig config, SyncFolder folder,
                        std::string rest) {
  const fs::path root = folder.local;
  std::error_code ec;
  (void)fs::status(root / rest, ec);
  if (ec) return {};
  if (!reached_without_links(root, rest)) return Error("le chemin local passe par un lien symbolique");
  if (!bin) return Error("corbeille du système indisponible");
  // Forget first, move after: a file the state knows but the disk lacks reads as deleted here, and
  // its server copy as due for deletion (delete_remote in the mirror listing). If forgetting
  // fails, the copy stays.
  if (Status forgot = forget_in_state(config, folder, rest); !forgot) return forgot;
  return bin->move_to_trash(root / rest);
}

}  // namespace

// The folder with the longest matching server path wins, and the later one of equals. With folders
// at "" and "docs", the path "/docs/2024/" gives the second and the rest "2024". Only the winner's
// rest is validated; a bad one gives no result, even if a shorter match exists.
std::optional<std::pair<SyncFolder, std::string>> find_folder_for_remote(const std::vector<SyncFolder>& folders,
                                                                         std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string_view p = trim_slashes(path);
  const SyncFolder* best = nullptr;
  std::string rest;
  std::size_t best_score = 0;
  for (const auto& f : folders) {
    const std::string_view r = trim_slashes(f.remote);
    std::string_view here;
    if (r.empty()) {
      here = p;
    } else if (p == r) {
      here = {};
    } else if (p.size() > r.size() && p.substr(0, r.size()) == r && p[r.size()] == '/') {
      // The slash required after the prefix keeps "docs" from matching "docs2".
      here = p.substr(r.size() + 1);
    } else {
      continue;
    }
    if (!best || r.size() >= best_score) {
      best = &f;
      best_score = r.size();
      rest = std::string(here);
    }
  }
  if (!best || !valid_rest(rest)) return std::nullopt;
  return std::make_pair(*best, rest);
}

// Entries at or below `rest` go, except one that is the server folder of another configured
// folder. With the remote "docs", the entries "a", "a/b" and "c" and another folder at "docs/a/b",
// resuming "a" leaves "a/b" and "c".
std::vector<std::string> unsynced_after_resume(const std::vector<SyncFolder>& folders, const SyncFolder& folder,
                                               std::string_view rest) {
  std::vector<std::string> kept;
  for (const auto& entry : folder.unsynced) {
    bool other_root = false;
    if (at_or_below(entry, rest)) {
      const std::string full = join_remote(trim_slashes(folder.remote), entry);
      for (const auto& other : folders) {
        if (other.id != folder.id && trim_slashes(other.remote) == full) other_root = true;
      }
      if (!other_root) continue;
    }
    kept.push_back(entry);
  }
  return kept;
}

// The count covers the whole list, but at most five files are named: seven waiting files give 7
// and the first five names.
std::string pending_refusal(const std::vector<std::string>& pending) {
  std::string names;
  for (std::size_t i = 0; i < pending.size() && i < 5; ++i) {
    if (i) names += ", ";
    names += "« " + pending[i] + " »";
  }
  return std::to_string(pending.size()) + " fichier(s) pas encore envoyé(s) au serveur, dont " + names +
         ". Synchronisez d'abord, puis réessayez.";
}

Task<Result<std::string>> set_synced(AppHandle app, std::string path, bool synced) {
  // What is checked here (the folder, its pairing, the files waiting) holds
  // until the copy is moved and the engines run again.
  auto lane = co_await app->host.change_lane.lock();
  auto loaded = load_config();
  if (!loaded) co_return Error(kNotConnected);
  const ClientConfig config = std::move(loaded).value();
  auto found = find_folder_for_remote(config.folders, path);
  if (!found) co_return Error(kNotInSyncedFolder);
  const SyncFolder folder = found->first;
  const std::string rest = found->second;
  if (rest.empty()) {
    co_return Error("pour ne plus synchroniser ce dossier, retirez-le dans les réglages (Dossiers synchronisés)");
  }

  // The folder may have been removed since the first load: then nothing is
  // saved, nor moved.
  if (synced) {
    auto change = [&folder, &rest](ClientConfig& c) -> Status {
      // Looked up again by id in the configuration being changed, because `folder` is a copy from
      // the earlier load.
      SyncFolder* f = folder_by_id(c.folders, folder.id);
      if (!f) return Error(kFolderNotFound);
      f->unsynced = unsynced_after_resume(c.folders, *f, rest);
      return {};
    };
    auto saved = update_config(change);
    if (!saved) co_return Error(saved.error().message());
    co_await start_engines(app);
    co_return "« " + rest + " » sera de nouveau synchronisé sur cet ordinateur.";
  }

  Pending pending;
  try {
    pending = co_await run_blocking(app->runtime->blocking(), pending_files, config, folder, rest);
  } catch (const std::exception& e) {
    co_return Error(e.what());
  }
  if (!pending.files) co_return Error(pending.error);
  if (!pending.files->empty()) co_return Error(pending_refusal(*pending.files));

  // The engines stay stopped while the entry is saved and the copy is moved, so that none meets a
  // half-removed folder.
  co_await stop_engines(app);
  auto change = [&folder, &rest](ClientConfig& c) -> Status {
    SyncFolder* f = folder_by_id(c.folders, folder.id);
    if (!f) return Error(kFolderNotFound);
    if (std::find(f->unsynced.begin(), f->unsynced.end(), rest) == f->unsynced.end()) f->unsynced.push_back(rest);
    return {};
  };
  auto saved = update_config(change);
  Status trashed;
  if (saved) {
    // Works on the saved configuration, whose folder already carries the new entry. folder_by_id
    // finds it here, as the change fails when the id is missing.
    trashed = co_await run_blocking(app->runtime->blocking(), trash_local_copy, app->services.recycle_bin, *saved,
                                    *folder_by_id(saved->folders, folder.id), rest);
  }
  // Started again before the results are looked at, so that a failed save or move does not leave
  // them stopped.
  co_await start_engines(app);
  if (!saved) co_return Error(saved.error().message());
  // The new entry is saved by now, so a copy that could not be moved gives a message and not an
  // error.
  if (!trashed) {
    co_return "« " + rest + " » n'est plus synchronisé, mais le dossier local n'a pas pu être mis à la corbeille (" +
        trashed.error().message() + ") : vous pouvez le supprimer vous-même.";
  }
  co_return "« " + rest + " » est retiré de cet ordinateur (il reste sur le serveur, et dans la corbeille du système).";
}

namespace {

Task<Result<std::string>> set_synced_command(AppHandle app, shell::Invocation inv) {
  auto path = inv.text("path");
  if (!path) co_return std::move(path).error();
  auto synced = inv.boolean("synced");
  if (!synced) co_return std::move(synced).error();
  auto reply = co_await set_synced(app, *path, *synced);
  if (!reply) co_return std::move(reply).error();
  // The sentence is plain text and has to be quoted to form a JSON reply.
  co_return shell::json_string(*reply);
}

}  // namespace

void register_selective_sync_commands(CommandBodies& bodies) {
  register_async_command(bodies, "set_synced", set_synced_command);
}

}  // namespace ostrel::desktop
