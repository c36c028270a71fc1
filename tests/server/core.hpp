// The state and API logic of the test server, behind the transport's Handler.
//
// One mutex guards everything; contents live in files under the data folder
// (blobs/ for stored versions, tmp/ for uploads in progress) and every change to
// users, trees, devices and tokens is appended to journal.jsonl, replayed at
// start, so a restarted binary finds its tree and its sessions again.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/http_server.hpp"
#include "server/test_server.hpp"
#include "server/wire.hpp"

namespace ostrel::test_server {

struct UserRec {
  UserSpec info;
  std::string id;
  std::int64_t created_at = 0;
};

struct Node {
  EntryInfo e;
  std::string blob;  // file name under blobs/ (files only)
};

using Tree = std::map<std::string, Node>;  // by path; byte order

struct TokenRec {
  std::string login;
  std::string device_id;
};

struct NotificationRec {
  std::int64_t id = 0;
  std::string login;
  NotificationSpec n;
  std::int64_t created_at = 0;
};

struct FaultRec {
  Fault f;
  int left = 0;  // hits left; negative for unlimited
};

// Who made a change, for the entry fields and the realtime event.
struct Origin {
  std::string modified_by;
  std::string origin_via;  // "desktop" through the API, "server" for control changes
  std::optional<std::string> device_id;
  std::optional<std::string> device_name;
};

class Core : public Handler {
 public:
  explicit Core(ServerOptions options);
  ~Core() override;

  // Handler
  std::unique_ptr<Exchange> begin(const Request& request) override;
  WsDecision ws_check(const Request& request) override;
  void ws_open(const std::string& login, std::shared_ptr<WsPeer> peer) override;

  ServerOptions opt;
  std::string blobs_dir, tmp_dir, journal_path;
  std::uint16_t port = 0;
  bool tls = false;
  TestServer* owner = nullptr;  // the control API, for /_test/ requests

  mutable std::mutex mu;
  std::string instance_id;
  std::int64_t started_s = 0;
  std::uint64_t seq = 1;  // ids of entries, users, blobs and uploads
  std::map<std::string, UserRec> users;  // by login
  std::map<std::string, Tree> trees;     // by login
  std::map<std::string, DeviceRecord> devices;
  std::map<std::string, TokenRec> tokens;
  std::vector<NotificationRec> notifications;
  std::int64_t next_notification = 1;
  std::vector<std::string> handoff;
  std::vector<std::string> handoff_used;
  std::map<std::string, std::string> pages;  // web pages by path
  std::map<std::string, std::string> redirects;  // web paths answered 302 to the mapped address
  // Web paths answered after a wait between the two bounds (ms), each answer a step further along.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> page_delays;
  std::uint64_t page_answers = 0;
  std::vector<FaultRec> faults;
  std::vector<LoggedRequest> log;
  std::multimap<std::string, std::weak_ptr<WsPeer>> peers;  // by login
  std::FILE* journal = nullptr;

  // ---- helpers; the caller holds mu ------------------------------------------
  std::string next_id(const char* prefix);
  void journal_write(Json op);
  void replay_journal();
  Status add_user_l(const UserSpec& u, bool write_journal = true);
  void reset_l();
  Tree* tree_l(const std::string& login);
  // The read-only share at or above path, if any.
  const Node* read_only_share_l(const Tree& t, const std::string& path) const;
  // Creates missing parent folders; fails when one of them is a file.
  Status make_parents_l(const std::string& login, Tree& t, const std::string& path, const Origin& o);
  Result<EntryInfo> commit_file_l(const std::string& login, const std::string& path, const std::string& tmp_file,
                                  std::int64_t size, const std::string& hash, std::int64_t mtime, const Origin& o);
  Result<EntryInfo> make_dir_l(const std::string& login, const std::string& path, const Origin& o);
  void erase_l(const std::string& login, Tree& t, const std::string& path);
  void emit_change_l(const std::string& login, const std::string& path, const std::optional<std::string>& device_id);
  void send_all_l(const std::string& login, const std::string& text);
  std::string blob_path(const std::string& blob) const { return blobs_dir + "/" + blob; }
  std::string new_tmp_path();
  void put_node_l(const std::string& login, Tree& t, Node n);
  std::string create_device_l(const std::string& login, const std::string& name,
                              const std::optional<std::string>& platform,
                              const std::optional<std::string>& client_version);
  std::string issue_token_l(const std::string& login, const std::string& device_id);
  std::optional<FaultRec> take_fault_l(const Request& r);

  // Control over HTTP (/_test/...), answered from a whole body.
  Response control(const Request& r, const std::string& body);
  // The API (/api/...) for requests answered from a whole body.
  Response api_small(const Request& r, const std::string& body, const TokenRec* auth);

  // Stores content from a local file (copied to tmp first) or from memory.
  // With `replaced`, the content of the file it replaces (if any) is read there, in the same step.
  Result<EntryInfo> put_content(const std::string& login, const std::string& path, const std::string* content,
                                const std::string* source_file, std::int64_t mtime,
                                const std::optional<std::string>& device_id,
                                std::vector<std::string>* replaced = nullptr);
  // The contents of the files at or under path.
  std::vector<std::string> contents_under_l(const std::string& login, const std::string& path);
};

Response json_response(int status, const Json& j);
Response error_response(int status, std::string_view code, std::string_view message);
Response empty_response(int status);
// The response for a refused change (its status and code), or a 500.
Response refusal_response(const Error& e);

}  // namespace ostrel::test_server
