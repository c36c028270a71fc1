// The client's HTTP API (/api/...) and the realtime handshake, over Core's state.
//
// Every API request is logged (method, target, headers in order, body length and
// BLAKE3 of the body, status) and may be hit by a fault rule. Uploads stream to a
// file under tmp/ and are committed under the lock, where the `x-ostrel-base`
// check happens, so a stale base never overwrites a newer version.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <variant>

#include "server/core.hpp"
#include "server/web_pages.hpp"
#include "hash/blake3.hpp"

namespace ostrel::test_server {

namespace fs = std::filesystem;

namespace {

// 64 MiB, or 67,108,864 bytes, for bodies held in memory. File uploads stream to disk and don't
// count against it.
constexpr std::size_t kSmallBodyLimit = 64u << 20;

// The answer of a fault rule with a status: its body, or an ApiErrorBody.
Response injected_response(const Fault& f) {
  Response r;
  // The caller must have checked that the rule has a status. A given body is sent as it stands,
  // with a content type if the rule names one.
  if (f.body.empty()) {
    r = json_response(*f.status, api_error("injected", "erreur injectée"));
  } else {
    r.status = *f.status;
    r.body = f.body;
    if (!f.content_type.empty()) r.headers.push_back({"Content-Type", f.content_type});
  }
  // Added after either kind of body, next to a Content-Type already there and not in its place.
  for (const auto& [name, value] : f.headers) r.headers.push_back({name, value});
  return r;
}

// Exchanges made by the API; the logging wrapper hands them the body's hash.
class Inner : public Exchange {
 public:
  // Set by LoggedExchange just before it calls finish(); it is still empty while the body arrives.
  std::string body_hash;
};

// Collects the body and runs the function once, in finish(), so a handler sees a complete request.
// An aborted request drops the text without calling the function.
class BufferedExchange : public Inner {
 public:
  explicit BufferedExchange(std::function<Response(const std::string&)> fn) : fn_(std::move(fn)) {}
  void body(const char* data, std::size_t size) override {
    // A chunk that would pass the limit is dropped and the flag is kept, so the 413 comes at the
    // end, after the client has sent its body. Exactly 64 MiB still fits.
    if (body_.size() + size > kSmallBodyLimit) {
      too_large_ = true;
      return;
    }
    body_.append(data, size);
  }
  Response finish() override {
    if (too_large_) return error_response(413, "too_large", "corps de requête trop grand");
    return fn_(body_);
  }
  void abort() override {}

 private:
  std::function<Response(const std::string&)> fn_;
  std::string body_;
  bool too_large_ = false;
};

// Streams a PUT body into a temporary file and turns it into a tree entry in finish(). The object
// owns the descriptor and the file until the commit succeeds; on refusal, abort or destruction,
// discard() removes them. It holds a copy of the token record, because the one in Core may vanish
// while the body is coming in.
class UploadExchange : public Inner {
 public:
  UploadExchange(Core& core, TokenRec auth, std::string path, const Request& r)
      : core_(core), auth_(std::move(auth)), path_(std::move(path)) {
    if (const std::string* h = r.header("x-ostrel-hash")) hash_header_ = *h;
    if (const std::string* h = r.header("x-ostrel-base")) base_ = *h;
    if (const std::string* h = r.header("x-ostrel-mtime")) mtime_header_ = *h;
    tmp_ = core_.new_tmp_path();
    fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A constructor can't answer the request, so the failure is kept for finish(), which turns it
    // into a 500.
    if (fd_ < 0) failed_ = true;
  }
  ~UploadExchange() override { discard(); }

  // Loops because write() may take part of the data or be interrupted by a signal. After a failure
  // the remaining bytes are still counted but no longer written.
  void body(const char* data, std::size_t size) override {
    size_ += size;
    while (size > 0 && !failed_) {
      ssize_t n = ::write(fd_, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        failed_ = true;
        break;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }

  Response finish() override {
    if (fd_ >= 0) {
      // Closed before the commit, since a write error may show up only here. Setting fd_ to -1
      // keeps discard() from closing the descriptor a second time.
      if (::close(fd_) != 0) failed_ = true;
      fd_ = -1;
    }
    if (failed_) return error_response(500, "io", "écriture du contenu impossible");
    std::int64_t mtime = now_ms();
    if (mtime_header_) {
      try {
        std::size_t used = 0;
        // stoll stops at the first character that is not part of the number: for "123abc" it reads
        // 3 of 6 characters, which the next line rejects. Overflow and non-numeric text throw by
        // themselves and end in the same 400.
        mtime = std::stoll(*mtime_header_, &used);
        if (used != mtime_header_->size()) throw std::invalid_argument("mtime");
      } catch (const std::exception&) {
        return error_response(400, "bad_request", "x-ostrel-mtime invalide");
      }
    }
    // Compares what the client announced with the hash of the bytes received, as text, so
    // upper-case hex digits would not match.
    if (hash_header_ && *hash_header_ != body_hash)
      return error_response(400, "hash_mismatch", "le contenu reçu ne correspond pas à x-ostrel-hash");

    // Taken after the streaming, so a slow upload does not hold up other requests. From here to
    // the commit the lock stays held; releasing it after the base check would let another write
    // slip in between.
    std::lock_guard lock(core_.mu);
    Tree* t = core_.tree_l(auth_.login);
    if (!t) return error_response(401, "invalid_token", "session expirée ou révoquée");
    if (core_.read_only_share_l(*t, path_))
      return error_response(403, "read_only", "dossier partagé en lecture seule");
    if (base_) {
      auto it = t->find(path_);
      // An absent file and a folder both count as the empty hash. A base of "" therefore means
      // "create": it passes when there is no file and gives 409 when one exists. A base of "ab12"
      // gives 409 when the file has been deleted meanwhile. Without the header nothing is
      // compared.
      std::string current = (it != t->end() && !it->second.e.is_dir) ? it->second.e.hash.value_or("") : "";
      if (*base_ != current)
        return error_response(409, "changed_on_server", "le fichier a été modifié sur le serveur");
    }
    Origin o{auth_.login, "desktop", auth_.device_id, std::nullopt};
    if (auto d = core_.devices.find(auth_.device_id); d != core_.devices.end()) o.device_name = d->second.name;
    auto r = core_.commit_file_l(auth_.login, path_, tmp_, static_cast<std::int64_t>(size_), body_hash, mtime, o);
    if (!r) return refusal_response(r.error());
    // After the commit the temporary file is no longer this object's to delete; clearing the name
    // stops the destructor from trying. On a refusal the name is kept, so the file goes.
    tmp_.clear();
    return json_response(200, entry_json(*r));
  }

  void abort() override { discard(); }

 private:
  // Can run twice, from abort() and then the destructor, so it resets what it has released. The
  // error_code overload keeps a failed removal from throwing out of the destructor.
  void discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!tmp_.empty()) {
      std::error_code ec;
      fs::remove(tmp_, ec);
      tmp_.clear();
    }
  }

  Core& core_;
  TokenRec auth_;
  std::string path_;
  std::optional<std::string> hash_header_, base_, mtime_header_;
  std::string tmp_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  bool failed_ = false;
};

// The log's record of a request, before its body and answer.
LoggedRequest logged_request(const Request& r) {
  // Repeated headers are kept, in the order received. Body length, body hash and status are left
  // to the caller, which learns them later.
  LoggedRequest rec;
  rec.method = r.method;
  rec.target = r.target;
  rec.path = r.path;
  rec.query = r.query;
  for (const Header& h : r.headers) rec.headers.emplace_back(h.name, h.value);
  return rec;
}

// Logs the request and applies its fault, around the exchange that serves it.
class LoggedExchange : public Exchange {
 public:
  LoggedExchange(Core& core, const Request& r, std::optional<FaultRec> fault, std::unique_ptr<Inner> inner)
      : core_(core), fault_(std::move(fault)), inner_(std::move(inner)), rec_(logged_request(r)) {}

  std::optional<std::uint64_t> reset_request_after() const override {
    return fault_ ? fault_->f.reset_request_after : std::nullopt;
  }
  // Hashes and counts the bytes before passing them on, so the log describes the full body even
  // where the inner exchange drops part of it.
  void body(const char* data, std::size_t size) override {
    hasher_.update(data, size);
    rec_.body_length += size;
    inner_->body(data, size);
  }
  Response finish() override {
    rec_.body_hash = hasher_.finalize_hex();
    // Must come before inner_->finish(): an upload compares this hash with its header and commits
    // the file under it.
    inner_->body_hash = rec_.body_hash;
    Response resp;
    // A refused token wins over a status, and with either the inner exchange is not finished, so
    // the request changes nothing on the server.
    if (fault_ && fault_->f.refuse_token) {
      resp = error_response(401, "invalid_token", "session expirée ou révoquée");
    } else if (fault_ && fault_->f.status) {
      resp = injected_response(fault_->f);
    } else {
      resp = inner_->finish();
    }
    // These apply to a normal answer as well. A rule with a delay or a cut but no status lets the
    // handler do its work first: the change is made, and the client may still fail to get the
    // reply.
    if (fault_) {
      resp.delay_ms = fault_->f.delay_ms;
      resp.trickle_ms = fault_->f.trickle_ms;
      resp.reset_after = fault_->f.reset_after;
      resp.truncate_after = fault_->f.truncate_after;
    }
    rec_.status = resp.status;
    // Locked after the inner finish(), which takes the same mutex itself. Entries therefore stand
    // in the order in which requests ended, not in which they began.
    std::lock_guard lock(core_.mu);
    core_.log.push_back(rec_);
    return resp;
  }
  // A broken request is logged with what arrived of its body. Its status stays as the record was
  // created, because no answer was made.
  void abort() override {
    rec_.body_hash = hasher_.finalize_hex();
    inner_->abort();
    std::lock_guard lock(core_.mu);
    core_.log.push_back(rec_);
  }

 private:
  Core& core_;
  std::optional<FaultRec> fault_;
  std::unique_ptr<Inner> inner_;
  LoggedRequest rec_;
  Blake3 hasher_;
};

// Maps the state a client reports to the status shown for the device. "up_to_date" becomes "ok",
// the other known states keep their name, and an unknown text counts as "disconnected".
const char* device_status_for(const std::string& state) {
  if (state == "up_to_date") return "ok";
  if (state == "syncing") return "syncing";
  if (state == "sleeping") return "sleeping";
  if (state == "stopped") return "stopped";
  if (state == "paused") return "paused";
  if (state == "blocked") return "blocked";
  return "disconnected";
}

Json user_json(const UserRec& u) {
  Json j = Json::object();
  j["id"] = u.id;
  j["login"] = u.info.login;
  j["display_name"] = opt_json(u.info.display_name);
  j["role"] = u.info.role;
  // This value, auth_source and the two notify flags are fixed: they are the same for every user.
  j["status"] = "active";
  j["auth_source"] = "local";
  j["quota_bytes"] = opt_json(u.info.quota_bytes);
  j["created_at"] = u.created_at;
  j["email"] = opt_json(u.info.email);
  j["has_avatar"] = u.info.avatar.has_value();
  j["notify_share"] = true;
  j["notify_drop"] = true;
  return j;
}

Json device_json(const DeviceRecord& d) {
  Json j = Json::object();
  j["id"] = d.id;
  j["user_login"] = d.user_login;
  j["name"] = d.name;
  j["platform"] = opt_json(d.platform);
  j["client_version"] = opt_json(d.client_version);
  // The state is the client's own word from its last heartbeat; the status beside it is derived
  // from that by device_status_for().
  j["state"] = d.state;
  j["status"] = d.status;
  j["last_seen_at"] = opt_json(d.last_seen_at);
  j["pending_count"] = d.pending_count;
  j["last_sync_ok_at"] = opt_json(d.last_sync_ok_at);
  j["last_error"] = opt_json(d.last_error);
  j["question"] = opt_json(d.question);
  j["question_at"] = opt_json(d.question_at);
  return j;
}

Json notification_json(const NotificationRec& n) {
  Json j = Json::object();
  j["id"] = n.id;
  j["kind"] = n.n.kind;
  j["title"] = n.n.title;
  j["body"] = n.n.body;
  j["link"] = opt_json(n.n.link);
  j["created_at"] = n.created_at;
  j["read"] = n.n.read;
  return j;
}

// Goes by the leading bytes, not by a name. WebP is a RIFF container with its own mark at offset
// 8, after the 4-byte size, so RIFF alone would not be enough.
std::string image_type(const std::string& bytes) {
  if (bytes.starts_with("\x89PNG")) return "image/png";
  if (bytes.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (bytes.starts_with("RIFF") && bytes.size() > 12 && bytes.compare(8, 4, "WEBP") == 0) return "image/webp";
  return "application/octet-stream";
}

// The decoded server path after a prefix such as "/api/files/".
std::optional<std::string> server_path_after(const std::string& raw_path, std::string_view prefix) {
  // Decoded first and checked afterwards, so the check sees the real characters: "a%2Fb" is judged
  // as "a/b". The path must start with the prefix, as its length is cut off blindly. Callers test
  // for an empty rest themselves.
  auto decoded = percent_decode(std::string_view(raw_path).substr(prefix.size()));
  if (!decoded || !valid_server_path(*decoded)) return std::nullopt;
  return decoded;
}

// Call it with the state's lock held: the result points into core.tokens and is good until the
// entry is erased, so whoever needs it longer copies it. A missing or non-Bearer header is
// "unauthorized", an unknown token "invalid_token". Seven is the length of "Bearer ".
const TokenRec* lookup_token(const Core& core, const Request& r, Response* refuse) {
  const std::string* h = r.header("Authorization");
  if (!h || !h->starts_with("Bearer ")) {
    *refuse = error_response(401, "unauthorized", "authentification requise");
    return nullptr;
  }
  auto it = core.tokens.find(h->substr(7));
  if (it == core.tokens.end()) {
    *refuse = error_response(401, "invalid_token", "session expirée ou révoquée");
    return nullptr;
  }
  return &it->second;
}

// Returns the first value of a key, decoded as a form field: for "code=a%2Fb+c&next=x" and "code"
// it gives "a/b c". A missing key and an empty value both give an empty string.
std::string page_query_value(const std::string& query, const std::string& key) {
  std::size_t at = 0;
  while (at <= query.size()) {
    std::size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(at, end - at);
    if (pair.rfind(key + "=", 0) == 0) {
      std::string raw = pair.substr(key.size() + 1), out;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        // An escape needs two hex digits after the percent sign; "%zz", or "%4" at the end, is
        // copied as it stands. The casts are needed because isxdigit is undefined for negative
        // char values.
        if (raw[i] == '%' && i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
          out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          out += raw[i] == '+' ? ' ' : raw[i];
        }
      }
      return out;
    }
    at = end + 1;
  }
  return {};
}

Response html_response(int status, std::string body) {
  Response res;
  res.status = status;
  res.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
  res.body = std::move(body);
  return res;
}

// The web interface: the hand-off page, the pages a test set, and the files
// page (server/web_pages.hpp) where no test set one.
Response web_page_now(Core& core, const Request& r) {
  if (r.path == "/auth/handoff") {
    const std::string code = page_query_value(r.query, "code"), next = page_query_value(r.query, "next");
    auto it = std::find(core.handoff.begin(), core.handoff.end(), code);
    // A code works once: it must have been issued by handoff_code() and not appear among the used
    // ones.
    const bool fresh = it != core.handoff.end() &&
                       std::find(core.handoff_used.begin(), core.handoff_used.end(), code) == core.handoff_used.end();
    // The target has to be a path on this server. "/files" passes, while "//host/x" is refused
    // because a browser reads it as another host.
    if (!fresh || next.empty() || next[0] != '/' || (next.size() > 1 && next[1] == '/'))
      return html_response(403, "<!doctype html><title>refusé</title>");
    // Marked as used after the checks, so a request with a bad target does not spend the code.
    core.handoff_used.push_back(code);
    Response res = html_response(302, "");
    res.headers.push_back({"Location", next});
    return res;
  }
  // Redirects come before pages, so a path present in both redirects.
  if (auto to = core.redirects.find(r.path); to != core.redirects.end()) {
    Response res = html_response(302, "");
    res.headers.push_back({"Location", to->second});
    return res;
  }
  if (auto page = core.pages.find(r.path); page != core.pages.end()) return html_response(200, page->second);
  return html_response(200, files_page());
}

// Holds the lock for the whole answer, as web_page_now() reads and changes shared state without
// locking. Page loads by GET leave no trace in the log.
Response web_page(Core& core, const Request& r, const std::string& body) {
  std::lock_guard lock(core.mu);
  Response res = web_page_now(core, r);
  // A form sent to a page is in the log, as the API's requests are.
  if (r.method == "POST") {
    LoggedRequest rec = logged_request(r);
    rec.body_length = body.size();
    rec.body_hash = blake3_hex(body);
    rec.status = res.status;
    core.log.push_back(std::move(rec));
  }
  if (auto d = core.page_delays.find(r.path); d != core.page_delays.end()) {
    const auto [low, high] = d->second;
    // Spreads the delays over low to high without randomness, so runs repeat. With 10 and 50 the
    // span is 41: answer 0 waits 10 ms, answer 1 waits 10 + 97 % 41 = 25, and answer 2 waits 10 +
    // 194 % 41 = 40. It requires high to be at least low.
    res.delay_ms = low + (core.page_answers++ * 97) % (high - low + 1);
  }
  return res;
}

}  // namespace

// Chooses the exchange from the request line and headers, before the body arrives. Pages and
// /_test/ calls get a plain buffered exchange, outside the log wrapper and the fault rules; the
// remaining requests are wrapped in LoggedExchange. An exception here becomes an exchange that
// answers 500.
std::unique_ptr<Exchange> Core::begin(const Request& r) {
  try {
    // A page takes a form sent to it as a page loaded.
    if ((r.method == "GET" && (r.path == "/auth/handoff" || r.path == kFilesPagePath || [&] {
          // Reached when neither fixed path matched. The lock ends with the lambda; web_page()
          // takes it again when the body is complete.
          std::lock_guard lock(mu);
          return pages.count(r.path) > 0 || redirects.count(r.path) > 0;
        }())) || (r.method == "POST" && [&] {
          std::lock_guard lock(mu);
          return pages.count(r.path) > 0;
        }())) {
      // The request is captured by value, because the exchange is finished after this call has
      // returned.
      return std::make_unique<BufferedExchange>([this, r](const std::string& body) { return web_page(*this, r, body); });
    }
    if (r.path.starts_with("/_test/")) {
      auto ex = std::make_unique<BufferedExchange>([this, r](const std::string& body) {
        try {
          // Exceptions from a control call are reported as bad input with their text, unlike those
          // of the API, which give a 500.
          return control(r, body);
        } catch (const std::exception& e) {
          return error_response(400, "bad_request", e.what());
        }
      });
      return ex;
    }
    const bool upload = r.method == "PUT" && r.path.starts_with("/api/files/");
    std::optional<FaultRec> fault;
    std::optional<TokenRec> who;
    Response refuse;
    {
      std::lock_guard lock(mu);
      // The rule is taken at the start, once per request. An upload's token is looked up under the
      // same lock and copied, so that it can be refused before a temporary file is made.
      fault = take_fault_l(r);
      if (upload) {
        if (const TokenRec* a = lookup_token(*this, r, &refuse)) who = *a;
      }
    }
    // Such a fault gives the answer itself, so no upload is set up; the request falls through to
    // the buffered exchange below, whose function is then not called.
    const bool replaced = fault && (fault->f.status || fault->f.refuse_token);
    std::unique_ptr<Inner> inner;
    if (upload && !replaced) {
      auto path = server_path_after(r.path, "/api/files/");
      // The token is judged before the path, so a caller without a session gets a 401 even for a
      // bad path. The body is still read, and the refusal is given at its end.
      if (!who) {
        inner = std::make_unique<BufferedExchange>([refuse](const std::string&) { return refuse; });
      } else if (!path || path->empty()) {
        inner = std::make_unique<BufferedExchange>(
            [](const std::string&) { return error_response(400, "invalid_path", "chemin invalide"); });
      } else {
        inner = std::make_unique<UploadExchange>(*this, *who, *path, r);
      }
    }
    if (!inner) {
      inner = std::make_unique<BufferedExchange>([this, r](const std::string& body) {
        try {
          // Held for the whole handler, so handlers use the state freely and must not lock it
          // again. The token is looked up at this point, so one revoked while the body arrived is
          // refused.
          std::lock_guard lock(mu);
          Response refuse;
          const TokenRec* auth = nullptr;
          // Sign-in by POST is the one call let through without a token; another method on that
          // path needs one, and then gets the 405.
          if (!(r.method == "POST" && r.path == "/api/auth/login")) {
            auth = lookup_token(*this, r, &refuse);
            if (!auth) return refuse;
          }
          // A copy, because sign_out() erases the record from the map while the handler still
          // refers to its login.
          TokenRec who = auth ? *auth : TokenRec{};
          return api_small(r, body, auth ? &who : nullptr);
        } catch (const std::exception& e) {
          return error_response(500, "internal", e.what());
        }
      });
    }
    return std::make_unique<LoggedExchange>(*this, r, std::move(fault), std::move(inner));
  } catch (const std::exception& e) {
    // The text is copied because the exception is gone by the time the exchange answers.
    std::string what = e.what();
    return std::make_unique<BufferedExchange>(
        [what](const std::string&) { return error_response(500, "internal", what); });
  }
}

// Decides on the realtime handshake: it fills in either a login or a refusal. Order matters here:
// fault first, then the path, then the token, so an unknown path gives 404 even without a session,
// whereas the HTTP API asks for the token first.
WsDecision Core::ws_check(const Request& r) {
  WsDecision d;
  std::lock_guard lock(mu);
  LoggedRequest rec = logged_request(r);
  // A handshake has no body, so the log gets the hash of empty text.
  rec.body_hash = blake3_hex("");
  auto fault = take_fault_l(r);
  if (fault) d.delay_ms = fault->f.delay_ms;
  Response refuse;
  if (fault && fault->f.refuse_token) {
    d.refuse = error_response(401, "invalid_token", "session expirée ou révoquée");
  } else if (fault && fault->f.status) {
    d.refuse = injected_response(fault->f);
  } else if (r.path != "/api/ws") {
    d.refuse = error_response(404, "not_found", "point d'accès inconnu");
  } else if (const TokenRec* auth = lookup_token(*this, r, &refuse)) {
    d.login = auth->login;
  } else {
    d.refuse = refuse;
  }
  // 101 is HTTP's "switching protocols", logged for an accepted handshake.
  rec.status = d.refuse ? d.refuse->status : 101;
  log.push_back(rec);
  return d;
}

namespace {

// The body as a JSON object, or nothing.
std::optional<Json> json_object(const std::string& body) {
  // With exceptions switched off, a syntax error gives a discarded value, tested on the next line
  // together with arrays and plain values.
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// What a handler of the signed-in API works with: the server's state (its lock
// held), the request and the caller.
struct ApiCall {
  // The members are references into the server's state and into the stack of the caller, so an
  // ApiCall must not outlive its handler or the lock.
  Core& s;
  const Request& r;
  const std::string& body;
  const std::string& login;
  Tree& tree;
  const UserRec& user;
  // Null when the token's device is no longer on record; handlers have to test it.
  DeviceRecord* device;  // the calling device, when it is known
  const Origin& origin;

  std::optional<Json> json_body() const { return json_object(body); }
};

Response bad_request(std::string_view what) { return error_response(400, "bad_request", what); }

// POST /api/auth/login: the one route open without a session.
Response sign_in(Core& s, const std::string& body) {
  auto j = json_object(body);
  // On a JSON object that is not const, [] adds a null for a missing key, so one type test covers
  // both an absent and a wrongly typed field.
  if (!j || !(*j)["login"].is_string() || !(*j)["password"].is_string()) return bad_request("LoginRequest invalide");
  auto u = s.users.find((*j)["login"].get<std::string>());
  if (u == s.users.end() || u->second.info.password != (*j)["password"].get<std::string>())
    return error_response(401, "invalid_credentials", "identifiant ou mot de passe incorrect");
  auto str = [&](const char* k) -> std::optional<std::string> {
    return (*j).contains(k) && (*j)[k].is_string() ? std::optional((*j)[k].get<std::string>()) : std::nullopt;
  };
  std::string name = str("device_name").value_or("appareil");
  std::string dev;
  if (auto want = str("device_id")) {
    auto d = s.devices.find(*want);
    // A known device is taken over only by its own user. Otherwise dev stays empty and a new
    // device is created, with no error for the client. Taking over also replaces platform and
    // version, with nothing if the client sent none.
    if (d != s.devices.end() && d->second.user_login == u->first) {
      dev = d->first;
      d->second.name = name;
      d->second.platform = str("platform");
      d->second.client_version = str("client_version");
    }
  }
  if (dev.empty()) dev = s.create_device_l(u->first, name, str("platform"), str("client_version"));
  Json out = Json::object();
  out["token"] = s.issue_token_l(u->first, dev);
  out["user"] = user_json(u->second);
  out["device_id"] = dev;
  out["instance_id"] = s.instance_id;
  return json_response(200, out);
}

Response sign_out(ApiCall& c) {
  if (const std::string* h = c.r.header("Authorization")) {
    // The header has passed lookup_token() by now, so it does start with the 7 characters of
    // "Bearer ".
    std::string token = h->substr(7);
    c.s.tokens.erase(token);
    c.s.journal_write({{"op", "untoken"}, {"token", token}});
  }
  return empty_response(204);
}

Response me(ApiCall& c) { return json_response(200, user_json(c.user)); }

Response list_devices(ApiCall& c) {
  Json arr = Json::array();
  for (auto& [id, d] : c.s.devices) {
    if (d.user_login == c.login) arr.push_back(device_json(d));
  }
  return json_response(200, arr);
}

// Tells the calling device whether it must wipe itself, false when the device is unknown. Asking
// changes nothing: the order stands until wiped() confirms it.
Response wipe_order(ApiCall& c) {
  Json out = Json::object();
  out["wipe"] = c.device && c.device->wipe;
  return json_response(200, out);
}

Response wiped(ApiCall& c) {
  if (c.device) {
    c.device->wiped = true;
    c.device->wipe = false;
  }
  return empty_response(204);
}

Response heartbeat(ApiCall& c) {
  auto j = c.json_body();
  // Checked in full before the record is touched, so a malformed heartbeat leaves the device as it
  // was. The other fields are optional.
  if (!j || !(*j)["state"].is_string() || !(*j)["pending_count"].is_number_integer() || !(*j)["locked"].is_boolean())
    return bad_request("Heartbeat invalide");
  DeviceRecord* device = c.device;
  if (!device) return error_response(404, "not_found", "appareil inconnu");
  device->heartbeats.push_back(c.body);
  device->state = (*j)["state"].get<std::string>();
  device->status = device_status_for(device->state);
  device->last_seen_at = now_s();
  device->pending_count = (*j)["pending_count"].get<std::int64_t>();
  auto& ok_at = (*j)["last_sync_ok_at"];
  // A heartbeat without this field, or with null, clears the stored time, and the same goes for
  // the last error. The client version below is different: when absent, the old one is kept.
  device->last_sync_ok_at = ok_at.is_number_integer() ? std::optional(ok_at.get<std::int64_t>()) : std::nullopt;
  auto& err = (*j)["last_error"];
  device->last_error = err.is_string() ? std::optional(err.get<std::string>()) : std::nullopt;
  auto& ver = (*j)["client_version"];
  if (ver.is_string()) device->client_version = ver.get<std::string>();
  device->locked = (*j)["locked"].get<bool>();
  return empty_response(204);
}

Response answer_question(ApiCall& c) {
  const std::string& p = c.r.path;
  // "/api/devices/" has 13 characters and "/answer" has 7: from "/api/devices/d1/answer", 22 long,
  // this takes 2 characters from position 13, "d1".
  std::string id = p.substr(13, p.size() - 13 - 7);
  auto d = c.s.devices.find(id);
  // Another user's device gives the same 404 as one that does not exist.
  if (d == c.s.devices.end() || d->second.user_login != c.login)
    return error_response(404, "not_found", "appareil inconnu");
  auto j = c.json_body();
  if (!j || !(*j)["answer"].is_string()) return bad_request("réponse invalide");
  d->second.answers.push_back((*j)["answer"].get<std::string>());
  // Cleared after the answer has been stored, so the question no longer appears in the device
  // list.
  d->second.question.reset();
  d->second.question_at.reset();
  return empty_response(204);
}

Response list_notifications(ApiCall& c) {
  std::int64_t after = 0, limit = 50;
  try {
    if (auto a = query_value(c.r.query, "after")) after = std::stoll(*a);
    if (auto l = query_value(c.r.query, "limit")) limit = std::stoll(*l);
  } catch (const std::exception&) {
    return bad_request("paramètres invalides");
  }
  Json arr = Json::array();
  for (auto& n : c.s.notifications) {
    // The cursor is exclusive: with ids 1 to 5, after=2 and limit=2 give 3 and 4, and after=4 then
    // gives 5. Paging this way relies on the list being in id order.
    if (n.login != c.login || n.id <= after) continue;
    if (static_cast<std::int64_t>(arr.size()) >= limit) break;
    arr.push_back(notification_json(n));
  }
  return json_response(200, arr);
}

Response avatar(ApiCall& c) {
  // 13 is the length of "/api/avatars/". A login that can't be decoded is treated like an unknown
  // one. The caller may ask for other users' avatars too.
  auto who = percent_decode(std::string_view(c.r.path).substr(13));
  auto u = who ? c.s.users.find(*who) : c.s.users.end();
  if (u == c.s.users.end() || !u->second.info.avatar) return error_response(404, "not_found", "pas d'avatar");
  Response resp;
  resp.headers.push_back({"Content-Type", image_type(*u->second.info.avatar)});
  resp.body = *u->second.info.avatar;
  return resp;
}

Response list_tree(ApiCall& c) {
  std::string dir = query_value(c.r.query, "path").value_or("");
  std::string rec = query_value(c.r.query, "recursive").value_or("false");
  if (rec != "true" && rec != "false") return bad_request("recursive invalide");
  if (!valid_server_path(dir)) return error_response(400, "invalid_path", "chemin invalide");
  if (!dir.empty()) {
    auto it = c.tree.find(dir);
    if (it == c.tree.end() || !it->second.e.is_dir) return error_response(404, "not_found", "dossier introuvable");
  }
  // The slash matters: in key order "a.txt" stands between "a" and "a/b", and "ab" after them, so
  // searching for "a" would also catch its neighbours. For the root the prefix is empty and
  // matches the whole tree.
  std::string prefix = dir.empty() ? "" : dir + "/";
  Json arr = Json::array();
  for (auto it = c.tree.lower_bound(prefix); it != c.tree.end() && it->first.starts_with(prefix); ++it) {
    // A slash after the prefix means a deeper level: with the prefix "a/", "a/b" is listed and
    // "a/b/c" is skipped unless the listing is recursive.
    if (rec == "false" && it->first.find('/', prefix.size()) != std::string::npos) continue;
    arr.push_back(entry_json(it->second.e));
  }
  return json_response(200, arr);
}

Response make_dir(ApiCall& c) {
  auto path = server_path_after(c.r.path, "/api/dirs/");
  if (!path || path->empty()) return error_response(400, "invalid_path", "chemin invalide");
  // A file at this path counts as well as a folder, and the conflict is reported before the
  // read-only check.
  if (c.tree.count(*path)) return error_response(409, "already_exists", "le dossier existe déjà");
  if (c.s.read_only_share_l(c.tree, *path)) return error_response(403, "read_only", "dossier partagé en lecture seule");
  auto e = c.s.make_dir_l(c.login, *path, c.origin);
  if (!e) return refusal_response(e.error());
  return json_response(201, entry_json(*e));
}

// The node a /api/files/ path names, or the refusal.
std::variant<Tree::iterator, Response> listed_file(ApiCall& c, std::string& path_out) {
  // path_out is filled on success alone. The iterator stays usable because the caller holds the
  // state's lock.
  auto path = server_path_after(c.r.path, "/api/files/");
  if (!path || path->empty()) return error_response(400, "invalid_path", "chemin invalide");
  auto it = c.tree.find(*path);
  if (it == c.tree.end()) return error_response(404, "not_found", "introuvable");
  path_out = std::move(*path);
  return it;
}

Response download(ApiCall& c) {
  std::string path;
  auto found = listed_file(c, path);
  if (auto* refused = std::get_if<Response>(&found)) return std::move(*refused);
  const Node& node = std::get<Tree::iterator>(found)->second;
  if (node.e.is_dir) return error_response(400, "is_a_directory", "c'est un dossier");
  Response resp;
  resp.headers.push_back({"Content-Type", "application/octet-stream"});
  // Hands over the blob's path and size instead of loading the content into memory.
  resp.file = c.s.blob_path(node.blob);
  resp.file_size = static_cast<std::uint64_t>(node.e.size);
  return resp;
}

Response remove(ApiCall& c) {
  std::string path;
  auto found = listed_file(c, path);
  if (auto* refused = std::get_if<Response>(&found)) return std::move(*refused);
  const Node& node = std::get<Tree::iterator>(found)->second;
  // The root of a share skips the read-only and base checks below, since removing it leaves the
  // share and does not delete the owner's files.
  const bool share_root = node.e.shared_by.has_value();
  if (!share_root) {
    if (c.s.read_only_share_l(c.tree, path)) return error_response(403, "read_only", "dossier partagé en lecture seule");
    // A deletion with a base takes only that version of the file: anything
    // else at the path now, another version or a folder, is refused.
    if (const std::string* base = c.r.header("x-ostrel-base")) {
      // A folder has no version to compare, so a base sent for one is refused whatever its value.
      if (node.e.is_dir || *base != node.e.hash.value_or(""))
        return error_response(409, "changed_on_server", "le fichier a été modifié sur le serveur");
    }
  }
  // Deleting the root of a share leaves the share: it disappears from this user's tree.
  c.s.erase_l(c.login, c.tree, path);
  // path is the handler's own string and outlives the entry; node refers to what was just erased
  // and must not be used from here on.
  c.s.emit_change_l(c.login, path, c.origin.device_id);
  return empty_response(204);
}

Response handoff_code(ApiCall& c) {
  std::string code = random_hex(16);
  // web_page_now() looks the code up in this list when the browser opens the hand-off page.
  c.s.handoff.push_back(code);
  Json out = Json::object();
  out["code"] = code;
  return json_response(200, out);
}

Response server_info(ApiCall& c) {
  auto used = [](const Tree& t) {
    std::int64_t n = 0;
    for (auto& [k, node] : t) {
      // Folders are skipped, so the total is the size of the files' current content.
      if (!node.e.is_dir) n += node.e.size;
    }
    return n;
  };
  Json out = Json::object();
  out["login"] = c.login;
  out["display_name"] = opt_json(c.user.info.display_name);
  out["role"] = c.user.info.role;
  out["version"] = c.s.opt.version;
  out["used_bytes"] = used(c.tree);
  out["quota_bytes"] = opt_json(c.user.info.quota_bytes);
  out["trash_bytes"] = 0;
  // Admins get the figures of the whole server; for others the "server" field is present but null.
  if (c.user.info.role == "admin") {
    Json s = Json::object();
    s["uptime_secs"] = now_s() - c.s.started_s;
    struct statvfs vfs {};
    // Block counts are in units of f_frsize. f_bavail is the space open to ordinary users, which
    // can be less than the free total. If the call fails, both figures are null and the rest is
    // still sent.
    if (::statvfs(c.s.opt.data_dir.c_str(), &vfs) == 0) {
      s["disk_total_bytes"] = static_cast<std::int64_t>(vfs.f_blocks * vfs.f_frsize);
      s["disk_free_bytes"] = static_cast<std::int64_t>(vfs.f_bavail * vfs.f_frsize);
    } else {
      s["disk_total_bytes"] = nullptr;
      s["disk_free_bytes"] = nullptr;
    }
    std::int64_t all = 0, alert = 0;
    for (auto& [l, t] : c.s.trees) all += used(t);
    for (auto& [id, d] : c.s.devices) alert += (d.status == "blocked" || d.status == "lost") ? 1 : 0;
    s["users_active"] = static_cast<std::int64_t>(c.s.users.size());
    s["users_total"] = static_cast<std::int64_t>(c.s.users.size());
    s["devices"] = static_cast<std::int64_t>(c.s.devices.size());
    s["devices_alert"] = alert;
    s["used_bytes"] = all;
    s["trash_bytes"] = 0;
    out["server"] = s;
  } else {
    out["server"] = nullptr;
  }
  return json_response(200, out);
}

// A route's path: exact, or with a `*`, any path that starts with what comes
// before the star and ends with what comes after it.
bool path_matches(std::string_view pattern, std::string_view path) {
  const std::size_t star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == path;
  return path.starts_with(pattern.substr(0, star)) && path.ends_with(pattern.substr(star + 1));
}

// One endpoint of the signed-in API.
struct ApiRoute {
  // Uploads by PUT have no entry in the table below, because Core::begin() gives them their own
  // exchange.
  std::string_view method;
  std::string_view path;
  Response (*handle)(ApiCall&);
};

// Tried in order; the first match answers.
constexpr ApiRoute kApiRoutes[] = {
    {"POST", "/api/auth/logout", sign_out},
    {"GET", "/api/me", me},
    {"GET", "/api/devices", list_devices},
    {"GET", "/api/devices/wipe", wipe_order},
    {"POST", "/api/devices/wiped", wiped},
    {"POST", "/api/devices/heartbeat", heartbeat},
    {"POST", "/api/devices/*/answer", answer_question},
    {"GET", "/api/notifications", list_notifications},
    {"GET", "/api/avatars/*", avatar},
    {"GET", "/api/tree", list_tree},
    {"POST", "/api/dirs/*", make_dir},
    {"DELETE", "/api/files/*", remove},
    {"GET", "/api/files/*", download},
    {"POST", "/api/auth/handoff", handoff_code},
    {"GET", "/api/server/info", server_info},
};

}  // namespace

// Expects the lock to be held and auth to be null for POST /api/auth/login alone; past the first
// block it is used without a test.
Response Core::api_small(const Request& r, const std::string& body, const TokenRec* auth) {
  if (r.path == "/api/auth/login") {
    if (r.method != "POST") return error_response(405, "method_not_allowed", "méthode non permise");
    return sign_in(*this, body);
  }

  const std::string& login = auth->login;
  // Creates an empty tree for a login that has none yet, so handlers can rely on the reference.
  Tree& tree = trees[login];
  auto find_user = users.find(login);
  if (find_user == users.end()) return error_response(401, "invalid_token", "session expirée ou révoquée");
  DeviceRecord* device = nullptr;
  if (auto d = devices.find(auth->device_id); d != devices.end()) device = &d->second;
  const Origin origin{login, "desktop", auth->device_id, device ? std::optional(device->name) : std::nullopt};
  ApiCall call{*this, r, body, login, tree, find_user->second, device, origin};

  for (const ApiRoute& route : kApiRoutes) {
    // Method and path must both match, so a known path with the wrong method ends in the 404 below
    // and not in a 405.
    if (route.method == r.method && path_matches(route.path, r.path)) return route.handle(call);
  }
  return error_response(404, "not_found", "point d'accès inconnu");
}

}  // namespace ostrel::test_server
