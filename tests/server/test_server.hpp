// The local test server, for in-process use by tests and benchmarks.
//
// `TestServer` serves the client's HTTP API under /api/ and the realtime
// WebSocket channel /api/ws on 127.0.0.1 (plain or TLS), keeps each user's file
// tree under its data folder (content files plus an append-only metadata journal,
// so big files never sit in memory), and offers the tests a control API: reset,
// users, server-side tree changes (which emit realtime events, as a change made
// by another device would), the request log, fault injection, wipe orders,
// notifications, device questions and shares. Every control call is also
// reachable over HTTP under /_test/ (see control_http.cpp) for the binary.
//
// All methods are thread-safe. The server runs its own io_context threads from
// construction to destruction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace ostrel::test_server {

struct Header;

struct ServerOptions {
  std::uint16_t port = 0;   // 0 picks a free port; read it back with port()
  std::string data_dir;     // required: where trees, contents and the journal live
  std::vector<std::pair<std::string, std::string>> users;  // login, password; re-added by reset()
  std::string tls_cert;     // PEM files: both set serves HTTPS and WSS
  std::string tls_key;
  int threads = 2;
  std::string version = "1.4.0";  // the server version of /api/server/info
};

// A throw-away self-signed certificate for `san` ("IP:127.0.0.1", "DNS:name"),
// made with the openssl tool as cert.pem and key.pem in dir; false when
// openssl could not make it.
bool make_self_signed_certificate(const std::string& dir, const std::string& san = "IP:127.0.0.1");

// One file or folder of a user's tree, as the API lists it.
struct EntryInfo {
  std::string id;
  std::string path;
  std::string name;
  bool is_dir = false;
  std::int64_t size = 0;
  std::optional<std::string> hash;
  std::int64_t mtime = 0;
  std::int64_t version = 1;
  std::optional<std::int64_t> perms;
  std::optional<std::string> shared_by;
  std::int64_t share_count = 0;
  std::optional<std::string> modified_by;
  std::optional<std::string> origin_via;
  std::optional<std::string> origin_device;
};

struct UserSpec {
  std::string login;
  std::string password;
  std::optional<std::string> display_name;
  std::string role = "user";  // "admin" also gets the server figures of /api/server/info
  std::optional<std::int64_t> quota_bytes;
  std::optional<std::string> email;
  std::optional<std::string> avatar;  // image bytes served by /api/avatars/{login}
};

struct DeviceRecord {
  std::string id;
  std::string user_login;
  std::string name;
  std::optional<std::string> platform;
  std::optional<std::string> client_version;
  std::string state;   // the last heartbeat's state text ("unknown" before any)
  std::string status;  // the DeviceState text derived from it
  std::optional<std::int64_t> last_seen_at;
  std::int64_t pending_count = 0;
  std::optional<std::int64_t> last_sync_ok_at;
  std::optional<std::string> last_error;
  std::optional<std::string> question;
  std::optional<std::int64_t> question_at;
  bool locked = false;
  bool wipe = false;    // a wipe is ordered and not yet reported done
  bool wiped = false;   // the device reported POST /api/devices/wiped
  std::vector<std::string> heartbeats;  // raw bodies of every heartbeat, oldest first
  std::vector<std::string> answers;     // the `answer` texts received, oldest first
};

struct NotificationSpec {
  std::string kind = "info";
  std::string title;
  std::string body;
  std::optional<std::string> link;
  bool read = false;
};

struct LoggedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // percent-encoded, as sent
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::uint64_t body_length = 0;
  std::string body_hash;  // BLAKE3 hex of the body received (of nothing when empty)
  int status = 0;         // the status answered (0 when the body could not be read)

  // The first header of that name, ignoring ASCII case.
  const std::string* header(const std::string& name) const;
};

// A fault applied to the next matching requests of the API (/_test/ is never
// faulted). Rules are tried in the order added; the first match with hits left
// applies and uses one hit.
struct Fault {
  std::string method = "*";  // exact method, or "*"
  // Glob over the URL path (without query): `*` matches any run of characters,
  // `/` included. Tried against the path as sent and its percent-decoded form.
  std::string path = "*";
  int times = 1;             // hits; -1 for every matching request
  std::optional<int> status; // answer with this status instead of serving...
  std::string body;          // ...and this body (default: an ApiErrorBody "injected")
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // ...and these headers (a Location)
  std::uint64_t delay_ms = 0;                       // wait before the response is written
  std::uint64_t trickle_ms = 0;                     // write it a byte at a time, this many ms apart
  std::optional<std::uint64_t> reset_after;         // send N response-body bytes, then a TCP reset
  std::optional<std::uint64_t> truncate_after;      // send N response-body bytes, then close cleanly
  std::optional<std::uint64_t> reset_request_after; // reset once N request-body bytes arrived
  bool refuse_token = false;  // answer 401 "invalid_token", as for a revoked session
};

class Core;
class HttpServer;

class TestServer {
 public:
  // Starts serving at once; throws std::runtime_error when it cannot listen.
  explicit TestServer(ServerOptions options);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string base_url() const;
  std::string instance_id() const;
  void stop();

  // Forgets everything (trees, contents, users, devices, tokens, notifications,
  // faults, request log, open realtime connections), then adds the option users.
  void reset();

  Status add_user(const UserSpec& user);
  // A token for that user as if the device had signed in (a new device, or the
  // given existing one); the device id comes back through device_id_out.
  Result<std::string> sign_in(const std::string& login, const std::string& device_name,
                              std::string* device_id_out = nullptr);
  // Every token of that user is refused from now on (401 "invalid_token").
  void revoke_tokens(const std::string& login);

  // Server-side changes, as another device would make them. Each emits one
  // ChangeEvent {path, device_id, notification: null} to the user's realtime
  // connections; device_id null unless given. Parents are created as needed.
  Result<EntryInfo> put_file(const std::string& login, const std::string& path,
                             const std::string& content, std::int64_t mtime_ms,
                             const std::optional<std::string>& device_id = std::nullopt);
  // Same, with the content copied from a local file (for big contents).
  Result<EntryInfo> put_file_from(const std::string& login, const std::string& path,
                                  const std::string& source_file, std::int64_t mtime_ms,
                                  const std::optional<std::string>& device_id = std::nullopt);
  Result<EntryInfo> make_dir(const std::string& login, const std::string& path,
                             const std::optional<std::string>& device_id = std::nullopt);
  // Removes a file or a folder with everything under it.
  Status remove(const std::string& login, const std::string& path,
                const std::optional<std::string>& device_id = std::nullopt);
  // put_file and remove, giving back the contents they replaced or removed,
  // read in the same step: no upload a client has on the wire lands between.
  Result<EntryInfo> replace_file(const std::string& login, const std::string& path, const std::string& content,
                                 std::int64_t mtime_ms, std::vector<std::string>& replaced);
  Status remove_all(const std::string& login, const std::string& path, std::vector<std::string>& removed);
  // Marks an entry as shared with this user by `shared_by` (null clears it), with
  // those rights (null: no restriction; without the bit 2 the share is read-only:
  // writes at or under it answer 403 "read_only", deleting its root leaves it).
  Status set_share(const std::string& login, const std::string& path,
                   const std::optional<std::string>& shared_by,
                   const std::optional<std::int64_t>& perms);

  std::optional<EntryInfo> entry(const std::string& login, const std::string& path) const;
  std::vector<EntryInfo> entries(const std::string& login) const;  // whole tree, by path
  std::optional<std::string> file_content(const std::string& login, const std::string& path) const;

  // Realtime: a frame of any text to every connection of the user; a closing
  // handshake on each; the number of open connections.
  void send_frame(const std::string& login, const std::string& text);
  void close_realtime(const std::string& login);
  int realtime_connections(const std::string& login) const;

  std::vector<LoggedRequest> requests() const;
  void clear_requests();

  void add_fault(const Fault& fault);
  void clear_faults();

  Status order_wipe(const std::string& device_id);
  // Adds a notification (ids grow from 1); with push, also sends it to the
  // user's realtime connections inside a ChangeEvent with an empty path.
  Result<std::int64_t> add_notification(const std::string& login, const NotificationSpec& n,
                                        bool push = true);
  Status set_device_question(const std::string& device_id, const std::optional<std::string>& question,
                             const std::optional<std::int64_t>& question_at);
  std::vector<DeviceRecord> devices() const;
  std::optional<DeviceRecord> device(const std::string& device_id) const;
  // The codes that /api/auth/handoff gave out, oldest first.
  std::vector<std::string> handoff_codes() const;
  // Web pages, as the server's web interface would show them: GET {path}
  // answers this HTML (the query plays no part), and so does a form's POST
  // (which, unlike a GET of a page, is in requests()). GET /auth/handoff?code=C&next=N
  // takes a code given out once and redirects (302) to N, which must begin
  // with "/"; another code answers 403.
  void set_page(const std::string& path, const std::string& html);
  // GET {path} answers 302 to `location` (any address, another origin's too).
  void set_redirect(const std::string& path, const std::string& location);
  // Each answer of the web page (or redirect, or hand-off) at `path` waits
  // between min_ms and max_ms, a different wait from one answer to the next.
  void set_page_delay(const std::string& path, std::uint64_t min_ms, std::uint64_t max_ms);

 private:
  std::unique_ptr<Core> core_;
  std::unique_ptr<HttpServer> http_;
};

}  // namespace ostrel::test_server
