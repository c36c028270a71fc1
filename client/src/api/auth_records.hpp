// The sign-in records: the request written to /api/auth/login, its reply and the user.
//
// `LoginRequest` is written compact with its seven keys in order, absent values as null.
// `LoginResponse` and `UserInfo` are read strictly (see entry.hpp for the shared rules);
// the trailing `email`, `has_avatar`, `notify_share` and `notify_drop` of the array form of
// a `UserInfo` may be left out and then take their defaults. The password is only ever
// written into the request body: no debugging form of these records exists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace ostrel {

namespace json {
class Reader;
}
class HttpRequest;

// The platform named at sign-in: this build's operating system.
extern const char* const kPlatformName;

struct LoginRequest {
  std::string login;
  std::string password;
  std::optional<std::string> device_name;
  std::optional<std::string> platform;        // kPlatformName by default
  std::optional<std::string> client_version;  // the client library's version by default
  std::optional<std::string> device_id;
  bool web = false;

  LoginRequest();
};

struct UserInfo {
  std::string id;
  std::string login;
  std::optional<std::string> display_name;
  std::string role;
  std::string status;
  std::string auth_source;
  std::optional<std::int64_t> quota_bytes;
  std::int64_t created_at = 0;
  std::optional<std::string> email;
  bool has_avatar = false;
  bool notify_share = true;
  bool notify_drop = true;

  friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

struct LoginResponse {
  std::string token;
  UserInfo user;
  std::optional<std::string> device_id;
  std::string instance_id;

  friend bool operator==(const LoginResponse&, const LoginResponse&) = default;
};

// The request as compact JSON.
std::string login_request_json(const LoginRequest& req);
// The request as the body of `request`, with Content-Type application/json unless one is set.
HttpRequest& login_body(HttpRequest& request, const LoginRequest& req);

Result<LoginResponse> deserialize_login_response(std::string_view body);
Status deserialize_user_info(json::Reader& r, UserInfo& out);
// A whole body holding one `UserInfo` (the reply of /api/me).
Result<UserInfo> deserialize_user_info_body(std::string_view body);

}  // namespace ostrel
