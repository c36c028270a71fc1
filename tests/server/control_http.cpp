// Control of the test server over HTTP, under /_test/, for tests that run the
// binary. Each endpoint maps onto one TestServer method; bodies are JSON objects,
// replies JSON (or 204). These requests are neither logged nor faulted.
//
//   POST /_test/reset                {}
//   POST /_test/users                {login, password, display_name?, role?, quota_bytes?, email?, avatar_base64?}
//   POST /_test/sign_in              {login, device_name}          -> {token, device_id}
//   POST /_test/revoke               {login}
//   POST /_test/files                {login, path, content? | content_base64? | source_file?, mtime, device_id?} -> Entry
//   POST /_test/dirs                 {login, path, device_id?}     -> Entry
//   POST /_test/remove               {login, path, device_id?}
//   POST /_test/share                {login, path, shared_by, perms}
//   GET  /_test/entries?login=L      -> [Entry]
//   GET  /_test/entry?login=L&path=P -> Entry (404 when absent)
//   GET  /_test/content?login=L&path=P -> the bytes (404 when absent)
//   POST /_test/frame                {login, text}
//   POST /_test/close_realtime       {login}
//   GET  /_test/realtime?login=L     -> {connections}
//   GET  /_test/requests             -> [{method, target, path, query, headers: [[name, value]...],
//                                        body_length, body_hash, status}]
//   POST /_test/requests/clear       {}
//   POST /_test/faults               {method?, path?, times?, status?, body?, content_type?, delay_ms?,
//                                     trickle_ms?, reset_after?, truncate_after?, reset_request_after?,
//                                     refuse_token?}
//   POST /_test/faults/clear         {}
//   POST /_test/wipe                 {device_id}
//   POST /_test/notifications        {login, kind?, title, body, link?, read?, push?} -> {id}
//   POST /_test/question             {device_id, question, question_at}
//   GET  /_test/devices              -> [DeviceInfo keys + locked, wipe, wiped, heartbeats, answers]
//   GET  /_test/handoff_codes        -> [code]
//   GET  /_test/info                 -> {base_url, port, instance_id}
#include "server/core.hpp"

namespace ostrel::test_server {

namespace {

template <class T>
std::optional<T> field(const Json& j, const char* key) {
  if (!j.contains(key) || j[key].is_null()) return std::nullopt;
  return j[key].get<T>();
}

Response status_response(const Status& s) {
  if (s) return empty_response(204);
  return error_response(400, "failed", s.error().full());
}

Response entry_response(const Result<EntryInfo>& r) {
  if (r) return json_response(200, entry_json(*r));
  return error_response(400, "failed", r.error().full());
}

// What a control handler works with: the control API, the request and its JSON body.
struct ControlCall {
  TestServer& s;
  const Request& r;
  const Json& j;

  // A query parameter, "" when absent.
  std::string q(const char* name) const { return query_value(r.query, name).value_or(""); }
  // A string field of the body; absent or of another type, the JSON library throws.
  std::string str(const char* key) const { return j.at(key).get<std::string>(); }
};

Response list_entries(ControlCall& c) {
  Json arr = Json::array();
  for (auto& e : c.s.entries(c.q("login"))) arr.push_back(entry_json(e));
  return json_response(200, arr);
}

Response one_entry(ControlCall& c) {
  auto e = c.s.entry(c.q("login"), c.q("path"));
  if (!e) return error_response(404, "not_found", "introuvable");
  return json_response(200, entry_json(*e));
}

Response content(ControlCall& c) {
  auto bytes = c.s.file_content(c.q("login"), c.q("path"));
  if (!bytes) return error_response(404, "not_found", "introuvable");
  Response resp;
  resp.headers.push_back({"Content-Type", "application/octet-stream"});
  resp.body = std::move(*bytes);
  return resp;
}

Response realtime(ControlCall& c) {
  return json_response(200, {{"connections", c.s.realtime_connections(c.q("login"))}});
}

Response requests(ControlCall& c) {
  Json arr = Json::array();
  for (auto& l : c.s.requests()) {
    Json h = Json::array();
    for (auto& [name, value] : l.headers) h.push_back(Json::array({name, value}));
    Json o = Json::object();
    o["method"] = l.method;
    o["target"] = l.target;
    o["path"] = l.path;
    o["query"] = l.query;
    o["headers"] = h;
    o["body_length"] = l.body_length;
    o["body_hash"] = l.body_hash;
    o["status"] = l.status;
    arr.push_back(o);
  }
  return json_response(200, arr);
}

Response devices(ControlCall& c) {
  Json arr = Json::array();
  for (auto& d : c.s.devices()) {
    Json o = Json::object();
    o["id"] = d.id;
    o["user_login"] = d.user_login;
    o["name"] = d.name;
    o["platform"] = opt_json(d.platform);
    o["client_version"] = opt_json(d.client_version);
    o["state"] = d.state;
    o["status"] = d.status;
    o["last_seen_at"] = opt_json(d.last_seen_at);
    o["pending_count"] = d.pending_count;
    o["last_sync_ok_at"] = opt_json(d.last_sync_ok_at);
    o["last_error"] = opt_json(d.last_error);
    o["question"] = opt_json(d.question);
    o["question_at"] = opt_json(d.question_at);
    o["locked"] = d.locked;
    o["wipe"] = d.wipe;
    o["wiped"] = d.wiped;
    o["heartbeats"] = d.heartbeats;
    o["answers"] = d.answers;
    arr.push_back(o);
  }
  return json_response(200, arr);
}

Response handoff_codes(ControlCall& c) { return json_response(200, Json(c.s.handoff_codes())); }

Response info(ControlCall& c) {
  Json o = Json::object();
  o["base_url"] = c.s.base_url();
  o["port"] = c.s.port();
  o["instance_id"] = c.s.instance_id();
  return json_response(200, o);
}

Response reset(ControlCall& c) {
  c.s.reset();
  return empty_response(204);
}

Response add_user(ControlCall& c) {
  const Json& j = c.j;
  UserSpec u;
  u.login = c.str("login");
  u.password = c.str("password");
  u.display_name = field<std::string>(j, "display_name");
  u.role = j.value("role", "user");
  u.quota_bytes = field<std::int64_t>(j, "quota_bytes");
  u.email = field<std::string>(j, "email");
  if (auto a = field<std::string>(j, "avatar_base64")) u.avatar = base64_decode(*a);
  return status_response(c.s.add_user(u));
}

Response sign_in(ControlCall& c) {
  std::string dev;
  auto t = c.s.sign_in(c.str("login"), c.j.value("device_name", "appareil de test"), &dev);
  if (!t) return error_response(400, "failed", t.error().full());
  return json_response(200, {{"token", *t}, {"device_id", dev}});
}

Response revoke(ControlCall& c) {
  c.s.revoke_tokens(c.str("login"));
  return empty_response(204);
}

Response put_file(ControlCall& c) {
  const Json& j = c.j;
  std::int64_t mtime = j.value("mtime", now_ms());
  auto dev = field<std::string>(j, "device_id");
  if (auto src = field<std::string>(j, "source_file"))
    return entry_response(c.s.put_file_from(c.str("login"), c.str("path"), *src, mtime, dev));
  std::string bytes;
  if (auto b = field<std::string>(j, "content_base64")) {
    bytes = base64_decode(*b);
  } else {
    bytes = j.value("content", "");
  }
  return entry_response(c.s.put_file(c.str("login"), c.str("path"), bytes, mtime, dev));
}

Response make_dir(ControlCall& c) {
  return entry_response(c.s.make_dir(c.str("login"), c.str("path"), field<std::string>(c.j, "device_id")));
}

Response remove(ControlCall& c) {
  return status_response(c.s.remove(c.str("login"), c.str("path"), field<std::string>(c.j, "device_id")));
}

Response share(ControlCall& c) {
  return status_response(c.s.set_share(c.str("login"), c.str("path"), field<std::string>(c.j, "shared_by"),
                                       field<std::int64_t>(c.j, "perms")));
}

Response frame(ControlCall& c) {
  c.s.send_frame(c.str("login"), c.str("text"));
  return empty_response(204);
}

Response close_realtime(ControlCall& c) {
  c.s.close_realtime(c.str("login"));
  return empty_response(204);
}

Response clear_requests(ControlCall& c) {
  c.s.clear_requests();
  return empty_response(204);
}

Response add_fault(ControlCall& c) {
  const Json& j = c.j;
  Fault f;
  f.method = j.value("method", "*");
  f.path = j.value("path", "*");
  f.times = j.value("times", 1);
  f.status = field<int>(j, "status");
  f.body = j.value("body", "");
  f.content_type = j.value("content_type", "application/json");
  f.delay_ms = j.value("delay_ms", std::uint64_t{0});
  f.trickle_ms = j.value("trickle_ms", std::uint64_t{0});
  f.reset_after = field<std::uint64_t>(j, "reset_after");
  f.truncate_after = field<std::uint64_t>(j, "truncate_after");
  f.reset_request_after = field<std::uint64_t>(j, "reset_request_after");
  f.refuse_token = j.value("refuse_token", false);
  c.s.add_fault(f);
  return empty_response(204);
}

Response clear_faults(ControlCall& c) {
  c.s.clear_faults();
  return empty_response(204);
}

Response order_wipe(ControlCall& c) { return status_response(c.s.order_wipe(c.str("device_id"))); }

Response add_notification(ControlCall& c) {
  const Json& j = c.j;
  NotificationSpec n;
  n.kind = j.value("kind", "info");
  n.title = c.str("title");
  n.body = c.str("body");
  n.link = field<std::string>(j, "link");
  n.read = j.value("read", false);
  auto id = c.s.add_notification(c.str("login"), n, j.value("push", true));
  if (!id) return error_response(400, "failed", id.error().full());
  return json_response(200, {{"id", *id}});
}

Response set_question(ControlCall& c) {
  return status_response(c.s.set_device_question(c.str("device_id"), field<std::string>(c.j, "question"),
                                                 field<std::int64_t>(c.j, "question_at")));
}

struct ControlRoute {
  std::string_view method;
  std::string_view path;
  Response (*handle)(ControlCall&);
};

// The endpoints listed at the top of this file, in that order.
constexpr ControlRoute kControlRoutes[] = {
    {"POST", "/_test/reset", reset},
    {"POST", "/_test/users", add_user},
    {"POST", "/_test/sign_in", sign_in},
    {"POST", "/_test/revoke", revoke},
    {"POST", "/_test/files", put_file},
    {"POST", "/_test/dirs", make_dir},
    {"POST", "/_test/remove", remove},
    {"POST", "/_test/share", share},
    {"GET", "/_test/entries", list_entries},
    {"GET", "/_test/entry", one_entry},
    {"GET", "/_test/content", content},
    {"POST", "/_test/frame", frame},
    {"POST", "/_test/close_realtime", close_realtime},
    {"GET", "/_test/realtime", realtime},
    {"GET", "/_test/requests", requests},
    {"POST", "/_test/requests/clear", clear_requests},
    {"POST", "/_test/faults", add_fault},
    {"POST", "/_test/faults/clear", clear_faults},
    {"POST", "/_test/wipe", order_wipe},
    {"POST", "/_test/notifications", add_notification},
    {"POST", "/_test/question", set_question},
    {"GET", "/_test/devices", devices},
    {"GET", "/_test/handoff_codes", handoff_codes},
    {"GET", "/_test/info", info},
};

}  // namespace

Response Core::control(const Request& r, const std::string& body) {
  Json j = Json::object();
  if (r.method == "POST" && !body.empty()) {
    j = Json::parse(body);
    if (!j.is_object()) return error_response(400, "bad_request", "un objet JSON est attendu");
  }
  ControlCall call{*owner, r, j};
  for (const ControlRoute& route : kControlRoutes) {
    if (route.method == r.method && route.path == r.path) return route.handle(call);
  }
  if (r.method != "GET" && r.method != "POST") return error_response(405, "method_not_allowed", "méthode non permise");
  return error_response(404, "not_found", "commande inconnue");
}

}  // namespace ostrel::test_server
