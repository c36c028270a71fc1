// Writing of the sign-in request, reading of its reply and of the user record.
#include "api/auth_records.hpp"

#include "api/http.hpp"
#include "client_version.hpp"
#include "json/json.hpp"
#include "json/record.hpp"

namespace ostrel {

// The Windows build of the product sends "windows"; this build runs on Linux.
const char* const kPlatformName = "linux";

// Only these two optional fields start with a value. The others stay absent until the caller sets
// them, and are then written as null.
LoginRequest::LoginRequest() : platform(kPlatformName), client_version(std::string(kClientVersion)) {}

namespace {

using json::Presence;

// The order matters for the array form, which goes by position. The four `Presence::optional`
// members come last because an array may end before them. `display_name` and `quota_bytes` have
// members after them, so they may be missing only from an object.
constexpr json::Record kUserRecord{"UserInfo", {
    json::member<&UserInfo::id>("id"),
    json::member<&UserInfo::login>("login"),
    json::member<&UserInfo::display_name>("display_name", Presence::optional_in_object),
    json::member<&UserInfo::role>("role"),
    json::member<&UserInfo::status>("status"),
    json::member<&UserInfo::auth_source>("auth_source"),
    json::member<&UserInfo::quota_bytes>("quota_bytes", Presence::optional_in_object),
    json::member<&UserInfo::created_at>("created_at"),
    json::member<&UserInfo::email>("email", Presence::optional),
    json::member<&UserInfo::has_avatar>("has_avatar", Presence::optional),
    json::member<&UserInfo::notify_share>("notify_share", Presence::optional),
    json::member<&UserInfo::notify_drop>("notify_drop", Presence::optional),
}};

// `user` goes through `deserialize_user_info`, so a user nested here follows the same rules as one
// that is a whole body. `device_id` may be left out of an object only, since `instance_id` follows
// it.
constexpr json::Record kLoginRecord{"LoginResponse", {
    json::member<&LoginResponse::token>("token"),
    json::custom<LoginResponse>("user", Presence::required,
                                [](json::Reader& r, LoginResponse& out) { return deserialize_user_info(r, out.user); }),
    json::member<&LoginResponse::device_id>("device_id", Presence::optional_in_object),
    json::member<&LoginResponse::instance_id>("instance_id"),
}};

}  // namespace

std::string login_request_json(const LoginRequest& q) {
  json::Writer w;
  w.begin_object();
  w.key("login").string(q.login);
  w.key("password").string(q.password);
  // The key is written even when the value is absent, so the object has the same seven keys for
  // every request.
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
  // The reset gives members missing from the input their defaults, such as true for
  // `notify_share`, and not values left from an earlier read into the same object. After a failure
  // `u` no longer holds its old contents.
  u = UserInfo{};
  return kUserRecord.read(r, u);
}

Result<UserInfo> deserialize_user_info_body(std::string_view body) {
  UserInfo u;
  Status st = json::read_whole(body, [&](json::Reader& r) { return deserialize_user_info(r, u); });
  // A failed read may leave `u` partly filled, so the status is checked before the record is
  // handed out.
  if (!st) return st.error();
  return u;
}

Result<LoginResponse> deserialize_login_response(std::string_view body) {
  LoginResponse out;
  Status st = json::read_whole(body, [&](json::Reader& r) {
    // `out` is newly built, so its defaults are already in place and no reset is needed.
    return kLoginRecord.read(r, out);
  });
  if (!st) return st.error();
  return out;
}

}  // namespace ostrel
