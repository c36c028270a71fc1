// The remote wipe ordered by the server's administrator, fetched when the
// server refused the session.
//
// wipe_if_ordered asks GET /api/devices/wipe; with `wipe` true it has the
// engines stopped first (`stop_engines_first`), then removes every file and
// conflict copy the folders' state files know, the directories left empty
// (deepest first), the state files, client.json, status.json and the
// `corbeille` folder, and reports POST /api/devices/wiped. Paths from a state
// file are plain relative names walked from the folder's canonical root one
// component at a time without following links, so nothing outside the root is
// ever removed, and a link is removed as a link. Neither walk (the known
// files, the emptied directories) enters a directory on another mount than
// its root's (another file system, or a bind mount): what lies beyond a mount
// point stays. Files the state does not know stay, with the directories that
// hold them.
//
// A folder whose root is not a directory that could hold its files (missing,
// not a directory, a link loop: local_root_missing) is passed over, its state
// files removed. Any other failure once the order is known (a root that
// cannot be opened and read, the configuration folder out of reach) sets
// `*began` and leaves the order pending: the server is told only once every
// root there is was walked.
//
// remote_wipe_check runs one wipe check at a time: a check started while one
// runs does nothing. The check holds the host's change lane, and works on the
// configuration loaded once it has it (the one given when none loads). With no
// order, or when the order could not be asked, it hands over to the automatic
// re-sign-in gate; after a wipe it forgets the saved password, notifies the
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

// None: no order; a count: the files removed. Both requests are awaited
// within `budget` (remote_wipe_check's: kLaneServerLimit): an order not
// fetched in time is an order that could not be asked (nothing removed, the
// order left as it was), a report not sent in time is dropped as any failure
// of it is.
Task<Result<std::optional<std::uint64_t>>> wipe_if_ordered(ClientConfig config,
                                                           std::function<Task<void>()> stop_engines_first,
                                                           bool* began = nullptr,
                                                           ServerBudget budget = ServerBudget::unlimited());

Task<void> remote_wipe_check(AppHandle app, ClientConfig config);

inline constexpr std::chrono::seconds kWipeRetryPeriod{600};

inline constexpr std::string_view kWipeTitle = "Ostrel retiré de ce poste";

}  // namespace ostrel::desktop
