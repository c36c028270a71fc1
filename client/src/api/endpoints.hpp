// The server's seventeen API endpoints, each as one awaitable call with its exact wire form.
//
// Every call goes through the request layer (api_client.hpp): the URL is `base` + the
// endpoint path, the bearer token is sent when the client holds one, and a status outside
// 200..299 becomes an ApiError, except a 409 on folder creation and a 404 on deletion,
// which count as success. Bodies of 2xx replies are read whole only where the endpoint
// answers JSON (within the caps of api_client.hpp), a download is handed back as a stream.
// A reply that is not the expected JSON is "error decoding response body" (not an ApiError).
// Arguments passed by reference must stay alive until the awaited call completes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.hpp"
#include "api/auth_records.hpp"
#include "api/device_records.hpp"
#include "api/entry.hpp"

namespace ostrel {

template <class T>
using Task = boost::asio::awaitable<T>;

// 1. POST /api/auth/login (with a client that holds no token).
Task<Result<LoginResponse>> login_call(const ApiClient& c, const LoginRequest& req);
// 2. POST /api/auth/logout.
Task<Status> logout_call(const ApiClient& c);
// 3. GET /api/me.
Task<Result<UserInfo>> get_me(const ApiClient& c);
// 4. GET /api/devices.
Task<Result<std::vector<DeviceInfo>>> get_devices(const ApiClient& c);
// 5. POST /api/devices/{id}/answer with {"answer": answer}; the id is sent as one encoded segment.
Task<Status> answer_device_question(const ApiClient& c, std::string_view device_id, std::string_view answer);
// 6. GET /api/notifications?after={after}&limit=50.
Task<Result<std::vector<Notification>>> get_notifications(const ApiClient& c, std::int64_t after);
// 7. GET /api/avatars/{login}: the image's bytes.
Task<Result<std::string>> get_avatar(const ApiClient& c, std::string_view login);
// 8. GET /api/tree?path={path}&recursive={true|false}; a 404 is an ApiError.
Task<Result<std::vector<Entry>>> get_tree(const ApiClient& c, std::string_view path, bool recursive);
// The same call for a large listing: each entry is handed to `each` in the
// order of the body as soon as its text has come (the body is never held
// whole, nor a vector of all entries). An error after some entries were
// handed (a body that turns out not to be a valid listing, a transfer that
// fails) leaves them to the caller to drop.
Task<Status> for_each_tree_entry(const ApiClient& c, std::string_view path, bool recursive,
                                 std::function<void(Entry&)> each);
// 9. PUT /api/files/{path}: the body streamed with its length; `base` is the hash of the
// version replaced, empty when the server lists none. A 409 `changed_on_server` means
// nothing was stored.
struct Upload {
  std::string path;  // server path
  std::string hash;  // x-ostrel-hash
  std::int64_t mtime_ms = 0;
  std::string base;  // x-ostrel-base, possibly empty
  BodySource body;   // its length is the content-length
};
Task<Result<Entry>> upload_file(const ApiClient& c, Upload upload);
// The same upload in two steps: handed to the transfer engine now, its reply read by
// finish_upload. With `after` (another upload, say), it is sent only once that request's
// exchange has ended with a 2xx reply, and never otherwise: finish_upload then fails
// with an error that is_not_sent recognises, and the upload can be made again.
StartedRequest start_upload(const ApiClient& c, Upload upload, const StartedRequest* after);
Task<Result<Entry>> finish_upload(StartedRequest started);
// The open file at `path` as an upload body, read in pieces; its size is measured now.
// Blocking: call it on a blocking worker.
Result<BodySource> file_body(const std::string& path);
// 10. POST /api/dirs/{path}; a 409 (already there) is success.
Task<Status> create_remote_dir(const ApiClient& c, std::string_view path);
// 11. DELETE /api/files/{path}, with x-ostrel-base when given; a 404 is success.
Task<Status> delete_remote_file(const ApiClient& c, std::string_view path, std::optional<std::string> base);
// 12. GET /api/files/{path}: the 2xx reply, its body to be read as a stream of chunks.
Task<Result<HttpResponse>> download_file(const ApiClient& c, std::string_view path);
// 13. POST /api/auth/handoff: the one-time code.
Task<Result<std::string>> auth_handoff(const ApiClient& c);
// 14. GET /api/server/info.
Task<Result<ServerInfo>> get_server_info_call(const ApiClient& c);
// 15. GET /api/devices/wipe. Like 16, never follows a redirect to another
// origin: a wipe order comes from the configured server or not at all.
Task<Result<W>> get_wipe(const ApiClient& c);
// 16. POST /api/devices/wiped.
Task<Status> send_wiped(const ApiClient& c);
// 17. POST /api/devices/heartbeat; the reply is dropped unread.
Task<Status> send_heartbeat(const ApiClient& c, const Heartbeat& hb);

}  // namespace ostrel
