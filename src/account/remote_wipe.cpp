#include "src/account/remote_wipe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "api/api_client.hpp"
#include "api/endpoints.hpp"
#include "config/config_paths.hpp"
#include "engine/engine.hpp"
#include "engine/safe_fs.hpp"
#include "runtime/select.hpp"
#include "src/lib/engines.hpp"
#include "src/lib/status_pipeline.hpp"
#include "src/remember/saved_password.hpp"
#include "support/log.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables inlined here
// (operator new and delete of the frame are a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::desktop {

namespace {

namespace fs = std::filesystem;

// Removes the non-directory entry at rel below root, never through a link.
bool remove_known_file(const fs::path& root, std::string_view rel) {
  if (!is_safe_relative(rel)) return false;
  auto root_fd = open_root(root);
  if (!root_fd) return false;
  auto dir = open_dir_at(root_fd->get(), parent_of(rel), false);
  if (!dir) return false;
  const std::string leaf(leaf_of(rel));
  struct stat st {};
  if (::fstatat(dir->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::unlinkat(dir->get(), leaf.c_str(), 0) == 0;
}

// Every directory below root (root excluded, links not followed), deepest
// first, the walk's order kept among equals; each removed when empty.
void remove_emptied_directories(const fs::path& root) {
  std::vector<std::pair<std::size_t, std::string>> dirs;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (!it->is_symlink(sec) && it->is_directory(sec)) {
      const std::string rel = fs::relative(it->path(), root, sec).generic_string();
      if (!sec) dirs.emplace_back(static_cast<std::size_t>(std::count(rel.begin(), rel.end(), '/')) + 1, rel);
    }
  }
  std::stable_sort(dirs.begin(), dirs.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [depth, rel] : dirs) (void)remove_empty_dir_at(root, rel);
}

std::uint64_t wipe_folder(const Engine& engine) {
  std::uint64_t count = 0;
  for (const auto& [path, base] : engine.state.files) count += remove_known_file(engine.local_root, path) ? 1 : 0;
  for (const auto& [copy, original] : engine.state.conflicts)
    count += remove_known_file(engine.local_root, copy) ? 1 : 0;
  remove_emptied_directories(engine.local_root);
  std::error_code ec;
  fs::remove(engine.state_path, ec);
  return count;
}

std::atomic<bool> wipe_check_running{false};

// Repeats the check while the erase stays pending; one loop per Host.
Task<void> repeat_pending_wipe(AppHandle app) {
  for (;;) {
    while (app->host.wipe_pending.load()) {
      co_await sleep_for(*app->clock, kWipeRetryPeriod);
      retry_pending_wipe(app);
    }
    app->host.wipe_retries.store(false);
    // Pending again since the test above: this loop goes on, unless another took over.
    if (!app->host.wipe_pending.load() || app->host.wipe_retries.exchange(true)) co_return;
  }
}

void leave_wipe_pending(const AppHandle& app, const Error& error) {
  log::warn("ostrel_client", "effacement demandé par le serveur inachevé : {}", error.full());
  app->host.wipe_pending.store(true);
  show_status_line(app, std::string(kWipeUnfinishedLine));
  if (!app->host.wipe_retries.exchange(true)) spawn_detached(app, repeat_pending_wipe(app));
}

}  // namespace

Task<Result<std::optional<std::uint64_t>>> wipe_if_ordered(ClientConfig config,
                                                           std::function<Task<void>()> stop_engines_first,
                                                           bool* began, ServerBudget budget) {
  // 1-3. The order.
  auto client = http_client(config.server, config.token);
  if (!client) co_return std::move(client).error();
  auto order = co_await budget.within(get_wipe(*client));
  if (!order) co_return std::move(order).error();
  if (!order->wipe) co_return std::optional<std::uint64_t>{};
  if (began) *began = true;
  // No engine writes into a folder while it is emptied.
  if (stop_engines_first) co_await stop_engines_first();
  // 4. The folders, in their order.
  std::uint64_t total = 0;
  for (const auto& folder : config.folders) {
    // A root that is gone (an unplugged disk), or is no directory at all,
    // holds nothing of this folder on this computer; opening would refuse it
    // and leave the whole order undone.
    if (local_root_missing(folder)) {
      log::warn("ostrel_client", "effacement : dossier {} absent ou n'est pas un dossier, ignoré",
                folder.local.string());
      std::error_code ec;
      for (const auto& state : missing_root_state_files(config, folder)) fs::remove(state, ec);
      continue;
    }
    auto engine = open_sync_folder(config, folder);
    if (!engine) co_return std::move(engine).error();
    total += wipe_folder(*engine);
  }
  // 5. Reported; the outcome is not used.
  (void)co_await budget.within(send_wiped(*client));
  // 6-7. The configuration and the trash.
  if (Status s = delete_config_files(); !s) co_return s.error();
  auto trash = trash_dir();
  if (!trash) co_return std::move(trash).error();
  std::error_code ec;
  fs::remove_all(*trash, ec);
  // 8-9.
  log::warn("ostrel_client", "poste effacé à la demande de l'administrateur : {} fichier(s) retirés", total);
  co_return std::optional<std::uint64_t>(total);
}

Task<void> remote_wipe_check(AppHandle app, ClientConfig config) {
  if (wipe_check_running.exchange(true)) co_return;
  struct Release {
    ~Release() { wipe_check_running.store(false); }
  } release;
  // The whole check in the change lane, on the configuration as it is then.
  auto lane = co_await app->host.change_lane.lock();
  if (auto current = load_config()) config = std::move(current).value();
  // Named before the co_await (GCC 12, see runtime/runtime.hpp).
  std::function<Task<void>()> stop = [app]() { return stop_engines(app); };
  bool began = false;
  ServerBudget budget(*app->clock);
  auto wiped = co_await wipe_if_ordered(std::move(config), std::move(stop), &began, budget);
  if (!wiped && began) {
    leave_wipe_pending(app, wiped.error());
    co_return;
  }
  // Asked and answered: no order (any longer). Not answered: a pending erase
  // stays pending, and the re-sign-in gate does nothing while it is.
  if (wiped) app->host.wipe_pending.store(false);
  if (!wiped || !*wiped) {
    try_auto_relogin(app);
    co_return;
  }
  const std::uint64_t n = **wiped;
  co_await stop_engines(app);
  Prefs prefs = app->services.load_login_prefs();
  delete_saved_password(prefs.server, prefs.login);
  notify_user(app, std::string(kWipeTitle),
              "À la demande de l'administrateur, " + std::to_string(n) +
                  " fichier(s) synchronisé(s) ont été retirés de cet ordinateur.");
  on_status_change(app, std::nullopt);
  show_main_window(app);
}

}  // namespace ostrel::desktop
