/*
 * Turns a folder id or a server path into a configured folder, then acts on it. The commands that
 * open or reveal something read the configuration afresh, work out a local path and wait for the
 * opener, whose status becomes either null or an error. The remaining ones answer directly,
 * without waiting for anything. Task bodies take their arguments by value because the coroutine
 * may resume after the caller's own objects are gone.
 */
#include "src/folders/folder_lookup.hpp"

#include "config/folders.hpp"
#include "src/folders/folder_replies.hpp"
#include "src/folders/selective_sync.hpp"
#include "src/lib/engines.hpp"
#include "src/lib/opener_answers.hpp"
#include "text/unicode.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables (a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::desktop {

namespace fs = std::filesystem;

// Returns a copy, since the loaded configuration ends with this call. With one configured folder
// "a", the id "b" still yields "a"; with two folders, the same id gives kFolderNotFound.
Result<SyncFolder> find_folder(const std::optional<std::string>& id) {
  auto loaded = load_config();
  if (!loaded) return Error(kNotConnected);
  const auto& folders = loaded->folders;
  if (const SyncFolder* f = folder_by_id(folders, id.value_or(""))) return *f;
  if (folders.size() == 1) return folders.front();
  return Error(kFolderNotFound);
}

Task<Status> open_folder_root(AppHandle app, std::optional<std::string> folder) {
  auto found = find_folder(folder.value_or(""));
  if (!found) co_return std::move(found).error();
  co_return co_await opener_open_path(app, utf8_lossy(found->local.native()));
}

namespace {

using Body = Result<std::string>;

// The result of try_load_config goes to folder_rows as it is; this body has no branch that answers
// kNotConnected.
Body sync_folders_command(const AppHandle& app, const shell::Invocation&) {
  return folder_rows_json(folder_rows(app, try_load_config()));
}

Task<Body> reveal_folder_command(AppHandle app, shell::Invocation inv) {
  auto id = inv.optional_text("folder");
  if (!id) co_return std::move(id).error();
  auto found = find_folder(*id);
  if (!found) co_return std::move(found).error();
  co_return null_or(co_await opener_reveal(app, utf8_lossy(found->local.native())));
}

Task<Body> open_folder_command(AppHandle app, shell::Invocation inv) {
  auto id = inv.optional_text("folder");
  if (!id) co_return std::move(id).error();
  co_return null_or(co_await open_folder_root(app, *id));
}

// The id is not resolved through find_folder: a missing one reaches send_to_engine as the empty
// id. A false return means the answer was not delivered, and the user is told to restart the sync.
Body mass_delete_command(const AppHandle& app, const shell::Invocation& inv) {
  auto id = inv.optional_text("folder");
  if (!id) return std::move(id).error();
  auto confirm = inv.boolean("confirm");
  if (!confirm) return std::move(confirm).error();
  if (!send_to_engine(app, id->value_or(""), EngineMsg::MassDelete{*confirm}))
    return Error("synchro arrêtée : relancez-la puis réessayez");
  return std::string("null");
}

Body show_ignored_command(const AppHandle& app, const shell::Invocation&) {
  // The event's payload is JSON text, hence its inner quotes. The result of emit is dropped, so
  // the reply is null either way.
  show_main_window(app);
  (void)app->app().emit("focus-section", "\"ignored\"");
  return std::string("null");
}

Task<Body> reveal_local_command(AppHandle app, shell::Invocation inv) {
  auto path = inv.text("path");
  if (!path) co_return std::move(path).error();
  auto loaded = load_config();
  if (!loaded) co_return Error(kNotConnected);
  auto found = find_folder_for_remote(loaded->folders, *path);
  if (!found) co_return Error(kNotInSyncedFolder);
  const SyncFolder& folder = found->first;
  // Appending an empty path would add a trailing separator ("/a/b" becomes "/a/b/"), so the
  // folder's own root is used unchanged.
  const fs::path target = found->second.empty() ? folder.local : folder.local / found->second;
  co_return null_or(co_await opener_reveal(app, utf8_lossy(target.native())));
}

}  // namespace

void register_folder_lookup_commands(CommandBodies& bodies) {
  register_sync_command(bodies, "sync_folders", sync_folders_command);
  register_async_command(bodies, "reveal_folder", reveal_folder_command);
  register_async_command(bodies, "open_folder", open_folder_command);
  register_sync_command(bodies, "mass_delete", mass_delete_command);
  register_sync_command(bodies, "show_ignored", show_ignored_command);
  register_async_command(bodies, "reveal_local", reveal_local_command);
}

}  // namespace ostrel::desktop
