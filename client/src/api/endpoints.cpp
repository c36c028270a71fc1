// The API endpoints over the request layer.
#include "api/endpoints.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "json/json.hpp"
#include "text/url.hpp"

namespace ostrel {

namespace {

// Sends and passes the reply through read_response.
Task<Result<HttpResponse>> call(HttpRequest req) {
  // There are two places to fail: send, when no reply arrives, and read_response, which judges the
  // reply that did. Callers that must see a particular status themselves use send directly.
  auto r = co_await send(std::move(req));
  if (!r) co_return std::move(r).error();
  co_return co_await read_response(std::move(*r));
}

// Sends, checks the status, drops the body unread.
Task<Status> call_unread(HttpRequest req) {
  auto r = co_await call(std::move(req));
  if (!r) co_return std::move(r).error();
  co_return Status{};
}

// Checks the status of a reply, reads its body whole and parses it.
template <class T, class Parse>
Task<Result<T>> reply_json(Result<HttpResponse> reply, std::size_t cap, Parse parse) {
  // Takes the Result itself rather than a response, so that a request started earlier and awaited
  // later can share this path with call_json.
  if (!reply) co_return std::move(reply).error();
  auto r = co_await read_response(std::move(*reply));
  if (!r) co_return std::move(r).error();
  // cap bounds how much of the body is accepted into memory.
  auto body = co_await r->bytes(cap);
  if (!body) co_return std::move(body).error();
  // parse gets a view into body, which dies with this coroutine, so the value it returns must own
  // its strings.
  Result<T> v = parse(std::string_view(*body));
  // Parser errors pass through decode_error, while errors of the transfer are returned as they
  // are.
  if (!v) co_return decode_error(std::move(v).error());
  co_return std::move(*v);
}

// Sends, checks the status, reads the body whole and parses it.
template <class T, class Parse>
Task<Result<T>> call_json(HttpRequest req, std::size_t cap, Parse parse) {
  auto reply = co_await send(std::move(req));
  co_return co_await reply_json<T>(std::move(reply), cap, parse);
}

// Copied into a string at once, because strerror may reuse its buffer on a later call.
std::string system_error_text(int err) { return std::strerror(err); }

// Closes the descriptor when destroyed; -1 means none is held. A copy would close the same
// descriptor twice, so file_body shares a single instance through a shared_ptr.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// A coroutine does not copy what its reference parameters refer to, so c and req must stay alive
// until the task has finished with them. The same goes for the other calls here that take
// references or string views.
Task<Result<LoginResponse>> login_call(const ApiClient& c, const LoginRequest& req) {
  HttpRequest r = api_request(c, HttpMethod::Post, "/api/auth/login");
  login_body(r, req);
  co_return co_await call_json<LoginResponse>(std::move(r), kRecordBodyCap, deserialize_login_response);
}

Task<Status> logout_call(const ApiClient& c) {
  co_return co_await call_unread(api_request(c, HttpMethod::Post, "/api/auth/logout"));
}

Task<Result<UserInfo>> get_me(const ApiClient& c) {
  co_return co_await call_json<UserInfo>(api_request(c, HttpMethod::Get, "/api/me"), kRecordBodyCap,
                                         deserialize_user_info_body);
}

Task<Result<std::vector<DeviceInfo>>> get_devices(const ApiClient& c) {
  co_return co_await call_json<std::vector<DeviceInfo>>(api_request(c, HttpMethod::Get, "/api/devices"),
                                                        kListBodyCap, deserialize_device_info);
}

Task<Status> answer_device_question(const ApiClient& c, std::string_view device_id, std::string_view answer) {
  // The id comes from the server: encoded as one segment, it cannot change the path.
  HttpRequest r =
      api_request(c, HttpMethod::Post, "/api/devices/" + percent_encode_segment(device_id) + "/answer");
  json::Writer w;
  w.begin_object().key("answer").string(answer).end_object();
  r.body(std::move(w).take(), "application/json");
  co_return co_await call_unread(std::move(r));
}

Task<Result<std::vector<Notification>>> get_notifications(const ApiClient& c, std::int64_t after) {
  HttpRequest r = api_request(c, HttpMethod::Get, "/api/notifications");
  std::string a = std::to_string(after);
  // One call asks for 50 entries at most and does not loop for more; a caller that wants the rest
  // has to ask again with another after.
  r.query({{"after", a}, {"limit", "50"}});
  co_return co_await call_json<std::vector<Notification>>(std::move(r), kListBodyCap, deserialize_notifications);
}

Task<Result<std::string>> get_avatar(const ApiClient& c, std::string_view login) {
  auto r = co_await call(api_request(c, HttpMethod::Get, "/api/avatars/" + percent_encode_segment(login)));
  if (!r) co_return std::move(r).error();
  // The image comes back as raw bytes, with no decoding or check of its type.
  co_return co_await r->bytes(kListBodyCap);
}

namespace {

// Shared by get_tree and for_each_tree_entry, so both ask the server for exactly the same listing.
HttpRequest tree_request(const ApiClient& c, std::string_view path, bool recursive) {
  HttpRequest r = api_request(c, HttpMethod::Get, "/api/tree");
  r.query({{"path", path}, {"recursive", recursive ? "true" : "false"}});
  return r;
}

}  // namespace

Task<Result<std::vector<Entry>>> get_tree(const ApiClient& c, std::string_view path, bool recursive) {
  co_return co_await call_json<std::vector<Entry>>(tree_request(c, path, recursive), kTreeBodyCap,
                                                   deserialize_entries);
}

// The listing is parsed piece by piece instead of being held whole, as get_tree does. each may
// already have been called for some entries when an error is returned, so the caller must not take
// those calls as proof of a complete listing.
Task<Status> for_each_tree_entry(const ApiClient& c, std::string_view path, bool recursive,
                                 std::function<void(Entry&)> each) {
  auto r = co_await call(tree_request(c, path, recursive));
  if (!r) co_return std::move(r).error();
  EntryStream entries(std::move(each));
  // A body that is no listing is still received to its end: a failure of the
  // transfer, or a body over the cap, is the error then, as for a body read whole.
  Status read;
  std::size_t total = 0;
  for (;;) {
    auto piece = co_await r->chunk();
    if (!piece) co_return std::move(piece).error();
    // A piece has two layers: a failed Result is a broken transfer, an empty optional is the
    // regular end of the body.
    if (!*piece) break;
    // total never exceeds the cap, so the subtraction cannot wrap, whereas adding the size first
    // could. With a cap of 100 and 90 received, a piece of 10 fits and one of 11 is refused.
    if ((*piece)->size() > kTreeBodyCap - total) co_return body_too_large(kTreeBodyCap);
    total += (*piece)->size();
    // After the first parse error the pieces are only counted and dropped, and read keeps that
    // error.
    if (read) read = entries.feed(std::move(**piece));
  }
  // end() is asked only when every piece was accepted; otherwise its answer would replace the
  // earlier error.
  if (read) read = entries.end();
  if (!read) co_return decode_error(std::move(read).error());
  co_return Status{};
}

// Hands back the started request without waiting for the reply; finish_upload collects it. That
// lets a caller begin another upload in between, passing the earlier one as after.
StartedRequest start_upload(const ApiClient& c, Upload up, const StartedRequest* after) {
  HttpRequest r = api_request(c, HttpMethod::Put, "/api/files/" + encode_path(up.path));
  r.header("x-ostrel-hash", up.hash);
  r.header("x-ostrel-mtime", std::to_string(up.mtime_ms));
  r.header("content-length", std::to_string(up.body.length));
  r.header("x-ostrel-base", up.base);
  // Moved last, since the content-length header above still reads up.body.length.
  r.body(std::move(up.body));
  return start(std::move(r), after);
}

Task<Result<Entry>> finish_upload(StartedRequest started) {
  auto reply = co_await started.reply();
  co_return co_await reply_json<Entry>(std::move(reply), kRecordBodyCap, deserialize_entry_body);
}

Task<Result<Entry>> upload_file(const ApiClient& c, Upload up) {
  co_return co_await finish_upload(start_upload(c, std::move(up), nullptr));
}

Result<BodySource> file_body(const std::string& path) {
  auto fd = std::make_shared<Fd>();
  fd->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // The message is built from errno before fd goes out of scope, so closing the file cannot change
  // it first.
  if (fd->fd < 0) return Error(system_error_text(errno));
  struct stat st {};
  if (::fstat(fd->fd, &st) != 0) return Error(system_error_text(errno));
  BodySource src;
  // The size is taken once, at opening. A file that grows or shrinks afterwards no longer matches
  // this length.
  src.length = static_cast<std::uint64_t>(st.st_size);
  // Both closures hold the shared Fd, so the file stays open until the last copy of the source is
  // gone. Copies also share one file position.
  src.read = [fd](std::span<char> buf) -> Result<std::size_t> {
    for (;;) {
      ssize_t n = ::read(fd->fd, buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      // A read interrupted by a signal is tried again; 0 is a normal result and means end of file.
      if (errno != EINTR) return Error(system_error_text(errno));
    }
  };
  // Goes back to the first byte so that the same body can be sent once more.
  src.rewind = [fd]() -> Status {
    if (::lseek(fd->fd, 0, SEEK_SET) < 0) return Error(system_error_text(errno));
    return {};
  };
  return src;
}

Task<Status> create_remote_dir(const ApiClient& c, std::string_view path) {
  // Uses send and not call, because a 409 has to be recognised before read_response can turn it
  // into an error.
  auto r = co_await send(api_request(c, HttpMethod::Post, "/api/dirs/" + encode_path(path)));
  if (!r) co_return std::move(r).error();
  if (r->status() == 409) co_return Status{};  // already there
  auto checked = co_await read_response(std::move(*r));
  if (!checked) co_return std::move(checked).error();
  co_return Status{};
}

Task<Status> delete_remote_file(const ApiClient& c, std::string_view path, std::optional<std::string> base) {
  HttpRequest req = api_request(c, HttpMethod::Delete, "/api/files/" + encode_path(path));
  // Without a base the header is left out entirely rather than sent empty.
  if (base) req.header("x-ostrel-base", std::move(*base));
  auto r = co_await send(std::move(req));
  if (!r) co_return std::move(r).error();
  // Makes the deletion repeatable: a second attempt after a lost reply ends in success.
  if (r->status() == 404) co_return Status{};  // already absent
  auto checked = co_await read_response(std::move(*r));
  if (!checked) co_return std::move(checked).error();
  co_return Status{};
}

Task<Result<HttpResponse>> download_file(const ApiClient& c, std::string_view path) {
  // The status is checked but the body is not yet read; the caller takes it from the response and
  // sets its own limit.
  co_return co_await call(api_request(c, HttpMethod::Get, "/api/files/" + encode_path(path)));
}

Task<Result<std::string>> auth_handoff(const ApiClient& c) {
  auto code = co_await call_json<C>(api_request(c, HttpMethod::Post, "/api/auth/handoff"), kRecordBodyCap,
                                    deserialize_c);
  if (!code) co_return std::move(code).error();
  co_return std::move(code->code);
}

Task<Result<ServerInfo>> get_server_info_call(const ApiClient& c) {
  co_return co_await call_json<ServerInfo>(api_request(c, HttpMethod::Get, "/api/server/info"), kRecordBodyCap,
                                           deserialize_server_info);
}

Task<Result<W>> get_wipe(const ApiClient& c) {
  // An order that deletes files is obeyed only from the configured server.
  co_return co_await call_json<W>(api_request(c, HttpMethod::Get, "/api/devices/wipe").same_origin_redirects(),
                                  kRecordBodyCap, deserialize_w);
}

Task<Status> send_wiped(const ApiClient& c) {
  // The report of a finished wipe is held to the same origin as the order in get_wipe.
  co_return co_await call_unread(api_request(c, HttpMethod::Post, "/api/devices/wiped").same_origin_redirects());
}

Task<Status> send_heartbeat(const ApiClient& c, const Heartbeat& hb) {
  HttpRequest r = api_request(c, HttpMethod::Post, "/api/devices/heartbeat");
  // Fills the body before the request is moved into the call.
  heartbeat_body(r, hb);
  co_return co_await call_unread(std::move(r));
}

}  // namespace ostrel
