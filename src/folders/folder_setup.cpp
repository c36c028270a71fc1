#include "src/folders/folder_setup.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <system_error>

#include "api/endpoints.hpp"
#include "config/client_config.hpp"
#include "config/folders.hpp"
#include "engine/engine.hpp"
#include "engine/exclusions.hpp"
#include "platform/known_folders.hpp"
#include "platform/plugins.hpp"
#include "src/folders/decoration.hpp"
#include "src/folders/folder_guards.hpp"
#include "src/folders/folder_replies.hpp"
#include "src/folders/local_item.hpp"
#include "src/folders/unsynced_state.hpp"
#include "src/lib/engines.hpp"
#include "src/lib/server_budget.hpp"
#include "support/log.hpp"
#include "text/unicode.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables inlined here
// (operator new and delete of the frame are a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::desktop {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFoldersChanged =
    "les dossiers synchronisés ont changé pendant l'ajout : réessayez";
constexpr const char* kEarlierStateUnmarked =
    "l'état laissé par une synchronisation précédente de ce dossier n'a pas pu être mis à jour : ";

// The last component of a path's text, trailing separators and "."
// components ignored (".../Ostrel/." names the folder Ostrel).
std::string_view last_component(std::string_view text) {
  for (;;) {
    while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
    auto slash = text.rfind('/');
    std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
    if (last != "." || slash == std::string_view::npos) return last;
    text = text.substr(0, slash + 1);
  }
}

// The local files of one containing folder's sub-folder not yet uploaded;
// an error of the check counts as none.
std::size_t pending_uploads(const ClientConfig& config, const SyncFolder& folder, const std::string& sub_path) {
  auto changes = local_changes(config, folder, sub_path);
  return changes ? changes->size() : 0;
}

// One containing folder's old local copy of the new folder.
struct OldCopy {
  SyncFolder containing;
  std::string sub_path;
};

// Steps 11-12 again, on the configuration about to be saved: no overlap, and
// the same containing folders as checked for uploads waiting (one removed
// meanwhile is not found; one added meanwhile was never checked).
Status check_again(const ClientConfig& c, const fs::path& new_local, const std::string& new_remote,
                   const std::vector<RemoteContainment>& checked) {
  if (auto overlap = check_folder_overlap(c.folders, new_local, new_remote); !overlap) {
    return Error("Impossible : " + overlap.error().message() + ".");
  }
  const auto now_containing = folders_containing_remote(c.folders, new_remote);
  for (const auto& pair : checked) {
    if (std::find(now_containing.begin(), now_containing.end(), pair) == now_containing.end()) {
      return Error(kFolderNotFound);
    }
  }
  if (now_containing.size() != checked.size()) return Error(kFoldersChanged);
  return {};
}

// The containing folders' copies of the new folder, from the configuration as
// saved: only a folder still configured has its copy moved.
std::vector<OldCopy> old_copies_in(const ClientConfig& saved, const std::vector<RemoteContainment>& pairs,
                                   const fs::path& new_local) {
  std::vector<OldCopy> copies;
  for (const auto& [id, sub_path] : pairs) {
    const SyncFolder* containing = folder_by_id(saved.folders, id);
    if (!containing) continue;
    const fs::path copy = containing->local / sub_path;
    std::error_code ec;
    (void)fs::status(copy, ec);
    if (!ec && !same_path(copy, new_local)) copies.push_back({*containing, sub_path});
  }
  return copies;
}

// Each copy goes once its folder's state has forgotten it.
void trash_old_copies(const std::shared_ptr<shell::RecycleBin>& bin, const ClientConfig& saved,
                      const std::vector<OldCopy>& copies) {
  for (const auto& [containing, sub_path] : copies) {
    const fs::path& root = containing.local;
    const fs::path copy = root / sub_path;
    Status moved;
    if (!reached_without_links(root, sub_path)) {
      moved = Error("le chemin local passe par un lien symbolique");
    } else if (!bin) {
      moved = Error("corbeille du système indisponible");
    } else if (Status forgot = forget_in_state(saved, containing, sub_path); !forgot) {
      moved = std::move(forgot);
    } else {
      moved = bin->move_to_trash(copy);
    }
    if (!moved) {
      log::warn(kLogTarget, "{} : copie non mise à la corbeille ({})", utf8_lossy(copy.native()),
                moved.error().message());
    }
  }
}

}  // namespace

Task<Result<ViewSnapshot>> add_sync_folder(AppHandle app, std::string local, bool make_ostrel, std::string remote,
                                           bool create_remote) {
  // From the first check to the last move, no other change runs.
  auto lane = co_await app->host.change_lane.lock();
  ServerBudget budget(*app->clock);
  // 1-2. The chosen path.
  if (local.find('\0') != std::string::npos) co_return Error("dossier local invalide");
  const std::string trimmed(trim_white_space(local));
  if (trimmed.empty()) co_return Error("choisissez un dossier sur cet ordinateur");
  fs::path chosen(trimmed);
  if (make_ostrel && last_component(trimmed) != "Ostrel") chosen /= "Ostrel";

  // 3-6. The guards, on the canonical form of the chosen path.
  const GuardPlaces places = current_guard_places();
  if (auto refused = folder_guard_refusal(canonical_or_same(chosen), places)) co_return Error(*refused);

  // 7-8. The local folder, then the guards again once its links are resolved
  // (a link or ".." may lead somewhere the chosen text did not show).
  std::error_code ec;
  fs::create_directories(chosen, ec);
  if (ec) co_return Error("création de " + utf8_lossy(chosen.native()) + " : " + ec.message());
  const fs::path new_local = canonical_or_same(chosen);
  if (auto refused = folder_guard_refusal(new_local, places)) co_return Error(*refused);

  // 9-11. The server folder's path, the configuration and the overlaps.
  auto new_remote = normalize_remote(remote);
  if (!new_remote) co_return Error("dossier du serveur invalide");
  auto loaded = load_config();
  if (!loaded) co_return Error(loaded.error().message());
  const ClientConfig config = std::move(loaded).value();
  if (auto overlap = check_folder_overlap(config.folders, new_local, *new_remote); !overlap) {
    co_return Error("Impossible : " + overlap.error().message() + ".");
  }

  // 12. Folders whose server folder contains the new one: nothing of the
  // sub-folder may be waiting for upload there.
  const auto pairs = folders_containing_remote(config.folders, *new_remote);
  for (const auto& [id, sub_path] : pairs) {
    const SyncFolder* containing = folder_by_id(config.folders, id);
    if (!containing) co_return Error(kFolderNotFound);
    std::size_t pending = 0;
    try {
      pending = co_await run_blocking(app->runtime->blocking(), pending_uploads, config, *containing, sub_path);
    } catch (const std::exception& e) {
      co_return Error(e.what());
    }
    if (pending >= 1) {
      co_return Error("« " + sub_path + " » contient dans " + utf8_lossy(containing->local.native()) + " " +
                      std::to_string(pending) +
                      " fichier(s) pas encore envoyé(s) au serveur. Attendez la fin de la synchronisation, puis "
                      "réessayez.");
    }
  }

  // 13. The server folder, when asked; one that exists already is fine.
  if (create_remote && !new_remote->empty()) {
    auto client = account_client(config);
    if (!client) co_return Error(client.error().message());
    auto created = co_await budget.within(create_remote_dir(*client, *new_remote));
    if (!created) {
      co_return Error("création du dossier « " + *new_remote + " » sur le serveur : " + created.error().message());
    }
  }

  SyncFolder added;
  added.id = folder_id_for(new_local);
  added.local = new_local;
  added.remote = *new_remote;
  // A state an earlier pairing of this folder left is marked as such before
  // client.json names the folder again (no engine runs for it until then):
  // what the user removed meanwhile is no deletion to send, whichever pass
  // comes first, before or after a restart.
  Status marked = co_await run_blocking(app->runtime->blocking(), mark_earlier_pairing, config, added);
  if (!marked) co_return Error(kEarlierStateUnmarked + marked.error().message());

  // 14-16. Engines stopped, the configuration changed and saved. Another
  // command may have changed client.json since step 10: the overlap and the
  // containing folders are checked again on the configuration being saved.
  co_await stop_engines(app);
  bool refused = false;
  auto change = [&](ClientConfig& c) -> Status {
    Status checked = check_again(c, new_local, *new_remote, pairs);
    if (!checked) {
      refused = true;
      return checked;
    }
    for (const auto& [id, sub_path] : pairs) {
      SyncFolder* containing = folder_by_id(c.folders, id);
      auto& unsynced = containing->unsynced;
      if (std::find(unsynced.begin(), unsynced.end(), sub_path) == unsynced.end()) unsynced.push_back(sub_path);
    }
    c.folders.push_back(added);
    return {};
  };
  auto saved = update_config(change);
  if (!saved) {
    // Refused as at steps 11-12, nothing saved: the engines run again.
    if (refused) co_await start_engines(app);
    co_return Error(saved.error().message());
  }

  // 17-20. Old copies to the recycle bin, engines restarted, the look.
  co_await run_blocking(app->runtime->blocking(), trash_old_copies, app->services.recycle_bin, *saved,
                        old_copies_in(*saved, pairs, new_local));
  co_await start_engines(app);
  if (make_ostrel && app->services.folder_look) {
    auto look = app->services.folder_look;
    std::optional<std::string> exe = shell::current_exe();
    if (exe->empty()) exe.reset();
    boost::asio::post(app->runtime->blocking(), [look, new_local, exe] { decorate_folder(new_local, *look, exe); });
  }
  co_return build_snapshot(app);
}

Task<Result<ViewSnapshot>> setup_folder(AppHandle app, std::optional<std::string> parent) {
  std::string local;
  if (parent) {
    local = *parent;
  } else if (auto home = shell::known_folder(shell::KnownFolder::Profile)) {
    local = home->native();
  } else {
    local = ".";
  }
  co_return co_await add_sync_folder(std::move(app), std::move(local), true, "", false);
}

Task<Result<ViewSnapshot>> remove_folder(AppHandle app, std::string id) {
  auto lane = co_await app->host.change_lane.lock();
  auto loaded = load_config();
  if (!loaded) co_return Error(loaded.error().message());
  if (!folder_by_id(loaded->folders, id)) co_return Error(kFolderNotFound);
  co_await stop_engines(app);
  auto change = [&id](ClientConfig& c) -> Status {
    std::erase_if(c.folders, [&id](const SyncFolder& f) { return f.id == id; });
    return {};
  };
  auto saved = update_config(change);
  if (!saved) co_return Error(saved.error().message());
  co_await start_engines(app);
  co_return build_snapshot(app);
}

namespace {

Task<Result<std::string>> add_folder_command(AppHandle app, shell::Invocation inv) {
  auto local = inv.text("local");
  if (!local) co_return std::move(local).error();
  auto make_ostrel = inv.boolean("makeOstrel");
  if (!make_ostrel) co_return std::move(make_ostrel).error();
  auto remote = inv.text("remote");
  if (!remote) co_return std::move(remote).error();
  auto create_remote = inv.boolean("createRemote");
  if (!create_remote) co_return std::move(create_remote).error();
  co_return view_reply(co_await add_sync_folder(app, *local, *make_ostrel, *remote, *create_remote));
}

Task<Result<std::string>> setup_folder_command(AppHandle app, shell::Invocation inv) {
  auto parent = inv.optional_text("parent");
  if (!parent) co_return std::move(parent).error();
  co_return view_reply(co_await setup_folder(app, *parent));
}

Task<Result<std::string>> remove_folder_command(AppHandle app, shell::Invocation inv) {
  auto id = inv.text("id");
  if (!id) co_return std::move(id).error();
  co_return view_reply(co_await remove_folder(app, *id));
}

}  // namespace

void register_folder_setup_commands(CommandBodies& bodies) {
  register_async_command(bodies, "add_folder", add_folder_command);
  register_async_command(bodies, "setup_folder", setup_folder_command);
  register_async_command(bodies, "remove_folder", remove_folder_command);
}

}  // namespace ostrel::desktop
