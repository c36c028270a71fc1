// Writing of heartbeats; reading of devices, notifications, server figures and small replies.
#include "api/device_records.hpp"

#include <array>

#include "api/http.hpp"
#include "client_version.hpp"
#include "json/json.hpp"

namespace ostrel {

Heartbeat::Heartbeat() : client_version(std::string(kClientVersion)) {}

namespace {

using json::Presence;

constexpr std::array<std::string_view, 8> kDeviceStates = {"ok",     "syncing", "sleeping", "stopped",
                                                           "paused", "blocked", "lost",     "disconnected"};

constexpr json::FieldSpec kDeviceFields[] = {
    {"id"},
    {"user_login"},
    {"name"},
    {"platform", Presence::optional_in_object},
    {"client_version", Presence::optional_in_object},
    {"state"},
    {"status"},
    {"last_seen_at", Presence::optional_in_object},
    {"pending_count"},
    {"last_sync_ok_at", Presence::optional_in_object},
    {"last_error", Presence::optional_in_object},
    {"question", Presence::optional},
    {"question_at", Presence::optional},
};
constexpr json::RecordSpec kDeviceSpec{"DeviceInfo", kDeviceFields};

constexpr json::FieldSpec kNotificationFields[] = {
    {"id"}, {"kind"}, {"title"}, {"body"}, {"link", Presence::optional_in_object}, {"created_at"}, {"read"},
};
constexpr json::RecordSpec kNotificationSpec{"Notification", kNotificationFields};

constexpr json::FieldSpec kServerInfoFields[] = {
    {"login"},
    {"display_name", Presence::optional_in_object},
    {"role"},
    {"version"},
    {"used_bytes"},
    {"quota_bytes", Presence::optional_in_object},
    {"trash_bytes"},
    {"server", Presence::optional_in_object},
};
constexpr json::RecordSpec kServerInfoSpec{"ServerInfo", kServerInfoFields};

constexpr json::FieldSpec kServerDetailsFields[] = {
    {"uptime_secs"},
    {"disk_total_bytes", Presence::optional_in_object},
    {"disk_free_bytes", Presence::optional_in_object},
    {"users_active"},
    {"users_total"},
    {"devices"},
    {"devices_alert"},
    {"used_bytes"},
    {"trash_bytes"},
};
constexpr json::RecordSpec kServerDetailsSpec{"ServerDetails", kServerDetailsFields};

constexpr json::FieldSpec kApiErrorFields[] = {{"error"}, {"message"}};
constexpr json::RecordSpec kApiErrorSpec{"ApiErrorBody", kApiErrorFields};

constexpr json::FieldSpec kCFields[] = {{"code"}};
constexpr json::RecordSpec kCSpec{"C", kCFields};

constexpr json::FieldSpec kWFields[] = {{"wipe"}};
constexpr json::RecordSpec kWSpec{"W", kWFields};

Status read_device(json::Reader& r, DeviceInfo& d) {
  d = DeviceInfo{};
  return r.read_record(kDeviceSpec, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: return r.read_string(d.id);
      case 1: return r.read_string(d.user_login);
      case 2: return r.read_string(d.name);
      case 3: return r.read_optional_string(d.platform);
      case 4: return r.read_optional_string(d.client_version);
      case 5: return r.read_string(d.state);
      case 6: return deserialize_device_state(r, d.status);
      case 7: return r.read_optional_i64(d.last_seen_at);
      case 8: return r.read_i64(d.pending_count);
      case 9: return r.read_optional_i64(d.last_sync_ok_at);
      case 10: return r.read_optional_string(d.last_error);
      case 11: return r.read_optional_string(d.question);
      default: return r.read_optional_i64(d.question_at);
    }
  });
}

Status read_notification(json::Reader& r, Notification& n) {
  n = Notification{};
  return r.read_record(kNotificationSpec, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: return r.read_i64(n.id);
      case 1: return r.read_string(n.kind);
      case 2: return r.read_string(n.title);
      case 3: return r.read_string(n.body);
      case 4: return r.read_optional_string(n.link);
      case 5: return r.read_i64(n.created_at);
      default: return r.read_bool(n.read);
    }
  });
}

Status read_server_details(json::Reader& r, ServerDetails& s) {
  s = ServerDetails{};
  return r.read_record(kServerDetailsSpec, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: return r.read_i64(s.uptime_secs);
      case 1: return r.read_optional_i64(s.disk_total_bytes);
      case 2: return r.read_optional_i64(s.disk_free_bytes);
      case 3: return r.read_i64(s.users_active);
      case 4: return r.read_i64(s.users_total);
      case 5: return r.read_i64(s.devices);
      case 6: return r.read_i64(s.devices_alert);
      case 7: return r.read_i64(s.used_bytes);
      default: return r.read_i64(s.trash_bytes);
    }
  });
}

}  // namespace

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

HttpRequest& heartbeat_body(HttpRequest& request, const Heartbeat& hb) {
  return request.body(heartbeat_json(hb), "application/json");
}

Status deserialize_device_state(json::Reader& r, DeviceState& out) {
  std::size_t idx = 0;
  if (Status s = r.read_variant(kDeviceStates, idx); !s) return s;
  out = static_cast<DeviceState>(idx);
  return {};
}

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
  if (!st) return st.error();
  return out;
}

Status deserialize_notification(json::Reader& r, std::optional<Notification>& out) {
  return r.read_optional(out, [&](Notification& n) { return read_notification(r, n); });
}

int notification_field(std::string_view key) {
  for (std::size_t i = 0; i < std::size(kNotificationFields); ++i) {
    if (kNotificationFields[i].key == key) return static_cast<int>(i);
  }
  return 7;
}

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

Status deserialize_server_details(json::Reader& r, std::optional<ServerDetails>& out) {
  return r.read_optional(out, [&](ServerDetails& s) { return read_server_details(r, s); });
}

Result<ServerInfo> deserialize_server_info(std::string_view body) {
  ServerInfo s;
  Status st = json::read_whole(body, [&](json::Reader& r) {
    return r.read_record(kServerInfoSpec, [&](std::size_t i) -> Status {
      switch (i) {
        case 0: return r.read_string(s.login);
        case 1: return r.read_optional_string(s.display_name);
        case 2: return r.read_string(s.role);
        case 3: return r.read_string(s.version);
        case 4: return r.read_i64(s.used_bytes);
        case 5: return r.read_optional_i64(s.quota_bytes);
        case 6: return r.read_i64(s.trash_bytes);
        default: return deserialize_server_details(r, s.server);
      }
    });
  });
  if (!st) return st.error();
  return s;
}

Result<ApiErrorBody> deserialize_api_error_body(std::string_view text) {
  ApiErrorBody b;
  Status st = json::read_whole(text, [&](json::Reader& r) {
    return r.read_record(kApiErrorSpec, [&](std::size_t i) -> Status {
      return i == 0 ? r.read_string(b.error) : r.read_string(b.message);
    });
  });
  if (!st) return st.error();
  return b;
}

Result<C> deserialize_c(std::string_view body) {
  C c;
  Status st = json::read_whole(body, [&](json::Reader& r) {
    return r.read_record(kCSpec, [&](std::size_t) { return r.read_string(c.code); });
  });
  if (!st) return st.error();
  return c;
}

Result<W> deserialize_w(std::string_view body) {
  W w;
  Status st = json::read_whole(body, [&](json::Reader& r) {
    return r.read_record(kWSpec, [&](std::size_t) { return r.read_bool(w.wipe); });
  });
  if (!st) return st.error();
  return w;
}

}  // namespace ostrel
