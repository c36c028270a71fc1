// The desktop host's shared state, `Host`, and the application handle through
// which every operation of the host reaches it.
//
// Host is created once with every field empty and registered with the shell
// before the application is built; it lives until the process ends. Each field
// sits behind a lock of its own (engines behind an asynchronous mutex, the rest
// behind ordinary mutexes that remember a failed holder). A reader copies what
// it needs and releases the lock before acting on the copy. One nesting exists:
// `available_update`, then `pending_question` (build_snapshot); nothing else
// holds one Host lock while taking another.
//
// Desktop is the application handle: the shell, the runtime and clock the
// host's tasks use, the engine seam, the neighbouring services and Host.
// Tasks hold a copy of the handle (AppHandle, shared).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client_version.hpp"
#include "engine/status.hpp"
#include "src/lib/engine_seam.hpp"
#include "src/lib/guarded.hpp"
#include "src/lib/services.hpp"
#include "platform/menu.hpp"
#include "platform/shell.hpp"
#include "runtime/cancel.hpp"
#include "runtime/clock.hpp"
#include "runtime/mutex.hpp"
#include "runtime/runtime.hpp"

namespace ostrel::desktop {

// One running engine.
struct EngineHandle {
  std::string folder;
  CancelToken cancel;
  JoinHandle<void> task;
};

enum class TrayState : std::uint8_t {
  Neutral = 0,
  UpToDate = 1,
  Syncing = 2,
  Paused = 3,
  Problem = 4,
  ReloginNeeded = 5,
};

// What has already been notified.
struct NotifyMemory {
  std::optional<std::string> last_error;
  std::int64_t last_conflict_at = 0;
  bool needs_login = false;
};

// The statuses of the current start of the engines, with that start's run
// number: a status of an engine of an earlier start is dropped.
struct FolderStatuses {
  std::map<std::string, FolderStatus> by_folder;
  std::uint64_t run = 0;
};

// A conflict copy kept by the answer "both", known by its place and its file
// (device, inode and change time, so that a new file reusing the inode is
// not taken for it): a later answer for that same file finds it settled.
struct KeptConflictCopy {
  std::string path;  // the copy's full path
  std::uint64_t device = 0, inode = 0;
  std::int64_t changed_ns = 0;
  friend bool operator==(const KeptConflictCopy&, const KeptConflictCopy&) = default;
};

struct AccountItems {
  std::shared_ptr<shell::MenuItem> web, sub, usage;
};

struct Host {
  // One change at a time: held for the whole body of every command that
  // changes the configuration, the engines or the local files (adding,
  // setting up and removing folders, set_synced, the exclusions, conflict
  // answers, pause and resume, sync with no engine running, sign-in, the
  // automatic re-sign-in, sign-out, the remote wipe, the update
  // installation), from its first check to its last move. Taken before
  // `lifecycle` and never by start_engines or stop_engines, so a holder may
  // await those; a holder never awaits anything that takes it (what it
  // starts for later, it spawns). Quitting does not wait for it.
  AsyncMutex change_lane;
  AsyncMutex engines_lock;
  std::vector<EngineHandle> engines;  // under engines_lock
  Guarded<FolderStatuses> folder_status;
  Guarded<std::map<std::string, EngineMsgSender>> engine_senders;
  Guarded<std::optional<FolderStatus>> last_status;
  Guarded<std::shared_ptr<shell::MenuItem>> status_item;
  Guarded<std::optional<AccountItems>> account_items;
  Guarded<std::shared_ptr<shell::MenuItem>> update_item;
  Guarded<std::optional<std::string>> available_update;
  Guarded<std::optional<MonoTime>> last_relogin_at;
  Guarded<std::optional<MonoTime>> syncing_since;
  Guarded<std::optional<DeviceQuestion>> pending_question;
  Guarded<NotifyMemory> notified;
  Guarded<TrayState> tray_state{TrayState::Neutral};
  Guarded<std::vector<KeptConflictCopy>> kept_conflict_copies;

  // An erase ordered by the server that began and could not be finished: no
  // automatic re-sign-in and no engine start until a later check completes it
  // (retry_pending_wipe). `wipe_retries` tells that the loop repeating the
  // check runs.
  std::atomic<bool> wipe_pending{false};
  std::atomic<bool> wipe_retries{false};
  // The token of the last refused session met outside the engines for which a
  // wipe check started (on_refused_session): one check per refused session.
  Guarded<std::optional<std::string>> refused_token;

  // Serialises whole runs of start_engines and stop_engines (a start does its
  // stop inside it), so that two restarts never leave two engines on a folder.
  AsyncMutex lifecycle;
  // Each start_engines holds a child of this token; stop_engines cancels it
  // (and puts a fresh one in its place) before it waits for `lifecycle`, so
  // that a start's network call (the paused heartbeat, sent once `lifecycle`
  // is released) is dropped rather than waited for.
  Guarded<CancelToken> starts;
  // Serialises the opening of the window `web`: a second opening waits for the
  // first and then only brings its window forward.
  AsyncMutex web_window_opening;
  // Serialises the shares: each one shows its page in the window `web` before
  // the next one starts.
  AsyncMutex share_queue;
};

struct Desktop {
  shell::App* shell = nullptr;  // set once the application is built
  Runtime* runtime = nullptr;
  const Clock* clock = nullptr;
  EngineOps engines;
  Services services;
  Host host;
  // How long stop_engines waits for one engine task before aborting it.
  Duration engine_stop_timeout = std::chrono::seconds(10);
  // Without a display the status line is also written to the log at each change.
  bool log_status_line = false;
  Guarded<std::string> logged_status_line;

  shell::App& app() const;
};

// A new handle with fresh Host state, the library's engine and the default services.
AppHandle make_desktop(Runtime& runtime, const Clock& clock);

// Registers the handle as the shell's managed state (once per shell).
void manage(shell::App& app, AppHandle handle);
void unmanage(shell::App& app);
// The registered handle; a programming error (std::logic_error "state() called
// before manage() for ostrel_desktop_lib::Host") before registration.
AppHandle desktop_of(shell::App& app);
Host& host_state(shell::App& app);
inline Host& host_state(const AppHandle& app) { return app->host; }

// Shows `main`, takes it out of the minimised state and focuses it; failures ignored.
void show_main_window(const AppHandle& app);

// Spawns a task on the host's runtime, forgetting its handle.
void spawn_detached(const AppHandle& app, Task<void> task);

inline constexpr std::string_view kLogTarget = "ostrel_desktop_lib";
inline constexpr std::string_view kAppVersion = "0.1.25";

}  // namespace ostrel::desktop
