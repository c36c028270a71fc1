// The device, notification and server records of the API, and the small reply records.
//
// `Heartbeat` is written (compact, six keys in order, absent values as null). The others
// are read strictly, as every server record (see entry.hpp): unknown keys skipped, repeated
// keys refused, required keys checked, the array form accepted (a `DeviceInfo` may leave
// out its trailing `question` and `question_at`), integers exact in the signed 64-bit range.
// One bad element fails a whole list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/status.hpp"
#include "support/error.hpp"

namespace ostrel {

namespace json {
class Reader;
}
class HttpRequest;

struct Heartbeat {
  SyncState state = SyncState::syncing;
  std::int64_t pending_count = 0;
  std::optional<std::int64_t> last_sync_ok_at;
  std::optional<std::string> last_error;
  std::optional<std::string> client_version;  // the client library's version by default
  bool locked = false;

  Heartbeat();
};

std::string heartbeat_json(const Heartbeat& hb);
// The heartbeat as the body of `request`, with Content-Type application/json unless one is set.
HttpRequest& heartbeat_body(HttpRequest& request, const Heartbeat& hb);

enum class DeviceState : std::uint8_t { ok, syncing, sleeping, stopped, paused, blocked, lost, disconnected };

// "ok", "syncing", ... as the server writes them.
const char* to_string(DeviceState s);

struct DeviceInfo {
  std::string id;
  std::string user_login;
  std::string name;
  std::optional<std::string> platform;
  std::optional<std::string> client_version;
  std::string state;  // free text
  DeviceState status = DeviceState::ok;
  std::optional<std::int64_t> last_seen_at;
  std::int64_t pending_count = 0;
  std::optional<std::int64_t> last_sync_ok_at;
  std::optional<std::string> last_error;
  std::optional<std::string> question;  // "ask": was the last abrupt stop expected?
  std::optional<std::int64_t> question_at;

  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

struct Notification {
  std::int64_t id = 0;
  std::string kind;
  std::string title;
  std::string body;
  std::optional<std::string> link;
  std::int64_t created_at = 0;
  bool read = false;

  friend bool operator==(const Notification&, const Notification&) = default;
};

struct ServerDetails {
  std::int64_t uptime_secs = 0;
  std::optional<std::int64_t> disk_total_bytes;
  std::optional<std::int64_t> disk_free_bytes;
  std::int64_t users_active = 0;
  std::int64_t users_total = 0;
  std::int64_t devices = 0;
  std::int64_t devices_alert = 0;
  std::int64_t used_bytes = 0;
  std::int64_t trash_bytes = 0;

  friend bool operator==(const ServerDetails&, const ServerDetails&) = default;
};

struct ServerInfo {
  std::string login;
  std::optional<std::string> display_name;
  std::string role;
  std::string version;
  std::int64_t used_bytes = 0;
  std::optional<std::int64_t> quota_bytes;
  std::int64_t trash_bytes = 0;
  std::optional<ServerDetails> server;

  friend bool operator==(const ServerInfo&, const ServerInfo&) = default;
};

// The body of a refused reply.
struct ApiErrorBody {
  std::string error;
  std::string message;
};

// The one-time code of the web hand-off.
struct C {
  std::string code;
};

// The server's order to wipe this device.
struct W {
  bool wipe = false;
};

Result<std::vector<DeviceInfo>> deserialize_device_info(std::string_view body);
Status deserialize_device_state(json::Reader& r, DeviceState& out);
Result<DeviceState> device_state_variant(std::string_view text);

// A notification, or none for `null`.
Status deserialize_notification(json::Reader& r, std::optional<Notification>& out);
// The field a key names: id 0, kind 1, title 2, body 3, link 4, created_at 5, read 6, other 7.
int notification_field(std::string_view key);
Result<std::vector<Notification>> deserialize_notifications(std::string_view body);

Result<ServerInfo> deserialize_server_info(std::string_view body);
Status deserialize_server_details(json::Reader& r, std::optional<ServerDetails>& out);

Result<ApiErrorBody> deserialize_api_error_body(std::string_view text);
Result<C> deserialize_c(std::string_view body);
Result<W> deserialize_w(std::string_view body);

}  // namespace ostrel
