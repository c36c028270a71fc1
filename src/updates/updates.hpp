// The update steps: the check, the download with its verification, the
// installation and the periodic watcher, and the commands that run them.
//
// Every step reports through the update state (update_state.hpp) and never
// fails towards its caller: the commands reply null or "" whatever happens.
// Waits (network, sleeps, stopping the engines) are made with no lock held;
// sleeps use the desktop's clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/lib/commands.hpp"
#include "src/lib/host.hpp"
#include "src/updates/update_state.hpp"
#include "src/updates/updater.hpp"

namespace ostrel::desktop {

// The updater's settings registered with the application (the manifest's
// `updater` plugin entry: its endpoints and public key). A missing
// registration is a programming error (std::logic_error).
updates::UpdaterConfig registered_updater_config(const AppHandle& app);

// The manifest addresses of one check, in order: the maker's fixed manifest
// (on the host of the registered endpoint, path /updates/ostrel/latest.json),
// then, when `server` is given, that address without its trailing "/"
// followed by /updates/latest.json. A failure is the URL parser's error.
Result<std::vector<std::string>> update_endpoints(const updates::UpdaterConfig& registered,
                                                  const std::optional<std::string>& server);

using FindUpdate = std::function<Task<Result<std::optional<updates::Release>>>(AppHandle)>;
using FetchInstaller =
    std::function<Task<Result<std::string>>(const updates::Release&, updates::ChunkCallback on_chunk)>;

// Asks the update servers; the newer release, none, or the error to show.
// The whole check has kCheckDeadline (on the desktop's clock): a server that
// answers too slowly fails it with kCheckTooSlow.
Task<Result<std::optional<updates::Release>>> find_update(AppHandle app);

inline constexpr Duration kCheckDeadline = std::chrono::seconds(60);
inline constexpr std::string_view kCheckTooSlow = "les serveurs de mise à jour n'ont pas répondu dans les 60 secondes";

// The download's deadline, from its start: kDownloadBaseTime, plus the time
// its size takes at kDownloadFloorSpeed (bytes per second); the size is the
// announced length, or what arrived so far when none was announced. Past it
// the download fails with kDownloadTooSlow.
inline constexpr Duration kDownloadBaseTime = std::chrono::seconds(60);
inline constexpr std::uint64_t kDownloadFloorSpeed = 64 * 1024;
inline constexpr std::string_view kDownloadTooSlow = "le téléchargement était trop lent et a été abandonné";
Duration download_time_allowed(std::uint64_t size);

// One check: checking, then uptodate, available or error.
Task<void> check_for_update(AppHandle app);

// Downloads and verifies the pending release: downloading (progress at most
// every 150 ms), then ready or error. `fetch` defaults to the updater's download.
Task<void> update_download(AppHandle app);
Task<void> update_download_with(AppHandle app, FetchInstaller fetch);

// Installs the verified installer once no synchronisation runs (at most 60
// waits of 5 s), the engines stopped; restarts the engines when it fails.
Task<void> update_install(AppHandle app);

// Checks after 60 s, then 3600 s after the end of each pass, while
// `auto_update` is on; never returns.
Task<void> update_watcher(AppHandle app);
Task<void> update_watcher_with(AppHandle app, FindUpdate find);
void spawn_update_watcher(AppHandle app);

// update_state (sync), update_check, check_update, install_update,
// update_download, update_install (async).
void register_update_commands(CommandBodies& bodies);

}  // namespace ostrel::desktop
