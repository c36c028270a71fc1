// State of the test server: users, trees and their contents, devices, tokens,
// the journal, realtime fan-out, and the TestServer control methods.
#include "server/core.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "hash/blake3.hpp"

namespace ostrel::test_server {

namespace fs = std::filesystem;

namespace {

// Why a change was refused, for the API layer to turn into a status.
struct Refusal {
  // HTTP status that refusal_response puts on the reply, for example 404 or 409.
  int status;
  // Short machine-readable code, such as "not_found", sent beside the human-readable message.
  std::string code;
};

// The Refusal travels as a payload inside the Error, so callers pass an ordinary Error around and
// refusal_response finds the payload again by its type.
Error refusal(int status, std::string code, std::string message) {
  return Error::with(std::move(message), Refusal{status, std::move(code)});
}

// An absent key and an explicit null both give nullopt, because the journal writers store null for
// unset optionals. A value of the wrong type throws, and replay_journal then skips the line.
template <class T>
std::optional<T> opt_field(const Json& j, const char* key) {
  if (!j.contains(key) || j[key].is_null()) return std::nullopt;
  return j[key].get<T>();
}

}  // namespace

Response json_response(int status, const Json& j) {
  Response r;
  r.status = status;
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = dump(j);
  return r;
}

Response error_response(int status, std::string_view code, std::string_view message) {
  return json_response(status, api_error(code, message));
}

Response empty_response(int status) {
  Response r;
  r.status = status;
  return r;
}

// An Error that carries no Refusal was not a deliberate rejection, so it becomes a 500 with the
// full error text instead of the bare message.
Response refusal_response(const Error& e) {
  if (const Refusal* r = e.find<Refusal>()) return error_response(r->status, r->code, e.message());
  return error_response(500, "internal", e.full());
}

// ---------------------------------------------------------------------------

Core::Core(ServerOptions options) : opt(std::move(options)) {
  if (opt.data_dir.empty()) throw std::runtime_error("test server: a data folder is required");
  fs::create_directories(opt.data_dir);
  blobs_dir = opt.data_dir + "/blobs";
  tmp_dir = opt.data_dir + "/tmp";
  journal_path = opt.data_dir + "/journal.jsonl";
  fs::create_directories(blobs_dir);
  // Temp files are useless after a restart. Their names also come from the id counter without
  // being journaled, so a name could come round again; emptying the folder prevents a clash.
  fs::remove_all(tmp_dir);
  fs::create_directories(tmp_dir);
  started_s = now_s();

  // The id is kept in a file so that the server shows the same identity each time it starts on
  // this data folder.
  std::string id_file = opt.data_dir + "/instance_id";
  {
    std::ifstream in(id_file);
    std::getline(in, instance_id);
  }
  // Reached on the first start, when the file does not exist, and also when its first line is
  // empty.
  if (instance_id.empty()) {
    instance_id = random_hex(16);
    std::ofstream(id_file) << instance_id << "\n";
  }

  // Replay must finish before the configured users are added: add_user_l looks up existing records
  // to keep their ids, and next_id needs the restored counter.
  std::lock_guard lock(mu);
  replay_journal();
  // Append mode keeps the history just replayed; reset_l is the one place that truncates it.
  journal = std::fopen(journal_path.c_str(), "ab");
  if (!journal) throw std::runtime_error("test server: cannot open " + journal_path);
  for (auto& [login, password] : opt.users) {
    if (auto it = users.find(login); it != users.end()) {
      // An unchanged password leaves the record alone and avoids one more journal line per start.
      // A changed one replaces the whole record: id and created_at survive, while the other fields
      // fall back to the UserSpec defaults.
      if (it->second.info.password == password) continue;
    }
    UserSpec u;
    u.login = login;
    u.password = password;
    (void)add_user_l(u);
  }
}

Core::~Core() {
  if (journal) std::fclose(journal);
}

// One counter serves every prefix, so numbers are not consecutive within a kind: with seq at 7,
// next_id("u") gives "u7" and a following next_id("b") gives "b8". The caller must hold mu.
std::string Core::next_id(const char* prefix) { return prefix + std::to_string(seq++); }

// Takes mu itself, unlike the _l methods, which expect the caller to hold it. put_content
// therefore calls it before locking.
std::string Core::new_tmp_path() {
  std::lock_guard lock(mu);
  return tmp_dir + "/" + next_id("up");
}

// Appends one operation as a single JSON line. The stamped seq is the next free number, so an
// operation must draw its ids with next_id before it is journaled; otherwise a replay could hand
// the same id out again. The flush after each line passes it to the system at once, so a crash of
// the process does not lose earlier lines.
void Core::journal_write(Json op) {
  if (!journal) return;
  op["seq"] = seq;
  std::string line = dump(op) + "\n";
  std::fwrite(line.data(), 1, line.size(), journal);
  std::fflush(journal);
}

// Rebuilds users, trees, devices and tokens by applying the lines in the order they were written,
// so a later line for the same login, path or id overrides an earlier one. It fills the maps
// directly and never calls journal_write, which would duplicate the history.
void Core::replay_journal() {
  std::ifstream in(journal_path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    Json j = Json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;  // a torn last line after a crash
    try {
      std::string op = j.value("op", "");
      if (op == "user") {
        UserSpec u;
        u.login = j.at("login").get<std::string>();
        u.password = j.at("password").get<std::string>();
        u.display_name = opt_field<std::string>(j, "display_name");
        u.role = j.value("role", "user");
        u.quota_bytes = opt_field<std::int64_t>(j, "quota_bytes");
        u.email = opt_field<std::string>(j, "email");
        if (auto a = opt_field<std::string>(j, "avatar_b64")) u.avatar = base64_decode(*a);
        UserRec rec{u, j.at("id").get<std::string>(), j.at("created_at").get<std::int64_t>()};
        users[u.login] = rec;
        // Creates an empty tree for a new user but leaves an existing one intact, since a repeated
        // "user" line means an update and must not drop files.
        trees[u.login];
      } else if (op == "node") {
        // Each line holds the complete entry and its blob name, so the last line for a path is
        // enough to restore it.
        Node n{entry_from_json(j.at("entry")), j.value("blob", "")};
        trees[j.at("login").get<std::string>()][n.e.path] = n;
      } else if (op == "erase") {
        Tree& t = trees[j.at("login").get<std::string>()];
        std::string p = j.at("path").get<std::string>();
        t.erase(p);
        // One "erase" line stands for the entry and everything below it, mirroring erase_l. Blob
        // files are not touched here; erase_l dealt with them when the line was written.
        std::string prefix = p + "/";
        for (auto it = t.lower_bound(prefix); it != t.end() && it->first.starts_with(prefix);) it = t.erase(it);
      } else if (op == "device") {
        DeviceRecord d;
        d.id = j.at("id").get<std::string>();
        d.user_login = j.at("login").get<std::string>();
        d.name = j.at("name").get<std::string>();
        d.platform = opt_field<std::string>(j, "platform");
        d.client_version = opt_field<std::string>(j, "client_version");
        // Live state is not journaled, so every restored device starts out as disconnected.
        d.state = "unknown";
        d.status = "disconnected";
        devices[d.id] = d;
      } else if (op == "token") {
        tokens[j.at("token").get<std::string>()] =
            TokenRec{j.at("login").get<std::string>(), j.at("device").get<std::string>()};
      } else if (op == "untoken") {
        tokens.erase(j.at("token").get<std::string>());
      }
      // A line stamped 12 means that 11 was the last number drawn, so the counter resumes at 12.
      // Taking the maximum keeps it from moving backwards.
      seq = std::max<std::uint64_t>(seq, j.value("seq", std::uint64_t{1}));
    } catch (const std::exception&) {
      // A line of an unexpected shape is skipped.
    }
  }
}

// Creates the user, or replaces the record when the login exists. A replacement keeps the old id,
// creation time and tree, so files and references survive a password change. With write_journal
// false the change lives in memory only.
Status Core::add_user_l(const UserSpec& u, bool write_journal) {
  if (u.login.empty() || !valid_utf8(u.login)) return Error("identifiant invalide");
  UserRec rec;
  rec.info = u;
  auto old = users.find(u.login);
  rec.id = old != users.end() ? old->second.id : next_id("u");
  rec.created_at = old != users.end() ? old->second.created_at : now_s();
  users[u.login] = rec;
  trees[u.login];
  if (write_journal) {
    Json j = {{"op", "user"}, {"login", u.login}, {"password", u.password}, {"role", u.role},
              {"id", rec.id}, {"created_at", rec.created_at}};
    // Unset optionals are written as null, which opt_field turns back into nullopt on replay.
    j["display_name"] = u.display_name ? Json(*u.display_name) : Json(nullptr);
    j["quota_bytes"] = u.quota_bytes ? Json(*u.quota_bytes) : Json(nullptr);
    j["email"] = u.email ? Json(*u.email) : Json(nullptr);
    // The avatar is raw bytes, which a JSON string cannot hold as they are, hence base64.
    j["avatar_b64"] = u.avatar ? Json(base64_encode(*u.avatar)) : Json(nullptr);
    journal_write(j);
  }
  return {};
}

// Returns to the state of a fresh start with only the configured users. Pages, page delays,
// redirects and the instance id are left as they are, and seq keeps counting, so ids given out
// before the reset do not come back while the process runs. The caller holds mu.
void Core::reset_l() {
  for (auto& [login, weak] : peers) {
    if (auto p = weak.lock()) p->close();
  }
  peers.clear();
  users.clear();
  trees.clear();
  devices.clear();
  tokens.clear();
  notifications.clear();
  next_notification = 1;
  handoff.clear();
  faults.clear();
  log.clear();
  // The journal is truncated before the users are added again, so that their lines land in the new
  // file and the old history cannot be replayed.
  if (journal) std::fclose(journal);
  journal = std::fopen(journal_path.c_str(), "wb");
  std::error_code ec;
  // The error_code overloads keep a file system failure from throwing halfway through the reset.
  fs::remove_all(blobs_dir, ec);
  fs::create_directories(blobs_dir, ec);
  for (auto& [login, password] : opt.users) {
    UserSpec u;
    u.login = login;
    u.password = password;
    (void)add_user_l(u);
  }
}

// The pointer leads into the trees map, so use it only while mu is held. Null means that the login
// has no tree.
Tree* Core::tree_l(const std::string& login) {
  auto it = trees.find(login);
  return it == trees.end() ? nullptr : &it->second;
}

// Climbs from path through its parents and returns the nearest shared entry whose perms lack the
// bit of value 2, or null if there is none. Perms 5 match, since 5 & 2 is 0; perms 7 do not, and
// the climb goes on. The path itself counts but need not exist, so a file about to be created can
// be checked too. Entries without perms never match.
const Node* Core::read_only_share_l(const Tree& t, const std::string& path) const {
  std::string p = path;
  for (;;) {
    if (p.empty()) return nullptr;
    auto it = t.find(p);
    if (it != t.end() && it->second.e.shared_by && it->second.e.perms && (*it->second.e.perms & 2) == 0)
      return &it->second;
    p = parent_of(p);
  }
}

// The single way a node enters or changes in a live tree, which keeps memory and journal in step.
// An entry already at that path is replaced.
void Core::put_node_l(const std::string& login, Tree& t, Node n) {
  Json j = {{"op", "node"}, {"login", login}, {"entry", entry_json(n.e)}, {"blob", n.blob}};
  journal_write(j);
  // std::move is only a cast here; the key is read from n before the assignment empties it.
  t[n.e.path] = std::move(n);
}

// Creates the folders missing above path. With nothing present, "a/b/c.txt" collects "a/b" then
// "a", and creates them in reverse, so a parent always exists before its child. A file found in
// the way is refused before anything has been created. No change event is sent for these folders;
// the callers announce only the final path.
Status Core::make_parents_l(const std::string& login, Tree& t, const std::string& path, const Origin& o) {
  std::vector<std::string> missing;
  for (std::string p = parent_of(path); !p.empty(); p = parent_of(p)) {
    auto it = t.find(p);
    if (it != t.end()) {
      if (!it->second.e.is_dir) return refusal(409, "not_a_directory", "un parent est un fichier : " + p);
      // An existing folder implies that its own parents exist, so the climb can stop.
      break;
    }
    missing.push_back(p);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    Node n;
    n.e.id = next_id("e");
    n.e.path = *it;
    n.e.name = name_of(*it);
    n.e.is_dir = true;
    n.e.mtime = now_ms();
    n.e.version = 1;
    n.e.modified_by = o.modified_by;
    n.e.origin_via = o.origin_via;
    n.e.origin_device = o.device_name;
    put_node_l(login, t, std::move(n));
  }
  return {};
}

// Turns a finished temp file into the content of path. On success the temp file has been moved and
// belongs to the tree; on refusal it is still in place and the caller must delete it. Size and
// hash are taken as given, so the caller must have computed them from those bytes.
Result<EntryInfo> Core::commit_file_l(const std::string& login, const std::string& path, const std::string& tmp_file,
                                      std::int64_t size, const std::string& hash, std::int64_t mtime,
                                      const Origin& o) {
  Tree* t = tree_l(login);
  if (!t) return refusal(404, "not_found", "utilisateur inconnu");
  if (path.empty() || !valid_server_path(path)) return refusal(400, "invalid_path", "chemin invalide");
  auto it = t->find(path);
  if (it != t->end() && it->second.e.is_dir) return refusal(409, "is_a_directory", "un dossier porte ce nom");
  if (Status s = make_parents_l(login, *t, path, o); !s) return s.error();
  // Each commit gets a new blob name, so the new content is in place before the old blob is
  // removed.
  std::string blob = next_id("b");
  std::error_code ec;
  fs::rename(tmp_file, blob_path(blob), ec);
  if (ec) return refusal(500, "io", "enregistrement impossible : " + ec.message());
  Node n;
  it = t->find(path);
  if (it != t->end()) {
    // Starting from the old node keeps the entry id and the share fields; only the version moves
    // on, for example from 3 to 4. A new path starts at version 1.
    n = it->second;
    n.e.version += 1;
    fs::remove(blob_path(it->second.blob), ec);
  } else {
    n.e.id = next_id("e");
    n.e.version = 1;
  }
  n.blob = blob;
  n.e.path = path;
  n.e.name = name_of(path);
  n.e.is_dir = false;
  n.e.size = size;
  n.e.hash = hash;
  n.e.mtime = mtime;
  n.e.modified_by = o.modified_by;
  n.e.origin_via = o.origin_via;
  n.e.origin_device = o.device_name;
  EntryInfo out = n.e;
  put_node_l(login, *t, std::move(n));
  // Sent last, so the entry is already in the tree when clients hear of it.
  emit_change_l(login, path, o.device_id);
  return out;
}

// Unlike commit_file_l, this refuses any existing entry at path, file or folder, and never bumps a
// version.
Result<EntryInfo> Core::make_dir_l(const std::string& login, const std::string& path, const Origin& o) {
  Tree* t = tree_l(login);
  if (!t) return refusal(404, "not_found", "utilisateur inconnu");
  if (path.empty() || !valid_server_path(path)) return refusal(400, "invalid_path", "chemin invalide");
  if (t->count(path)) return refusal(409, "already_exists", "le dossier existe déjà");
  if (Status s = make_parents_l(login, *t, path, o); !s) return s.error();
  Node n;
  n.e.id = next_id("e");
  n.e.path = path;
  n.e.name = name_of(path);
  n.e.is_dir = true;
  n.e.mtime = now_ms();
  n.e.version = 1;
  n.e.modified_by = o.modified_by;
  n.e.origin_via = o.origin_via;
  n.e.origin_device = o.device_name;
  EntryInfo out = n.e;
  put_node_l(login, *t, std::move(n));
  emit_change_l(login, path, o.device_id);
  return out;
}

// Removes the entry, everything below it and the blob files, under a single journal line. A
// missing path is accepted silently, so callers that must report it check first, and they also
// send the change event.
void Core::erase_l(const std::string& login, Tree& t, const std::string& path) {
  std::error_code ec;
  auto drop = [&](Tree::iterator it) {
    // Folders have an empty blob name and nothing on disk to delete.
    if (!it->second.blob.empty()) fs::remove(blob_path(it->second.blob), ec);
    return t.erase(it);
  };
  if (auto it = t.find(path); it != t.end()) drop(it);
  // The slash limits the range to real descendants: erasing "a" removes "a/x" but neither "a.txt"
  // nor "ab".
  std::string prefix = path + "/";
  for (auto it = t.lower_bound(prefix); it != t.end() && it->first.starts_with(prefix);) it = drop(it);
  journal_write({{"op", "erase"}, {"login", login}, {"path", path}});
}

// Peers are held weakly, so a connection that has gone away leaves an expired entry behind; it is
// dropped here in passing. The caller holds mu during the sends.
void Core::send_all_l(const std::string& login, const std::string& text) {
  auto range = peers.equal_range(login);
  for (auto it = range.first; it != range.second;) {
    if (auto p = it->second.lock()) {
      p->send_text(text);
      ++it;
    } else {
      it = peers.erase(it);
    }
  }
}

// Uses the same three keys as the frames of add_notification, with notification null here. Every
// connection of the login gets the event, including that of the device named in it; device_id is
// null when no device is behind the change.
void Core::emit_change_l(const std::string& login, const std::string& path,
                         const std::optional<std::string>& device_id) {
  Json ev = Json::object();
  ev["path"] = path;
  ev["device_id"] = device_id ? Json(*device_id) : Json(nullptr);
  ev["notification"] = nullptr;
  send_all_l(login, dump(ev));
}

// Always makes a new device with a random id, so two calls with the same name give two devices.
std::string Core::create_device_l(const std::string& login, const std::string& name,
                                  const std::optional<std::string>& platform,
                                  const std::optional<std::string>& client_version) {
  DeviceRecord d;
  d.id = "dev-" + random_hex(8);
  d.user_login = login;
  d.name = name;
  d.platform = platform;
  d.client_version = client_version;
  d.state = "unknown";
  d.status = "disconnected";
  Json j = {{"op", "device"}, {"id", d.id}, {"login", login}, {"name", name}};
  j["platform"] = platform ? Json(*platform) : Json(nullptr);
  j["client_version"] = client_version ? Json(*client_version) : Json(nullptr);
  journal_write(j);
  devices[d.id] = d;
  return d.id;
}

// The token is journaled so that it still works after a restart, until an "untoken" line cancels
// it.
std::string Core::issue_token_l(const std::string& login, const std::string& device_id) {
  std::string token = random_hex(24);
  tokens[token] = TokenRec{login, device_id};
  journal_write({{"op", "token"}, {"token", token}, {"login", login}, {"device", device_id}});
  return token;
}

// Returns the first fault, in the order they were added, that still has uses left and matches both
// method and path. A count of 2 goes to 1, then 0, and the fault is skipped from then on; a
// negative count is never reduced and so never runs out.
std::optional<FaultRec> Core::take_fault_l(const Request& r) {
  std::optional<std::string> decoded = percent_decode(r.path);
  for (auto& rec : faults) {
    if (rec.left == 0) continue;
    if (rec.f.method != "*" && rec.f.method != r.method) continue;
    // The pattern is tried on the raw path and on its decoded form, so "/x/a b" also hits a
    // request for "/x/a%20b". A path that cannot be decoded is matched raw only.
    bool hit = glob_match(rec.f.path, r.path) || (decoded && glob_match(rec.f.path, *decoded));
    if (!hit) continue;
    if (rec.left > 0) --rec.left;
    return rec;
  }
  return std::nullopt;
}

// The map keeps only a weak reference, so the connection's owner decides how long it lives. One
// login may have several peers.
void Core::ws_open(const std::string& login, std::shared_ptr<WsPeer> peer) {
  std::lock_guard lock(mu);
  peers.emplace(login, peer);
}

std::vector<std::string> Core::contents_under_l(const std::string& login, const std::string& path) {
  std::vector<std::string> out;
  Tree* t = tree_l(login);
  if (!t) return out;
  const std::string prefix = path + "/";
  for (auto it = t->lower_bound(path); it != t->end() && (it->first == path || it->first.starts_with(prefix)); ++it) {
    if (it->second.e.is_dir) continue;
    std::ifstream in(blob_path(it->second.blob), std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

// Writes the bytes to a temp file, then commits it. Content is used when it is not null; otherwise
// source_file must be set. Copying and hashing run without mu, so a large file does not block
// other requests; the lock is taken only for the commit.
Result<EntryInfo> Core::put_content(const std::string& login, const std::string& path, const std::string* content,
                                    const std::string* source_file, std::int64_t mtime,
                                    const std::optional<std::string>& device_id, std::vector<std::string>* replaced) {
  std::string tmp = new_tmp_path();
  Blake3 h;
  std::int64_t size = 0;
  {
    // The enclosing block closes this stream, and so flushes it, before commit_file_l renames the
    // file.
    std::ofstream out(tmp, std::ios::binary);
    if (content) {
      out.write(content->data(), static_cast<std::streamsize>(content->size()));
      h.update(content->data(), content->size());
      size = static_cast<std::int64_t>(content->size());
    } else {
      std::ifstream in(*source_file, std::ios::binary);
      if (!in) return Error("lecture impossible : " + *source_file);
      std::vector<char> buf(1 << 20);
      // Reads in pieces of 1 MiB: 2.5 MiB takes two full reads and a half one, which hits the end
      // and stops the loop. When the size is an exact multiple, one more read returns 0 bytes and
      // the break ends it.
      while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        auto n = in.gcount();
        if (n <= 0) break;
        out.write(buf.data(), n);
        h.update(buf.data(), static_cast<std::size_t>(n));
        size += n;
      }
    }
    if (!out) return Error("écriture impossible : " + tmp);
  }
  std::lock_guard lock(mu);
  Origin o{login, "server", device_id, std::nullopt};
  // An unknown device id leaves the name unset, but the id itself still goes out in the change
  // event.
  if (device_id) {
    if (auto d = devices.find(*device_id); d != devices.end()) o.device_name = d->second.name;
  }
  // The old content must be read before the commit, which deletes its blob. Both happen under one
  // lock, so what is returned is exactly what was replaced. The vector stays empty when path held
  // no file.
  if (replaced) {
    replaced->clear();
    Tree* t = tree_l(login);
    if (auto it = t ? t->find(path) : Tree::iterator(); t && it != t->end() && !it->second.e.is_dir) {
      std::ifstream in(blob_path(it->second.blob), std::ios::binary);
      replaced->emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  auto r = commit_file_l(login, path, tmp, size, h.finalize_hex(), mtime, o);
  // Every refusal of commit_file_l leaves the temp file unmoved, so it is removed here.
  if (!r) {
    std::error_code ec;
    fs::remove(tmp, ec);
  }
  return r;
}

// ---- TestServer --------------------------------------------------------------

TestServer::TestServer(ServerOptions options) {
  // These values are copied first because options is moved into Core below.
  TransportOptions t;
  t.port = options.port;
  t.tls_cert = options.tls_cert;
  t.tls_key = options.tls_key;
  t.threads = options.threads;
  core_ = std::make_unique<Core>(std::move(options));
  core_->owner = this;
  // The HTTP server works on the Core by reference, so the Core has to exist first.
  http_ = std::make_unique<HttpServer>(*core_, t);
  std::lock_guard lock(core_->mu);
  // Port and TLS state are read back from the running server, not from the options, so that
  // base_url matches what is really in use.
  core_->port = http_->port();
  core_->tls = http_->tls();
}

TestServer::~TestServer() { stop(); }

std::uint16_t TestServer::port() const { return core_->port; }

std::string TestServer::base_url() const {
  return std::string(core_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(core_->port);
}

std::string TestServer::instance_id() const { return core_->instance_id; }

void TestServer::stop() {
  if (http_) http_->stop();
}

void TestServer::reset() {
  std::lock_guard lock(core_->mu);
  core_->reset_l();
}

Status TestServer::add_user(const UserSpec& user) {
  std::lock_guard lock(core_->mu);
  return core_->add_user_l(user);
}

// Gives a login a working token without checking a password. Each call registers a new device,
// with a fixed platform and client version.
Result<std::string> TestServer::sign_in(const std::string& login, const std::string& device_name,
                                        std::string* device_id_out) {
  std::lock_guard lock(core_->mu);
  if (!core_->users.count(login)) return Error("utilisateur inconnu : " + login);
  std::string dev = core_->create_device_l(login, device_name, std::string("windows"), std::string("0.1.0"));
  if (device_id_out) *device_id_out = dev;
  return core_->issue_token_l(login, dev);
}

// Devices stay registered; only their tokens go.
void TestServer::revoke_tokens(const std::string& login) {
  std::lock_guard lock(core_->mu);
  for (auto it = core_->tokens.begin(); it != core_->tokens.end();) {
    if (it->second.login == login) {
      // Journaled before the erase, since the token text is the key of the element about to
      // disappear.
      core_->journal_write({{"op", "untoken"}, {"token", it->first}});
      it = core_->tokens.erase(it);
    } else {
      ++it;
    }
  }
}

Result<EntryInfo> TestServer::put_file(const std::string& login, const std::string& path, const std::string& content,
                                       std::int64_t mtime_ms, const std::optional<std::string>& device_id) {
  return core_->put_content(login, path, &content, nullptr, mtime_ms, device_id);
}

Result<EntryInfo> TestServer::put_file_from(const std::string& login, const std::string& path,
                                            const std::string& source_file, std::int64_t mtime_ms,
                                            const std::optional<std::string>& device_id) {
  return core_->put_content(login, path, nullptr, &source_file, mtime_ms, device_id);
}

Result<EntryInfo> TestServer::make_dir(const std::string& login, const std::string& path,
                                       const std::optional<std::string>& device_id) {
  std::lock_guard lock(core_->mu);
  return core_->make_dir_l(login, path, Origin{login, "server", device_id, std::nullopt});
}

Status TestServer::remove(const std::string& login, const std::string& path,
                          const std::optional<std::string>& device_id) {
  std::lock_guard lock(core_->mu);
  Tree* t = core_->tree_l(login);
  // Checked here because erase_l says nothing about a missing path.
  if (!t || !t->count(path)) return Error("introuvable : " + path);
  core_->erase_l(login, *t, path);
  core_->emit_change_l(login, path, device_id);
  return {};
}

// After success, replaced holds the one former content, or nothing if the path was new.
Result<EntryInfo> TestServer::replace_file(const std::string& login, const std::string& path, const std::string& content,
                                           std::int64_t mtime_ms, std::vector<std::string>& replaced) {
  return core_->put_content(login, path, &content, nullptr, mtime_ms, std::nullopt, &replaced);
}

Status TestServer::remove_all(const std::string& login, const std::string& path, std::vector<std::string>& removed) {
  std::lock_guard lock(core_->mu);
  // Contents are read before erase_l, which deletes the blob files they come from.
  removed = core_->contents_under_l(login, path);
  Tree* t = core_->tree_l(login);
  if (!t || !t->count(path)) return Error("introuvable : " + path);
  core_->erase_l(login, *t, path);
  core_->emit_change_l(login, path, std::nullopt);
  return {};
}

// Passing nullopt clears a field, so two of them end the share. The version is left alone, since
// the content has not changed. read_only_share_l takes these values into account for everything
// below path as well.
Status TestServer::set_share(const std::string& login, const std::string& path,
                             const std::optional<std::string>& shared_by, const std::optional<std::int64_t>& perms) {
  std::lock_guard lock(core_->mu);
  Tree* t = core_->tree_l(login);
  if (!t) return Error("utilisateur inconnu : " + login);
  auto it = t->find(path);
  if (it == t->end()) return Error("introuvable : " + path);
  // Works on a copy so that the change goes through put_node_l and reaches the journal.
  Node n = it->second;
  n.e.shared_by = shared_by;
  n.e.perms = perms;
  core_->put_node_l(login, *t, std::move(n));
  core_->emit_change_l(login, path, std::nullopt);
  return {};
}

std::optional<EntryInfo> TestServer::entry(const std::string& login, const std::string& path) const {
  std::lock_guard lock(core_->mu);
  Tree* t = core_->tree_l(login);
  if (!t) return std::nullopt;
  auto it = t->find(path);
  if (it == t->end()) return std::nullopt;
  return it->second.e;
}

std::vector<EntryInfo> TestServer::entries(const std::string& login) const {
  std::lock_guard lock(core_->mu);
  std::vector<EntryInfo> out;
  if (Tree* t = core_->tree_l(login)) {
    for (auto& [p, n] : *t) out.push_back(n.e);
  }
  return out;
}

std::optional<std::string> TestServer::file_content(const std::string& login, const std::string& path) const {
  std::string file;
  {
    std::lock_guard lock(core_->mu);
    Tree* t = core_->tree_l(login);
    if (!t) return std::nullopt;
    auto it = t->find(path);
    if (it == t->end() || it->second.e.is_dir) return std::nullopt;
    // Only the blob's location is looked up under the lock; the reading happens outside it. If the
    // blob is removed in between, the open fails and the result is nullopt.
    file = core_->blob_path(it->second.blob);
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The text is sent as it stands, without any check, so a test can also send frames the server
// itself would not produce.
void TestServer::send_frame(const std::string& login, const std::string& text) {
  std::lock_guard lock(core_->mu);
  core_->send_all_l(login, text);
}

void TestServer::close_realtime(const std::string& login) {
  std::lock_guard lock(core_->mu);
  auto range = core_->peers.equal_range(login);
  for (auto it = range.first; it != range.second; ++it) {
    if (auto p = it->second.lock()) p->close();
  }
  core_->peers.erase(login);
}

// Expired entries are passed over but left in the map; send_all_l clears them later.
int TestServer::realtime_connections(const std::string& login) const {
  std::lock_guard lock(core_->mu);
  int n = 0;
  auto range = core_->peers.equal_range(login);
  for (auto it = range.first; it != range.second; ++it) {
    if (!it->second.expired()) ++n;
  }
  return n;
}

// Returns a copy, so the caller can examine it while new requests are being logged.
std::vector<LoggedRequest> TestServer::requests() const {
  std::lock_guard lock(core_->mu);
  return core_->log;
}

void TestServer::clear_requests() {
  std::lock_guard lock(core_->mu);
  core_->log.clear();
}

void TestServer::add_fault(const Fault& fault) {
  std::lock_guard lock(core_->mu);
  // Any negative count is stored as -1, meaning no limit; 0 gives a fault that never fires.
  core_->faults.push_back(FaultRec{fault, fault.times < 0 ? -1 : fault.times});
}

void TestServer::clear_faults() {
  std::lock_guard lock(core_->mu);
  core_->faults.clear();
}

// Sets a flag in memory only; it is not journaled and does not outlive a restart.
Status TestServer::order_wipe(const std::string& device_id) {
  std::lock_guard lock(core_->mu);
  auto it = core_->devices.find(device_id);
  if (it == core_->devices.end()) return Error("appareil inconnu : " + device_id);
  it->second.wipe = true;
  return {};
}

// The notification is stored whether or not it is pushed; push only decides if connected clients
// get a frame now. Ids start again at 1 after a reset, and notifications are not journaled.
Result<std::int64_t> TestServer::add_notification(const std::string& login, const NotificationSpec& n, bool push) {
  std::lock_guard lock(core_->mu);
  if (!core_->users.count(login)) return Error("utilisateur inconnu : " + login);
  NotificationRec rec{core_->next_notification++, login, n, now_s()};
  core_->notifications.push_back(rec);
  if (push) {
    Json notif = Json::object();
    notif["id"] = rec.id;
    notif["kind"] = n.kind;
    notif["title"] = n.title;
    notif["body"] = n.body;
    notif["link"] = n.link ? Json(*n.link) : Json(nullptr);
    notif["created_at"] = rec.created_at;
    notif["read"] = n.read;
    Json ev = Json::object();
    // An empty path marks a frame that reports no file change.
    ev["path"] = "";
    ev["device_id"] = nullptr;
    ev["notification"] = notif;
    core_->send_all_l(login, dump(ev));
  }
  return rec.id;
}

// Both values are overwritten together, so nullopt withdraws a question. Like the wipe flag, they
// are kept in memory only.
Status TestServer::set_device_question(const std::string& device_id, const std::optional<std::string>& question,
                                       const std::optional<std::int64_t>& question_at) {
  std::lock_guard lock(core_->mu);
  auto it = core_->devices.find(device_id);
  if (it == core_->devices.end()) return Error("appareil inconnu : " + device_id);
  it->second.question = question;
  it->second.question_at = question_at;
  return {};
}

std::vector<DeviceRecord> TestServer::devices() const {
  std::lock_guard lock(core_->mu);
  std::vector<DeviceRecord> out;
  for (auto& [id, d] : core_->devices) out.push_back(d);
  return out;
}

std::optional<DeviceRecord> TestServer::device(const std::string& device_id) const {
  std::lock_guard lock(core_->mu);
  auto it = core_->devices.find(device_id);
  if (it == core_->devices.end()) return std::nullopt;
  return it->second;
}

void TestServer::set_page(const std::string& path, const std::string& html) {
  std::lock_guard lock(core_->mu);
  core_->pages[path] = html;
}

void TestServer::set_page_delay(const std::string& path, std::uint64_t min_ms, std::uint64_t max_ms) {
  std::lock_guard lock(core_->mu);
  // A maximum below the minimum is raised to it: 200 and 50 are stored as 200 and 200, so the
  // range is never inverted.
  core_->page_delays[path] = {min_ms, std::max(min_ms, max_ms)};
}

void TestServer::set_redirect(const std::string& path, const std::string& location) {
  std::lock_guard lock(core_->mu);
  core_->redirects[path] = location;
}

std::vector<std::string> TestServer::handoff_codes() const {
  std::lock_guard lock(core_->mu);
  return core_->handoff;
}

}  // namespace ostrel::test_server
