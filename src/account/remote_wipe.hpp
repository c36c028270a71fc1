// The remote wipe ordered by the server's administrator, fetched when the
// server refused the session.
//
// wipe_if_ordered asks GET /api/devices/wipe (ask_wipe_order); with `wipe`
// true it carries the order out (carry_out_wipe): the engines stopped first
// (`stop_engines_first`), then every file and conflict copy the folders' state
// files know removed, the directories left empty (deepest first), the state
// files, the record of the report to come (wipe_report.hpp), POST
// /api/devices/wiped (the record removed once the server took it),
// client.json, status.json and the `corbeille` folder. Paths from a state file
// are plain relative names walked from the folder's canonical root one
// component at a time without following links, so nothing outside the root is
// ever removed, and a link is removed as a link. No walk (the known files, the
// emptied directories, the trash) enters a directory on another mount than
// its root's (another file system, or a bind mount): what lies beyond a mount
// point stays. Files the state does not know stay, with the directories that
// hold them.
//
// A folder whose root is not a directory that could hold its files (missing,
// not a directory, a link loop: local_root_missing) is passed over, its state
// files removed. Any other failure once the order is known (a root that
// cannot be opened and read, a known path that cannot be reached, such as one
// in a folder that may be listed but not entered, the configuration folder
// out of reach) sets `*began` and leaves the order pending, the folder's state
// file kept: the server is told only once every known path there is was
// reached.
//
// remote_wipe_check runs one wipe check at a time: a check started while one
// runs does nothing. It asks for the order outside the host's change lane, on
// no budget but the transfer's own stall limit, so a late answer keeps no
// command waiting and is still an answer; only then does it hand over to the
// automatic re-sign-in gate (no order, or the order could not be asked) or
// take the lane to carry the order out, on the configuration loaded once it
// has it (the one given when none loads; nothing when it names another
// server or device). After a wipe it forgets the saved password, notifies the
// user, resets the tray and shows the main window. A wipe that began and
// failed leaves the erase pending (Host::wipe_pending): the tray says so, no
// automatic re-sign-in and no engine start follow, and the check is repeated
// every kWipeRetryPeriod (and at an engine start or a resume) until one
// completes the wipe or finds the order withdrawn.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "config/client_config.hpp"
#include "src/lib/host.hpp"
#include "src/lib/server_budget.hpp"

namespace ostrel::desktop {

// Whether the server orders this device's wipe.
Task<Result<bool>> ask_wipe_order(ClientConfig config);

// An order known to stand, carried out; the files removed. The report is
// awaited within `budget` (remote_wipe_check's: kLaneServerLimit); one not
// taken in time is left to the record, as any failure of it is.
Task<Result<std::uint64_t>> carry_out_wipe(ClientConfig config, std::function<Task<void>()> stop_engines_first,
                                           ServerBudget budget);

// None: no order; a count: the files removed. The order is awaited as long as
// the transfer lasts; the report within `budget`.
Task<Result<std::optional<std::uint64_t>>> wipe_if_ordered(ClientConfig config,
                                                           std::function<Task<void>()> stop_engines_first,
                                                           bool* began = nullptr,
                                                           ServerBudget budget = ServerBudget::unlimited());

Task<void> remote_wipe_check(AppHandle app, ClientConfig config);

inline constexpr std::chrono::seconds kWipeRetryPeriod{600};

inline constexpr std::string_view kWipeTitle = "Ostrel retiré de ce poste";

}  // namespace ostrel::desktop
