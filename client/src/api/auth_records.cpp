// Writing of the sign-in request, reading of its reply and of the user record.
#include "api/auth_records.hpp"

#include "api/http.hpp"
#include "client_version.hpp"
#include "json/json.hpp"

namespace ostrel {

// The Windows build of the product sends "windows"; this build runs on Linux.
const char* const kPlatformName = "linux";

LoginRequest::LoginRequest() : platform(kPlatformName), client_version(std::string(kClientVersion)) {}

namespace {

using json::Presence;

constexpr json::FieldSpec kUserFields[] = {
    {"id"},
    {"login"},
    {"display_name", Presence::optional_in_object},
    {"role"},
    {"status"},
    {"auth_source"},
    {"quota_bytes", Presence::optional_in_object},
    {"created_at"},
    {"email", Presence::optional},
    {"has_avatar", Presence::optional},
    {"notify_share", Presence::optional},
    {"notify_drop", Presence::optional},
};
constexpr json::RecordSpec kUserSpec{"UserInfo", kUserFields};

constexpr json::FieldSpec kLoginFields[] = {
    {"token"},
    {"user"},
    {"device_id", Presence::optional_in_object},
    {"instance_id"},
};
constexpr json::RecordSpec kLoginSpec{"LoginResponse", kLoginFields};

}  // namespace

std::string login_request_json(const LoginRequest& q) {
  json::Writer w;
  w.begin_object();
  w.key("login").string(q.login);
  w.key("password").string(q.password);
  w.key("device_name").optional_string(q.device_name);
  w.key("platform").optional_string(q.platform);
  w.key("client_version").optional_string(q.client_version);
  w.key("device_id").optional_string(q.device_id);
  w.key("web").boolean(q.web);
  w.end_object();
  return std::move(w).take();
}

HttpRequest& login_body(HttpRequest& request, const LoginRequest& req) {
  return request.body(login_request_json(req), "application/json");
}

Status deserialize_user_info(json::Reader& r, UserInfo& u) {
  u = UserInfo{};
  return r.read_record(kUserSpec, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: return r.read_string(u.id);
      case 1: return r.read_string(u.login);
      case 2: return r.read_optional_string(u.display_name);
      case 3: return r.read_string(u.role);
      case 4: return r.read_string(u.status);
      case 5: return r.read_string(u.auth_source);
      case 6: return r.read_optional_i64(u.quota_bytes);
      case 7: return r.read_i64(u.created_at);
      case 8: return r.read_optional_string(u.email);
      case 9: return r.read_bool(u.has_avatar);
      case 10: return r.read_bool(u.notify_share);
      default: return r.read_bool(u.notify_drop);
    }
  });
}

Result<UserInfo> deserialize_user_info_body(std::string_view body) {
  UserInfo u;
  Status st = json::read_whole(body, [&](json::Reader& r) { return deserialize_user_info(r, u); });
  if (!st) return st.error();
  return u;
}

Result<LoginResponse> deserialize_login_response(std::string_view body) {
  LoginResponse out;
  Status st = json::read_whole(body, [&](json::Reader& r) {
    return r.read_record(kLoginSpec, [&](std::size_t i) -> Status {
      switch (i) {
        case 0: return r.read_string(out.token);
        case 1: return deserialize_user_info(r, out.user);
        case 2: return r.read_optional_string(out.device_id);
        default: return r.read_string(out.instance_id);
      }
    });
  });
  if (!st) return st.error();
  return out;
}

}  // namespace ostrel
