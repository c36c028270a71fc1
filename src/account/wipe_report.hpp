// The report of a remote wipe the server has not taken yet.
//
// A wipe carried out on this computer is told to the server (POST
// /api/devices/wiped), which then clears its order. When that report fails,
// the order stays pending on the server and would wipe again whatever a later
// sign-in of the same device brings back. So before the report is sent, the
// wipe writes `wipe_report.json` in the configuration folder (flushed, renamed
// into place, the folder flushed): the server address, the wiped session's
// token and the device id. The record is reported again at every start of the
// program and by every sign-in on this computer before it writes client.json,
// and removed (the removal flushed) once the server has taken the report.
//
// Reporting twice is harmless while no session of that device has started
// here since the wipe: the only order it can clear is the one already carried
// out. A sign-in that gets the record's device back therefore reports the
// record first and removes it before it writes client.json; when either
// fails, the sign-in fails and nothing of it is kept. A sign-in that gets
// another device leaves the record to the next start.
#pragma once

#include <optional>
#include <string>

#include "api/auth_records.hpp"
#include "src/lib/host.hpp"
#include "src/lib/server_budget.hpp"
#include "support/error.hpp"

namespace ostrel::desktop {

struct PendingWipeReport {
  std::string server;
  std::string token;
  std::string device_id;  // "" when the session had none
  friend bool operator==(const PendingWipeReport&, const PendingWipeReport&) = default;
};

// Durable once it returns without error.
Status save_pending_wipe_report(const PendingWipeReport& report);
// None when there is no record (or none that can be read: a record this
// program did not write whole is no instruction).
std::optional<PendingWipeReport> load_pending_wipe_report();
// Removed, the removal flushed; no record is no error.
Status forget_pending_wipe_report();

// POST /api/devices/wiped with that session, within the budget.
Task<Status> send_wipe_report(const std::string& server, const std::string& token, ServerBudget& budget);

// At start, in the change lane: the record reported with its own session and
// removed once the server took it; kept on any failure.
Task<void> report_pending_wipe(AppHandle app);

// For a sign-in, once the server gave the new session and before anything
// local is written: a record of the same server and device is reported with
// that session and removed. An error when it could not be reported or removed.
Task<Status> settle_pending_wipe_report(const std::string& server, const LoginResponse& reply,
                                        ServerBudget& budget);

inline constexpr std::string_view kUnreportedWipe = "effacement précédent de ce poste non signalé au serveur : ";

}  // namespace ostrel::desktop
