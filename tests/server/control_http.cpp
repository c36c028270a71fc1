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
//                                     reset_after?, truncate_after?, reset_request_after?, refuse_token?}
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

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt_json(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

Response status_response(const Status& s) {
  if (s) return empty_response(204);
  return error_response(400, "failed", s.error().full());
}

Response entry_response(const Result<EntryInfo>& r) {
  if (r) return json_response(200, entry_json(*r));
  return error_response(400, "failed", r.error().full());
}

}  // namespace

Response Core::control(const Request& r, const std::string& body) {
  TestServer& s = *owner;
  const std::string& p = r.path;
  Json j = Json::object();
  if (r.method == "POST" && !body.empty()) {
    j = Json::parse(body);
    if (!j.is_object()) return error_response(400, "bad_request", "un objet JSON est attendu");
  }
  auto q = [&](const char* name) { return query_value(r.query, name).value_or(""); };
  auto str = [&](const char* key) { return j.at(key).get<std::string>(); };

  if (r.method == "GET") {
    if (p == "/_test/entries") {
      Json arr = Json::array();
      for (auto& e : s.entries(q("login"))) arr.push_back(entry_json(e));
      return json_response(200, arr);
    }
    if (p == "/_test/entry") {
      auto e = s.entry(q("login"), q("path"));
      if (!e) return error_response(404, "not_found", "introuvable");
      return json_response(200, entry_json(*e));
    }
    if (p == "/_test/content") {
      auto c = s.file_content(q("login"), q("path"));
      if (!c) return error_response(404, "not_found", "introuvable");
      Response resp;
      resp.headers.push_back({"Content-Type", "application/octet-stream"});
      resp.body = std::move(*c);
      return resp;
    }
    if (p == "/_test/realtime") return json_response(200, {{"connections", s.realtime_connections(q("login"))}});
    if (p == "/_test/requests") {
      Json arr = Json::array();
      for (auto& l : s.requests()) {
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
    if (p == "/_test/devices") {
      Json arr = Json::array();
      for (auto& d : s.devices()) {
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
    if (p == "/_test/handoff_codes") return json_response(200, Json(s.handoff_codes()));
    if (p == "/_test/info") {
      Json o = Json::object();
      o["base_url"] = s.base_url();
      o["port"] = s.port();
      o["instance_id"] = s.instance_id();
      return json_response(200, o);
    }
    return error_response(404, "not_found", "commande inconnue");
  }
  if (r.method != "POST") return error_response(405, "method_not_allowed", "méthode non permise");

  if (p == "/_test/reset") {
    s.reset();
    return empty_response(204);
  }
  if (p == "/_test/users") {
    UserSpec u;
    u.login = str("login");
    u.password = str("password");
    u.display_name = field<std::string>(j, "display_name");
    u.role = j.value("role", "user");
    u.quota_bytes = field<std::int64_t>(j, "quota_bytes");
    u.email = field<std::string>(j, "email");
    if (auto a = field<std::string>(j, "avatar_base64")) u.avatar = base64_decode(*a);
    return status_response(s.add_user(u));
  }
  if (p == "/_test/sign_in") {
    std::string dev;
    auto t = s.sign_in(str("login"), j.value("device_name", "appareil de test"), &dev);
    if (!t) return error_response(400, "failed", t.error().full());
    return json_response(200, {{"token", *t}, {"device_id", dev}});
  }
  if (p == "/_test/revoke") {
    s.revoke_tokens(str("login"));
    return empty_response(204);
  }
  if (p == "/_test/files") {
    std::int64_t mtime = j.value("mtime", now_ms());
    auto dev = field<std::string>(j, "device_id");
    if (auto src = field<std::string>(j, "source_file"))
      return entry_response(s.put_file_from(str("login"), str("path"), *src, mtime, dev));
    std::string content;
    if (auto b = field<std::string>(j, "content_base64")) {
      content = base64_decode(*b);
    } else {
      content = j.value("content", "");
    }
    return entry_response(s.put_file(str("login"), str("path"), content, mtime, dev));
  }
  if (p == "/_test/dirs") return entry_response(s.make_dir(str("login"), str("path"), field<std::string>(j, "device_id")));
  if (p == "/_test/remove") return status_response(s.remove(str("login"), str("path"), field<std::string>(j, "device_id")));
  if (p == "/_test/share") {
    return status_response(
        s.set_share(str("login"), str("path"), field<std::string>(j, "shared_by"), field<std::int64_t>(j, "perms")));
  }
  if (p == "/_test/frame") {
    s.send_frame(str("login"), str("text"));
    return empty_response(204);
  }
  if (p == "/_test/close_realtime") {
    s.close_realtime(str("login"));
    return empty_response(204);
  }
  if (p == "/_test/requests/clear") {
    s.clear_requests();
    return empty_response(204);
  }
  if (p == "/_test/faults") {
    Fault f;
    f.method = j.value("method", "*");
    f.path = j.value("path", "*");
    f.times = j.value("times", 1);
    f.status = field<int>(j, "status");
    f.body = j.value("body", "");
    f.content_type = j.value("content_type", "application/json");
    f.delay_ms = j.value("delay_ms", std::uint64_t{0});
    f.reset_after = field<std::uint64_t>(j, "reset_after");
    f.truncate_after = field<std::uint64_t>(j, "truncate_after");
    f.reset_request_after = field<std::uint64_t>(j, "reset_request_after");
    f.refuse_token = j.value("refuse_token", false);
    s.add_fault(f);
    return empty_response(204);
  }
  if (p == "/_test/faults/clear") {
    s.clear_faults();
    return empty_response(204);
  }
  if (p == "/_test/wipe") return status_response(s.order_wipe(str("device_id")));
  if (p == "/_test/notifications") {
    NotificationSpec n;
    n.kind = j.value("kind", "info");
    n.title = str("title");
    n.body = str("body");
    n.link = field<std::string>(j, "link");
    n.read = j.value("read", false);
    auto id = s.add_notification(str("login"), n, j.value("push", true));
    if (!id) return error_response(400, "failed", id.error().full());
    return json_response(200, {{"id", *id}});
  }
  if (p == "/_test/question") {
    return status_response(s.set_device_question(str("device_id"), field<std::string>(j, "question"),
                                                 field<std::int64_t>(j, "question_at")));
  }
  return error_response(404, "not_found", "commande inconnue");
}

}  // namespace ostrel::test_server
