// Writing of heartbeats; reading of devices, notifications, server figures and small replies.
#include "api/device_records.hpp"

#include <array>

#include "api/http.hpp"
#include "client_version.hpp"
#include "json/json.hpp"
#include "json/record.hpp"

namespace ostrel {

// Converts between the JSON of the API and the client's record structs. For reading, each record
// has a constexpr table that ties JSON keys to members, and the functions below run such a table
// over a json::Reader, at the top level through read_whole or nested inside another record.
// Heartbeats go the other way, through a json::Writer, and a new one starts with the client's own
// version filled in. Failures travel back as Status or Result, and a list is handed over only when
// all its elements were read.
Heartbeat::Heartbeat() : client_version(std::string(kClientVersion)) {}

namespace {

using json::Presence;

// The position of a name is the numeric value of its DeviceState, because reading and writing cast
// between index and enum: "sleeping" is at 2, like DeviceState::sleeping. A new state must go to
// the same place in both, and into the message of device_state_variant, which spells the names out
// again.
constexpr std::array<std::string_view, 8> kDeviceStates = {"ok",     "syncing", "sleeping", "stopped",
                                                           "paused", "blocked", "lost",     "disconnected"};

// question and question_at stay last, since the array form may leave out only trailing values.
// state is plain text taken as it comes, while status goes through deserialize_device_state and
// fails on a name that is not in kDeviceStates.
constexpr json::Record kDeviceRecord{"DeviceInfo", {
    json::member<&DeviceInfo::id>("id"),
    json::member<&DeviceInfo::user_login>("user_login"),
    json::member<&DeviceInfo::name>("name"),
    json::member<&DeviceInfo::platform>("platform", Presence::optional_in_object),
    json::member<&DeviceInfo::client_version>("client_version", Presence::optional_in_object),
    json::member<&DeviceInfo::state>("state"),
    json::custom<DeviceInfo>("status", Presence::required,
                             [](json::Reader& r, DeviceInfo& d) { return deserialize_device_state(r, d.status); }),
    json::member<&DeviceInfo::last_seen_at>("last_seen_at", Presence::optional_in_object),
    json::member<&DeviceInfo::pending_count>("pending_count"),
    json::member<&DeviceInfo::last_sync_ok_at>("last_sync_ok_at", Presence::optional_in_object),
    json::member<&DeviceInfo::last_error>("last_error", Presence::optional_in_object),
    json::member<&DeviceInfo::question>("question", Presence::optional),
    json::member<&DeviceInfo::question_at>("question_at", Presence::optional),
}};

// The order here is visible outside: notification_field returns a key's position in this table, so
// moving a row changes the numbers its callers get.
constexpr json::Record kNotificationRecord{"Notification", {
    json::member<&Notification::id>("id"),
    json::member<&Notification::kind>("kind"),
    json::member<&Notification::title>("title"),
    json::member<&Notification::body>("body"),
    json::member<&Notification::link>("link", Presence::optional_in_object),
    json::member<&Notification::created_at>("created_at"),
    json::member<&Notification::read>("read"),
}};

constexpr json::Record kServerDetailsRecord{"ServerDetails", {
    json::member<&ServerDetails::uptime_secs>("uptime_secs"),
    json::member<&ServerDetails::disk_total_bytes>("disk_total_bytes", Presence::optional_in_object),
    json::member<&ServerDetails::disk_free_bytes>("disk_free_bytes", Presence::optional_in_object),
    json::member<&ServerDetails::users_active>("users_active"),
    json::member<&ServerDetails::users_total>("users_total"),
    json::member<&ServerDetails::devices>("devices"),
    json::member<&ServerDetails::devices_alert>("devices_alert"),
    json::member<&ServerDetails::used_bytes>("used_bytes"),
    json::member<&ServerDetails::trash_bytes>("trash_bytes"),
}};

// server is itself a record, so it is read by the same function that the header exposes, which
// gives an empty optional for null.
constexpr json::Record kServerInfoRecord{"ServerInfo", {
    json::member<&ServerInfo::login>("login"),
    json::member<&ServerInfo::display_name>("display_name", Presence::optional_in_object),
    json::member<&ServerInfo::role>("role"),
    json::member<&ServerInfo::version>("version"),
    json::member<&ServerInfo::used_bytes>("used_bytes"),
    json::member<&ServerInfo::quota_bytes>("quota_bytes", Presence::optional_in_object),
    json::member<&ServerInfo::trash_bytes>("trash_bytes"),
    json::custom<ServerInfo>("server", Presence::optional_in_object,
                             [](json::Reader& r, ServerInfo& s) { return deserialize_server_details(r, s.server); }),
}};

constexpr json::Record kApiErrorRecord{"ApiErrorBody", {
    json::member<&ApiErrorBody::error>("error"),
    json::member<&ApiErrorBody::message>("message"),
}};

constexpr json::Record kCRecord{"C", {json::member<&C::code>("code")}};

constexpr json::Record kWRecord{"W", {json::member<&W::wipe>("wipe")}};

Status read_device(json::Reader& r, DeviceInfo& d) {
  // The reset comes first so that a key missing from the input leaves the default, not a value
  // from an earlier use of the object.
  d = DeviceInfo{};
  return kDeviceRecord.read(r, d);
}

Status read_notification(json::Reader& r, Notification& n) {
  n = Notification{};
  return kNotificationRecord.read(r, n);
}

Status read_server_details(json::Reader& r, ServerDetails& s) {
  s = ServerDetails{};
  return kServerDetailsRecord.read(r, s);
}

}  // namespace

// Returning data() as a C string works because the views cover whole string literals, which end in
// a null byte. The value is used as an index directly, so it must be one of the declared
// enumerators.
const char* to_string(DeviceState s) { return kDeviceStates[static_cast<std::size_t>(s)].data(); }

std::string heartbeat_json(const Heartbeat& hb) {
  json::Writer w;
  w.begin_object();
  write_state_field(w, hb.state);
  w.key("pending_count").i64(hb.pending_count);
  w.key("last_sync_ok_at").optional_i64(hb.last_sync_ok_at);
  w.key("last_error").optional_string(hb.last_error);
  w.key("client_version").optional_string(hb.client_version);
  w.key("locked").boolean(hb.locked);
  w.end_object();
  return std::move(w).take();
}

// The heartbeat is turned into text right here, so hb need not outlive the call even if the
// request is sent later.
HttpRequest& heartbeat_body(HttpRequest& request, const Heartbeat& hb) {
  return request.body(heartbeat_json(hb), "application/json");
}

// out is written only after the name was recognised; on failure it keeps its old value.
Status deserialize_device_state(json::Reader& r, DeviceState& out) {
  std::size_t idx = 0;
  if (Status s = r.read_variant(kDeviceStates, idx); !s) return s;
  out = static_cast<DeviceState>(idx);
  return {};
}

// The counterpart for a bare string without a JSON reader. The comparison is exact, so "OK" is
// refused while "ok" gives DeviceState::ok.
Result<DeviceState> device_state_variant(std::string_view text) {
  for (std::size_t i = 0; i < kDeviceStates.size(); ++i) {
    if (kDeviceStates[i] == text) return static_cast<DeviceState>(i);
  }
  return Error("unknown variant `" + std::string(text) +
               "`, expected one of `ok`, `syncing`, `sleeping`, `stopped`, `paused`, `blocked`, `lost`, "
               "`disconnected`");
}

Result<std::vector<DeviceInfo>> deserialize_device_info(std::string_view body) {
  std::vector<DeviceInfo> out;
  Status st = json::read_whole(body, [&](json::Reader& r) {
    return r.read_array([&]() -> Status {
      DeviceInfo d;
      if (Status s = read_device(r, d); !s) return s;
      out.push_back(std::move(d));
      return {};
    });
  });
  // Elements read before the bad one are dropped with out; the caller sees only the error.
  if (!st) return st.error();
  return out;
}

Status deserialize_notification(json::Reader& r, std::optional<Notification>& out) {
  return r.read_optional(out, [&](Notification& n) { return read_notification(r, n); });
}

int notification_field(std::string_view key) { return static_cast<int>(kNotificationRecord.index_of(key)); }

Result<std::vector<Notification>> deserialize_notifications(std::string_view body) {
  std::vector<Notification> out;
  Status st = json::read_whole(body, [&](json::Reader& r) {
    return r.read_array([&]() -> Status {
      Notification n;
      if (Status s = read_notification(r, n); !s) return s;
      out.push_back(std::move(n));
      return {};
    });
  });
  if (!st) return st.error();
  return out;
}

// Serves both as a public function and as the reader of the server member in kServerInfoRecord.
Status deserialize_server_details(json::Reader& r, std::optional<ServerDetails>& out) {
  return r.read_optional(out, [&](ServerDetails& s) { return read_server_details(r, s); });
}

Result<ServerInfo> deserialize_server_info(std::string_view body) {
  ServerInfo s;
  Status st = json::read_whole(body, [&](json::Reader& r) {
    // s is freshly constructed, so the table can run on it without the reset that the read_
    // helpers do.
    return kServerInfoRecord.read(r, s);
  });
  if (!st) return st.error();
  return s;
}

// A body that is not JSON of this shape gives an error, never a partly filled record, so a caller
// must be ready for a refusal without these fields.
Result<ApiErrorBody> deserialize_api_error_body(std::string_view text) {
  ApiErrorBody b;
  Status st = json::read_whole(text, [&](json::Reader& r) {
    return kApiErrorRecord.read(r, b);
  });
  if (!st) return st.error();
  return b;
}

Result<C> deserialize_c(std::string_view body) {
  C c;
  Status st = json::read_whole(body, [&](json::Reader& r) {
    return kCRecord.read(r, c);
  });
  if (!st) return st.error();
  return c;
}

Result<W> deserialize_w(std::string_view body) {
  W w;
  Status st = json::read_whole(body, [&](json::Reader& r) {
    return kWRecord.read(r, w);
  });
  if (!st) return st.error();
  return w;
}

}  // namespace ostrel
