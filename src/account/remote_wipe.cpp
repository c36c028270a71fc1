#include "src/account/remote_wipe.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <utility>
#include <vector>

#include "api/api_client.hpp"
#include "api/endpoints.hpp"
#include "config/config_paths.hpp"
#include "engine/engine.hpp"
#include "engine/safe_fs.hpp"
#include "runtime/select.hpp"
#include "support/os_error.hpp"
#include "src/lib/engines.hpp"
#include "src/account/wipe_report.hpp"
#include "src/lib/status_pipeline.hpp"
#include "src/remember/saved_password.hpp"
#include "support/log.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables inlined here
// (operator new and delete of the frame are a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::desktop {

namespace {

namespace fs = std::filesystem;

// The mount a folder is on: its file system (st_dev) and, where the system
// tells, the mount itself, so that a bind mount of a folder of the same file
// system counts as another mount too.
struct Mount {
  dev_t dev = 0;
  std::uint64_t id = 0;
  bool has_id = false;
  bool operator==(const Mount&) const = default;
};

Result<Mount> mount_of(int fd) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &stx) != 0) return os_error_from_errno();
  Mount m;
  m.dev = ::makedev(stx.stx_dev_major, stx.stx_dev_minor);
  m.has_id = (stx.stx_mask & STATX_MNT_ID) != 0;
  m.id = m.has_id ? stx.stx_mnt_id : 0;
  return m;
}

// The folder `name` of dir, not through a link, and only when it is on
// `mount`; EXDEV when it lies beyond a mount point.
Result<UniqueFd> open_dir_on(int dir, const std::string& name, const Mount& mount) {
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_error_from_errno();
  UniqueFd opened(fd);
  auto here = mount_of(fd);
  if (!here) return std::move(here).error();
  if (!(*here == mount)) return os_error_from_errno(EXDEV);
  return opened;
}

// A listing of the folder dir from its start; dir itself stays open.
DIR* listing_of(int dir) {
  const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  DIR* listing = ::fdopendir(copy);
  if (!listing) {
    const int err = errno;
    ::close(copy);
    errno = err;
    return nullptr;
  }
  ::rewinddir(listing);  // the copy shares dir's offset
  return listing;
}

// The root of a folder to wipe, opened and read, and the mount it is on: a
// root that cannot be read is a failure, never an empty folder.
Result<std::pair<UniqueFd, Mount>> open_wiped_root(const fs::path& root) {
  auto fd = open_root(root);
  if (!fd) return std::move(fd).error().context("dossier " + root.string() + " illisible");
  DIR* listing = listing_of(fd->get());
  if (!listing) return os_error_from_errno().context("dossier " + root.string() + " illisible");
  errno = 0;
  const bool read = ::readdir(listing) != nullptr || errno == 0;
  const int err = errno;
  ::closedir(listing);
  if (!read) return os_error_from_errno(err).context("dossier " + root.string() + " illisible");
  auto mount = mount_of(fd->get());
  if (!mount) return std::move(mount).error().context("dossier " + root.string() + " illisible");
  return std::pair<UniqueFd, Mount>(std::move(fd).value(), *mount);
}

// What became of one path the state knows.
enum class Removal {
  removed,
  absent,     // nothing there any more
  left,       // left by the rules: a folder, a link on the way, beyond a mount point
  unreached,  // could not be reached or removed (permissions, an I/O error)
};

int errno_of(const Error& e) {
  const auto* code = e.find<std::error_code>();
  return code ? code->value() : EIO;
}

// A failure to reach or remove an entry: gone, left on purpose, or out of
// reach. A folder that may be listed but not entered is out of reach (EACCES),
// never "nothing to remove".
Removal removal_after(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return Removal::absent;
    case ELOOP:
    case EXDEV:
    case EBUSY:
    case EISDIR:
      return Removal::left;
    default:
      return Removal::unreached;
  }
}

// Removes the non-directory entry at rel below the root, never through a
// link nor beyond a mount point.
Removal remove_known_file(int root, const Mount& mount, std::string_view rel) {
  if (!is_safe_relative(rel)) return Removal::left;
  Result<UniqueFd> dir = open_dir_at(root, "", false);
  const std::string_view parent = parent_of(rel);
  for (std::size_t at = 0; dir && !parent.empty() && at <= parent.size();) {
    std::size_t slash = parent.find('/', at);
    if (slash == std::string_view::npos) slash = parent.size();
    dir = open_dir_on(dir->get(), std::string(parent.substr(at, slash - at)), mount);
    at = slash + 1;
  }
  if (!dir) return removal_after(errno_of(dir.error()));
  const std::string leaf(leaf_of(rel));
  struct stat st {};
  if (::fstatat(dir->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return removal_after(errno);
  if (S_ISDIR(st.st_mode)) return Removal::left;
  if (::unlinkat(dir->get(), leaf.c_str(), 0) != 0) return removal_after(errno);
  return Removal::removed;
}

// Below dir, on its mount and never through a link: every directory removed
// once emptied (the deepest first), and with `everything` every other entry
// first; what lies beyond a mount point is neither entered nor removed. One
// descriptor a level.
void remove_below(int dir, const Mount& mount, bool everything) {
  std::vector<std::string> folders, others;
  {
    DIR* listing = listing_of(dir);
    if (!listing) return;
    while (const dirent* e = ::readdir(listing)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN ? folders : others).emplace_back(name);
    }
    ::closedir(listing);
  }
  for (const auto& name : folders) {
    auto child = open_dir_on(dir, name, mount);
    if (child) {
      remove_below(child->get(), mount, everything);
      (void)::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    } else if (everything && (errno_of(child.error()) == ENOTDIR || errno_of(child.error()) == ELOOP)) {
      (void)::unlinkat(dir, name.c_str(), 0);  // no folder after all: a file or a link
    }
  }
  if (everything)
    for (const auto& name : others) (void)::unlinkat(dir, name.c_str(), 0);
}

// The program's trash with what it holds on its own mount; a folder mounted
// inside it stays, with its content. A link in its place is removed as a link.
void remove_trash(const fs::path& trash) {
  const int fd = ::open(trash.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOTDIR || errno == ELOOP) (void)::unlink(trash.c_str());
    return;
  }
  UniqueFd opened(fd);
  auto mount = mount_of(fd);
  if (!mount) return;
  remove_below(fd, *mount, true);
  (void)::rmdir(trash.c_str());
}

// The files and conflict copies the state knows, then the directories left
// empty, then the state file; the files removed. An error: the root could not
// be read, or known paths could not be reached; the state file then stays, for
// the next check to find them.
Result<std::uint64_t> wipe_folder(const Engine& engine) {
  auto root = open_wiped_root(engine.local_root);
  if (!root) return std::move(root).error();
  const int dir = root->first.get();
  const Mount& mount = root->second;
  std::uint64_t count = 0, unreached = 0;
  const auto remove = [&](std::string_view path) {
    const Removal r = remove_known_file(dir, mount, path);
    count += r == Removal::removed ? 1 : 0;
    unreached += r == Removal::unreached ? 1 : 0;
  };
  for (const auto& [path, base] : engine.state.files) remove(path);
  for (const auto& [copy, original] : engine.state.conflicts) remove(copy);
  remove_below(dir, mount, false);
  if (unreached)
    return Error("dossier " + engine.local_root.string() + " : " + std::to_string(unreached) +
                 " chemin(s) connu(s) hors d'atteinte");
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

Task<Result<bool>> ask_wipe_order(ClientConfig config) {
  auto client = http_client(config.server, config.token);
  if (!client) co_return std::move(client).error();
  auto order = co_await get_wipe(*client);
  if (!order) co_return std::move(order).error();
  co_return order->wipe;
}

Task<Result<std::uint64_t>> carry_out_wipe(ClientConfig config, std::function<Task<void>()> stop_engines_first,
                                           ServerBudget budget) {
  auto client = http_client(config.server, config.token);
  if (!client) co_return std::move(client).error();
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
    auto wiped = wipe_folder(*engine);
    if (!wiped) co_return std::move(wiped).error();
    total += *wiped;
  }
  // 5. Reported. Until the server takes it, the wipe is remembered on the
  // disk, so that its order, still pending there, never wipes again what a
  // later sign-in of this device brings back (wipe_report.hpp).
  const PendingWipeReport report{config.server, config.token, config.device_id.value_or("")};
  if (Status kept = save_pending_wipe_report(report); !kept)
    log::warn("ostrel_client", "effacement : trace du signalement non écrite : {}", kept.error().message());
  if (Status sent = co_await budget.within(send_wiped(*client)); sent) {
    (void)forget_pending_wipe_report();
  } else {
    log::warn("ostrel_client", "effacement non signalé au serveur, signalé plus tard : {}", sent.error().message());
  }
  // 6-7. The configuration and the trash.
  if (Status s = delete_config_files(); !s) co_return s.error();
  auto trash = trash_dir();
  if (!trash) co_return std::move(trash).error();
  remove_trash(*trash);
  // 8-9.
  log::warn("ostrel_client", "poste effacé à la demande de l'administrateur : {} fichier(s) retirés", total);
  co_return total;
}

Task<Result<std::optional<std::uint64_t>>> wipe_if_ordered(ClientConfig config,
                                                           std::function<Task<void>()> stop_engines_first,
                                                           bool* began, ServerBudget budget) {
  // 1-3. The order.
  auto ordered = co_await ask_wipe_order(config);
  if (!ordered) co_return std::move(ordered).error();
  if (!*ordered) co_return std::optional<std::uint64_t>{};
  if (began) *began = true;
  // 4-9.
  auto wiped = co_await carry_out_wipe(std::move(config), std::move(stop_engines_first), budget);
  if (!wiped) co_return std::move(wiped).error();
  co_return std::optional<std::uint64_t>(*wiped);
}

Task<void> remote_wipe_check(AppHandle app, ClientConfig config) {
  if (wipe_check_running.exchange(true)) co_return;
  struct Release {
    ~Release() { wipe_check_running.store(false); }
  } release;
  // The question, outside the change lane: the server may take its time
  // (within the transfer's own stall limit) without keeping a command
  // waiting, and no automatic re-sign-in starts the engines before the answer
  // is in, however late it comes.
  if (auto current = load_config()) config = std::move(current).value();
  auto ordered = co_await ask_wipe_order(config);
  // Asked and answered: no order (any longer). Not answered: a pending erase
  // stays pending, and the re-sign-in gate does nothing while it is.
  if (ordered && !*ordered) app->host.wipe_pending.store(false);
  if (!ordered || !*ordered) {
    try_auto_relogin(app);
    co_return;
  }
  // The order: carried out in the lane, on the configuration as it is then
  // (a sign-in meanwhile may have brought a new session of the same device);
  // one of another device or server is not this order's.
  auto lane = co_await app->host.change_lane.lock();
  if (auto current = load_config()) {
    if (current->server != config.server || current->device_id != config.device_id) {
      log::warn("ostrel_client", "effacement demandé pour un poste qui n'est plus configuré ici : ignoré");
      co_return;
    }
    config = std::move(current).value();
  }
  // Named before the co_await (GCC 12, see runtime/runtime.hpp).
  std::function<Task<void>()> stop = [app]() { return stop_engines(app); };
  ServerBudget budget(*app->clock);
  auto wiped = co_await carry_out_wipe(std::move(config), std::move(stop), budget);
  if (!wiped) {
    leave_wipe_pending(app, wiped.error());
    co_return;
  }
  app->host.wipe_pending.store(false);
  const std::uint64_t n = *wiped;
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
