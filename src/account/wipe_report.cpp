/*
 * Keeps a small JSON record on disk of a wipe the server has yet to hear of, and gets it
 * delivered. Saving, loading and forgetting go through report_path, so they act on the same name.
 * Two coroutines build on them: report_pending_wipe sends with the record's own token,
 * settle_pending_wipe_report with the token of a fresh sign-in. Both load, send and only then
 * forget, so a failed send leaves the record for another try.
 */
#include "src/account/wipe_report.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "api/api_client.hpp"
#include "api/endpoints.hpp"
#include "config/config_paths.hpp"
#include "json/json.hpp"
#include "support/log.hpp"
#include "support/os_error.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables inlined here
// (operator new and delete of the frame are a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::desktop {

namespace {

// The order here is the field index that load_pending_wipe_report switches on: 0 is server, 1 is
// token, and anything else falls to device_id. Reordering or adding an entry means changing that
// switch too.
constexpr std::array<json::FieldSpec, 3> kReportFields = {{
    {"server", json::Presence::required},
    {"token", json::Presence::required},
    {"device_id", json::Presence::required},
}};
constexpr json::RecordSpec kReportRecord{"PendingWipeReport", kReportFields};

Result<std::filesystem::path> report_path() {
  auto dir = config_dir();
  if (!dir) return std::move(dir).error();
  return path_join(*dir, "wipe_report.json");
}

std::string report_json(const PendingWipeReport& r) {
  json::Writer w(json::Layout::pretty);
  w.begin_object();
  w.key("server").string(r.server);
  w.key("token").string(r.token);
  w.key("device_id").string(r.device_id);
  w.end_object();
  return std::move(w).take();
}

}  // namespace

Status save_pending_wipe_report(const PendingWipeReport& report) {
  auto path = report_path();
  if (!path) return std::move(path).error();
  return replace_private_file(*path, report_json(report));
}

std::optional<PendingWipeReport> load_pending_wipe_report() {
  auto path = report_path();
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  const std::string bytes = std::move(text).str();
  PendingWipeReport r;
  json::Reader reader(bytes);
  Status s = reader.read_record(kReportRecord, [&](std::size_t field) -> Status {
    switch (field) {
      case 0: return reader.read_string(r.server);
      case 1: return reader.read_string(r.token);
      default: return reader.read_string(r.device_id);
    }
  });
  // r may be partly filled when reading stops, so it is returned only if both the record and
  // finish() succeed.
  if (!s || !reader.finish()) return std::nullopt;
  return r;
}

Status forget_pending_wipe_report() {
  auto path = report_path();
  if (!path) return std::move(path).error();
  if (::unlink(path->c_str()) != 0) {
    // Returns before the folder is flushed, since this call removed nothing.
    if (errno == ENOENT) return {};
    return os_error_from_errno();
  }
  // The removal on the disk too: a record that came back after a sign-in of
  // its device would clear that session's orders.
  const int dir = ::open(path->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return os_error_from_errno();
  const int synced = ::fsync(dir);
  // Copied before close, which may overwrite errno.
  const int err = errno;
  ::close(dir);
  if (synced != 0) return os_error_from_errno(err);
  return {};
}

// Both strings are held by reference across the wait, so the caller must keep them alive until the
// task ends.
Task<Status> send_wipe_report(const std::string& server, const std::string& token, ServerBudget& budget) {
  auto client = http_client(server, token);
  if (!client) co_return std::move(client).error();
  co_return co_await budget.within(send_wiped(*client));
}

// The lane is taken before the record is read and held to the end, so login, which takes the same
// lane, cannot settle the record between the load and the removal here.
Task<void> report_pending_wipe(AppHandle app) {
  auto lane = co_await app->host.change_lane.lock();
  auto pending = load_pending_wipe_report();
  if (!pending) co_return;
  ServerBudget budget(*app->clock);
  Status sent = co_await send_wipe_report(pending->server, pending->token, budget);
  if (!sent) {
    log::warn("ostrel_client", "effacement de ce poste toujours non signalé au serveur : {}", sent.error().message());
    co_return;
  }
  if (Status gone = forget_pending_wipe_report(); !gone)
    log::warn("ostrel_client", "effacement signalé, trace non retirée : {}", gone.error().message());
}

// Takes no lane itself, since login already holds it. The address is compared as exact text, so
// server must be in the same normalised form as the saved one. A reply without a device id never
// matches, not even a record whose device_id is empty.
Task<Status> settle_pending_wipe_report(const std::string& server, const LoginResponse& reply,
                                        ServerBudget& budget) {
  auto pending = load_pending_wipe_report();
  if (!pending) co_return Status{};
  // Another device's wipe: this session cannot meet its order, and the record
  // waits for the next start.
  if (pending->server != server || !reply.device_id || pending->device_id != *reply.device_id) co_return Status{};
  // This device's: its new session tells the server, before anything of the
  // sign-in is kept.
  Status sent = co_await send_wipe_report(server, reply.token, budget);
  if (!sent) co_return Error(std::string(kUnreportedWipe) + sent.error().message());
  if (Status gone = forget_pending_wipe_report(); !gone)
    co_return Error("effacement précédent de ce poste signalé, sa trace n'a pu être retirée : " +
                    gone.error().message());
  co_return Status{};
}

}  // namespace ostrel::desktop
