// Readers and writers of the API records: required keys, defaults, strict types, the
// array form, repeated keys, and the exact compact output.
#include <gtest/gtest.h>

#include "api/auth_records.hpp"
#include "api/change_event.hpp"
#include "api/device_records.hpp"
#include "api/entry.hpp"

namespace ostrel {
namespace {

// The error text without the reader's " at line L column C" suffix.
std::string head_of(const Error& e) {
  std::string m = e.message();
  auto at = m.find(" at line ");
  return at == std::string::npos ? m : m.substr(0, at);
}

const char* kMinimalEntry = R"({"id":"e1","path":"a/b.txt","name":"b.txt","is_dir":false,"size":3,"mtime":1700000000000,"version":2})";

TEST(EntryRecord, RequiredKeysOnlyGiveTheDefaults) {
  auto e = deserialize_entry_body(kMinimalEntry);
  ASSERT_TRUE(e.ok()) << e.error().full();
  EXPECT_EQ(e->path, "a/b.txt");
  EXPECT_EQ(e->size, 3);
  EXPECT_FALSE(e->hash || e->perms || e->shared_by || e->modified_by || e->origin_via || e->origin_device);
  EXPECT_EQ(e->share_count, 0);
  EXPECT_EQ(entry_to_json(*e),
            R"({"id":"e1","path":"a/b.txt","name":"b.txt","is_dir":false,"size":3,"hash":null,"mtime":1700000000000,)"
            R"("version":2,"perms":null,"shared_by":null,"share_count":0,"modified_by":null,"origin_via":null,)"
            R"("origin_device":null})");
}

TEST(EntryRecord, FullEntryRoundTripsAndExtraKeysAreDropped) {
  std::string body =
      R"({"x":{"deep":[1,{"y":null}]},"id":"e","path":"p","name":"p","is_dir":true,"size":-1,"hash":"ab",)"
      R"("mtime":-5,"version":7,"perms":2,"shared_by":"bob","share_count":4,"modified_by":"m","origin_via":"web",)"
      R"("origin_device":"d","z":[]})";
  auto e = deserialize_entry_body(body);
  ASSERT_TRUE(e.ok()) << e.error().full();
  EXPECT_EQ(e->size, -1);
  EXPECT_EQ(e->perms, 2);
  EXPECT_EQ(*e->shared_by, "bob");
  EXPECT_EQ(entry_to_json(*e),
            R"({"id":"e","path":"p","name":"p","is_dir":true,"size":-1,"hash":"ab","mtime":-5,"version":7,"perms":2,)"
            R"("shared_by":"bob","share_count":4,"modified_by":"m","origin_via":"web","origin_device":"d"})");
  auto again = deserialize_entry_body(entry_to_json(*e));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *e);
  // Null and absent optional values are the same entry.
  std::string with_null = std::string(kMinimalEntry);
  with_null.insert(with_null.size() - 1, R"(,"hash":null)");
  EXPECT_EQ(*deserialize_entry_body(with_null), *deserialize_entry_body(kMinimalEntry));
}

TEST(EntryRecord, RefusedInputs) {
  struct Case {
    std::string body;
    std::string error;  // prefix of the message, before its position
  };
  std::string base = R"("id":"e","path":"p","name":"p","is_dir":false,"mtime":1,"version":1)";
  std::vector<Case> cases = {
      {"{" + base + R"(,"size":1.0})", "invalid type"},
      {"{" + base + R"(,"size":1e3})", "invalid type"},
      {"{" + base + R"(,"size":9223372036854775808})", "invalid value"},
      {R"({"id":"e","path":"p","name":"p","is_dir":0,"size":1,"mtime":1,"version":1})", "invalid type"},
      {"{" + base + "}", "missing field `size`"},
      {"{" + base + R"(,"size":1,"id":"e"})", "duplicate field `id`"},
      {"{" + base + R"(,"size":null})", "invalid type: null"},
  };
  for (const auto& c : cases) {
    auto e = deserialize_entry_body(c.body);
    ASSERT_FALSE(e.ok()) << c.body;
    EXPECT_EQ(head_of(e.error()).substr(0, c.error.size()), c.error) << c.body << " -> " << e.error().full();
  }
}

TEST(EntryRecord, Listings) {
  EXPECT_TRUE(deserialize_entries(" [ ] \n")->empty());
  EXPECT_EQ(deserialize_entries(std::string("[") + kMinimalEntry + "," + kMinimalEntry + "]")->size(), 2u);
  EXPECT_EQ(head_of(deserialize_entries("[]x").error()), "trailing characters");
  EXPECT_EQ(head_of(deserialize_entries("").error()), "EOF while parsing a value");
  EXPECT_FALSE(deserialize_entries("{}").ok());
  // One bad element fails the whole listing.
  EXPECT_FALSE(deserialize_entries(std::string("[") + kMinimalEntry + R"(,{"id":"x"}])").ok());
  // The array form of an entry: the 14 values in order.
  auto arr = deserialize_entries(R"([["i","p","n",true,0,null,5,1,null,null,0,null,null,null]])");
  ASSERT_TRUE(arr.ok()) << arr.error().full();
  EXPECT_TRUE((*arr)[0].is_dir);
  EXPECT_EQ((*arr)[0].mtime, 5);
}

// A listing read in blocks gives, for every way of cutting it (a cut inside a
// string, an escape, a UTF-8 sequence, a number, a key, between elements), what
// the whole body gives: the same entries or the same error at the same place,
// and every block is freed once read.
TEST(EntryRecord, ListingReadInBlocksMatchesTheWholeBody) {
  const std::string e1 = kMinimalEntry;
  const std::string e2 =
      R"({"id":"\u00e9\ud83d\ude00","path":"d\u00e9/\"q\\.txt","name":"été 😀","is_dir":false,"size":12345,)"
      R"("hash":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","mtime":-7,"version":9,)"
      R"("perms":6,"shared_by":"bob","share_count":1,"modified_by":null,"origin_via":"web","origin_device":"x",)"
      R"("extra":[1,{"z":"}]"}]})";
  // Keys the client does not know, with text of two, three and four bytes a
  // character in the strings it skips (in keys, values, around escapes).
  const std::string e3 =
      R"({"label":"Été","id":"e3","path":"x/y","name":"été 😀","is_dir":false,"size":1,"mtime":1,"version":1,)"
      R"("notes":["日本 😀","\n€\u00e9é",{"clé":"ü\"😀"}]})";
  std::vector<std::string> bodies = {
      "[" + e1 + "," + e2 + "]",
      " \n[ " + e1 + " ,\n\t" + e2 + " ]\r\n ",
      "[" + e1 + "," + e3 + "]",
      "[]",
      "",
      "[" + e1 + "," + e2,                                 // cut short after an element
      "[" + e1 + "," + e2.substr(0, e2.size() / 2),        // cut short inside one
      "[" + e1 + "," + e1.substr(0, 20) + "\\u00",         // cut short inside an escape
      "[" + e1 + ",]",                                     // trailing comma
      "[" + e1 + " " + e2 + "]",                           // missing comma
      "[" + e1 + "]" + "x",                                // trailing characters
      "[" + e1 + "," + R"({"id":"x"}])",                   // missing fields
      "[" + e1 + ",\n" + R"({"id":"\xff","path":"p"}])",   // invalid UTF-8 in a string
      "[" + e1 + "," + R"({"id":"\u"}])",                  // an escape cut short by the end of the string
      "[" + e1 + "," + R"({"id":"\u12"} ])",               // the same, white space after
      "[" + e1 + "," + R"({"id":tru})" + "," + e1 + "]",   // a keyword cut short
      "[" + e1 + ",nul]",                                  // a bare keyword cut short
      "[" + e1 + ",12 ,3]",                                // numbers for entries
      "[" + e1 + ",\"]\"]",                                // a string for an entry
      "[" + e1 + ",[]]",                                   // an empty array for an entry
      "[" + e1 + ",," + e1 + "]",                          // two commas
      "[," + e1 + "]",                                     // a comma first
      "[" + e1 + ",{\"id\":\"a\"]]",                       // a bracket that closes nothing
      "[" + e1 + "}",                                      // a brace that closes nothing
      e1,                                                  // an entry, not a listing
      "[" + e1 + "]]",                                     // one bracket too many
  };
  for (std::size_t i : {0, 1, 2}) {
    auto both = deserialize_entries(bodies[i]);
    ASSERT_TRUE(both.ok()) << both.error().full();
    ASSERT_EQ(both->size(), 2u);
    EXPECT_EQ((*both)[1].name, "été 😀");
  }
  // Skipped strings that are not UTF-8, however the body is cut.
  for (const char* label : {"\xc3", "\xf0\x9f\x98\\n", "\xc3" "a\xa9", "\xe0\x80\xaf", "\xed\xa0\x80"}) {
    const std::string body = "[" + e1 + ",{\"label\":\"" + label + "\"," + e1.substr(1) + "]";
    auto bad = deserialize_entries(body);
    ASSERT_FALSE(bad.ok()) << body;
    EXPECT_EQ(head_of(bad.error()), "invalid unicode code point") << body;
    bodies.push_back(body);
  }
  for (const std::string& body : bodies) {
    auto whole = deserialize_entries(body);
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
      for (std::size_t second : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
        std::vector<std::string> blocks;
        const std::size_t b = std::min(body.size(), cut + second);
        for (const std::string& piece : {body.substr(0, cut), body.substr(cut, b - cut), body.substr(b)})
          if (!piece.empty()) blocks.push_back(piece);
        std::vector<Entry> got;
        Status st = read_entries(blocks, [&](Entry& e) { got.push_back(std::move(e)); });
        const std::string where = "body " + body + " cut at " + std::to_string(cut) + "+" + std::to_string(second);
        ASSERT_EQ(st.ok(), whole.ok()) << where << (st.ok() ? std::string() : " -> " + st.error().full());
        if (whole.ok()) {
          EXPECT_EQ(got, *whole) << where;
          for (std::size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(blocks[i].capacity() <= 15, true) << where;
        } else {
          EXPECT_EQ(st.error().message(), whole.error().message()) << where;
        }
      }
    }
  }
}

// The listing is read as it arrives: an entry is handed once its text has come
// with a few bytes after it, before the rest of the body, and a byte at a time
// gives what the whole body gives.
TEST(EntryStream, HandsEachEntryOnceItsTextCame) {
  const std::string e1 = kMinimalEntry;
  std::string e2 = e1;
  e2.replace(e2.find("a/b.txt"), 7, "a/c.txt");
  std::vector<Entry> got;
  EntryStream stream([&](Entry& e) { got.push_back(std::move(e)); });
  ASSERT_TRUE(stream.feed("[" + e1).ok());
  EXPECT_TRUE(got.empty());
  ASSERT_TRUE(stream.feed(",\n   " + e2.substr(0, 20)).ok());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "a/b.txt");
  ASSERT_TRUE(stream.feed(e2.substr(20) + "]").ok());
  EXPECT_EQ(got.size(), 1u);  // what follows the last entry is not known yet
  ASSERT_TRUE(stream.end().ok());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].path, "a/c.txt");

  for (const std::string& body : {"[" + e1 + ",\n" + e2 + "]", "[" + e1 + "," + e2 + "] x", "[" + e1 + "," + e2}) {
    auto whole = deserialize_entries(body);
    std::vector<Entry> bytewise;
    EntryStream one([&](Entry& e) { bytewise.push_back(std::move(e)); });
    Status st;
    for (char c : body) {
      if (st) st = one.feed(std::string(1, c));
    }
    if (st) st = one.end();
    ASSERT_EQ(st.ok(), whole.ok()) << body;
    if (whole.ok()) {
      EXPECT_EQ(bytewise, *whole) << body;
    } else {
      EXPECT_EQ(st.error().message(), whole.error().message()) << body;
      EXPECT_EQ(one.end().error().message(), whole.error().message()) << body;  // the error stays
    }
  }
}

// The stream fed the body in two pieces, cut every `step` bytes, reads what
// the whole body gives.
void expect_read_alike_when_cut(const std::string& body, const std::vector<Entry>& whole, std::size_t step) {
  for (std::size_t cut = 0; cut <= body.size(); cut += step) {
    std::vector<Entry> got;
    EntryStream stream([&](Entry& e) { got.push_back(std::move(e)); });
    ASSERT_TRUE(stream.feed(body.substr(0, cut)).ok()) << cut;
    ASSERT_TRUE(stream.feed(body.substr(cut)).ok()) << cut;
    ASSERT_TRUE(stream.end().ok()) << cut;
    EXPECT_EQ(got, whole) << cut;
  }
}

// Quotes, backslashes and brackets inside strings, an escaped backslash just
// before a closing quote, and nested values of an unknown key: the stream cut
// anywhere into two pieces, or fed byte by byte, reads what the whole body gives.
TEST(EntryStream, StringsWithEscapesAndBracketsCutAnywhere) {
  const std::string e1 =
      R"({"id":"e\"1]","path":"a/\"q\\[{}].txt","name":"\"q\\[{}].txt","is_dir":false,"size":3,)"
      R"("mtime":1700000000000,"version":2,"extra":{"k":["]}\"",{"z":"{[\\"}],"n":[[]]},"shared_by":"x\\"})";
  const std::string e2 = R"({"id":"}","path":"]","name":"]","is_dir":true,"size":0,"mtime":0,"version":1,"l":"\u00e9\\\""})";
  const std::string body = "[" + e1 + " ,\n" + e2 + "]\n";
  auto whole = deserialize_entries(body);
  ASSERT_TRUE(whole.ok()) << whole.error().full();
  ASSERT_EQ(whole->size(), 2u);
  ASSERT_EQ((*whole)[0].shared_by, "x\\");
  expect_read_alike_when_cut(body, *whole, 1);
  std::vector<Entry> bytewise;
  EntryStream one([&](Entry& e) { bytewise.push_back(std::move(e)); });
  for (char c : body) ASSERT_TRUE(one.feed(std::string(1, c)).ok());
  ASSERT_TRUE(one.end().ok());
  EXPECT_EQ(bytewise, *whole);
}

// The end of a string is found wherever an escaped quote or backslash lies in
// a long name (brackets after it), whatever the cut of the body.
TEST(EntryStream, EscapesAtEveryPlaceOfALongName) {
  std::string body = "[";
  for (std::size_t at = 0; at <= 19; ++at) {
    for (const char* escape : {"\\\"]},{", "\\\\]}"}) {
      const std::string name = std::string(at, 'n') + escape + std::string(19 - at, 'm');
      if (body.size() > 1) body += ",";
      body += R"({"id":"i","path":")" + name + R"(","name":")" + name +
              R"(","is_dir":false,"size":1,"mtime":2,"version":3,"note":")" + name + R"("})";
    }
  }
  body += "]";
  auto whole = deserialize_entries(body);
  ASSERT_TRUE(whole.ok()) << whole.error().full();
  ASSERT_EQ(whole->size(), 40u);
  expect_read_alike_when_cut(body, *whole, 7);
}

TEST(LoginRecords, RequestIsWrittenCompactInOrder) {
  LoginRequest q;
  q.login = "jo\"\\\n";
  q.password = "p\x01\x7f" "é";
  q.device_name = "poste";
  EXPECT_EQ(login_request_json(q),
            "{\"login\":\"jo\\\"\\\\\\n\",\"password\":\"p\\u0001\x7f\xC3\xA9\",\"device_name\":\"poste\","
            "\"platform\":\"linux\",\"client_version\":\"0.1.0\",\"device_id\":null,\"web\":false}");
}

TEST(LoginRecords, ResponseReading) {
  std::string user = R"({"id":"u","login":"jo","role":"user","status":"active","auth_source":"local","created_at":-1})";
  auto r = deserialize_login_response(R"({"token":"t","user":)" + user + R"(,"instance_id":"i"})");
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_FALSE(r->device_id);
  EXPECT_EQ(r->user.created_at, -1);
  EXPECT_FALSE(r->user.display_name || r->user.quota_bytes || r->user.email);
  EXPECT_FALSE(r->user.has_avatar);
  EXPECT_TRUE(r->user.notify_share && r->user.notify_drop);
  auto with_null = deserialize_login_response(R"({"token":"t","device_id":null,"user":)" + user + R"(,"instance_id":"i"})");
  EXPECT_EQ(*with_null, *r);
  // Extra keys at any level are ignored.
  std::string user_extra = user;
  user_extra.insert(1, R"("extra":{"a":[1,2]},)");
  auto extra = deserialize_login_response(R"({"token":"t","user":)" + user_extra + R"(,"instance_id":"i","k":1})");
  ASSERT_TRUE(extra.ok());
  EXPECT_EQ(*extra, *r);

  for (auto [body, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({"user":)" + user + R"(,"instance_id":"i"})", "missing field `token`"},
           {R"({"token":"t","instance_id":"i"})", "missing field `user`"},
           {R"({"token":"t","user":)" + user + "}", "missing field `instance_id`"},
           {"null", "invalid type: null, expected struct LoginResponse"},
           {"", "EOF while parsing a value"},
       }) {
    auto bad = deserialize_login_response(body);
    ASSERT_FALSE(bad.ok()) << body;
    EXPECT_EQ(head_of(bad.error()), error) << body;
  }
}

TEST(LoginRecords, UserInfoStrictness) {
  std::string req = R"("id":"u","login":"jo","role":"r","status":"s","auth_source":"a")";
  struct Case {
    std::string body;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {"{" + req + R"(,"created_at":1,"has_avatar":null})", false},
           {"{" + req + R"(,"created_at":1.5})", false},
           {"{" + req + R"(,"created_at":2.0})", false},
           {"{" + req + R"(,"created_at":1,"quota_bytes":0,"notify_share":false})", true},
       }) {
    auto u = deserialize_user_info_body(c.body);
    EXPECT_EQ(u.ok(), c.ok) << c.body;
  }
  auto u = deserialize_user_info_body("{" + req + R"(,"created_at":1,"quota_bytes":0,"notify_share":false})");
  EXPECT_EQ(u->quota_bytes, 0);
  EXPECT_FALSE(u->notify_share);
  // The array form may leave out the four trailing fields, not more.
  auto arr = deserialize_user_info_body(R"(["u","jo",null,"r","s","a",null,3])");
  ASSERT_TRUE(arr.ok()) << arr.error().full();
  EXPECT_TRUE(arr->notify_drop);
  auto short_arr = deserialize_user_info_body(R"(["u","jo",null,"r","s","a",null])");
  ASSERT_FALSE(short_arr.ok());
  EXPECT_EQ(head_of(short_arr.error()), "invalid length 7, expected struct UserInfo with 12 elements");
}

TEST(DeviceRecords, HeartbeatIsWrittenCompactInOrder) {
  Heartbeat hb;
  hb.state = SyncState::up_to_date;
  EXPECT_EQ(heartbeat_json(hb),
            R"({"state":"up_to_date","pending_count":0,"last_sync_ok_at":null,"last_error":null,)"
            R"("client_version":"0.1.0","locked":false})");
  hb.state = SyncState::blocked;
  hb.pending_count = -2;
  hb.last_sync_ok_at = 1700000000;
  hb.last_error = "a\nb\tc\x01";
  hb.locked = true;
  EXPECT_EQ(heartbeat_json(hb),
            R"({"state":"blocked","pending_count":-2,"last_sync_ok_at":1700000000,"last_error":"a\nb\tc\u0001",)"
            R"("client_version":"0.1.0","locked":true})");
}

std::string device(std::string extra) {
  return R"({"id":"d1","user_login":"jo","name":"pc","state":"whatever","status":"ok","pending_count":0)" + extra + "}";
}

TEST(DeviceRecords, DeviceList) {
  auto list = deserialize_device_info("[" + device("") + "," + device(R"(,"question":"ask","question_at":null)") + "]");
  ASSERT_TRUE(list.ok()) << list.error().full();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_FALSE((*list)[0].question || (*list)[0].question_at);
  EXPECT_EQ((*list)[1].question, "ask");
  EXPECT_FALSE((*list)[1].question_at);
  EXPECT_EQ((*list)[0].state, "whatever");
  EXPECT_TRUE(deserialize_device_info("[]")->empty());
  // A status outside the eight texts fails the whole list.
  for (std::string status : {"OK", "gone"}) {
    std::string bad = device("");
    bad.replace(bad.find(R"("status":"ok")"), 13, R"("status":")" + status + "\"");
    auto r = deserialize_device_info("[" + device("") + "," + bad + "]");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(head_of(r.error()), "unknown variant `" + status +
                                      "`, expected one of `ok`, `syncing`, `sleeping`, `stopped`, `paused`, "
                                      "`blocked`, `lost`, `disconnected`");
  }
  // The object form of a variant.
  std::string obj = device("");
  obj.replace(obj.find(R"("status":"ok")"), 13, R"("status":{"lost":null})");
  EXPECT_EQ(deserialize_device_info("[" + obj + "]")->at(0).status, DeviceState::lost);
  EXPECT_EQ(*device_state_variant("disconnected"), DeviceState::disconnected);
  EXPECT_FALSE(device_state_variant("Ok").ok());
  // The array form may leave out question and question_at.
  auto arr = deserialize_device_info(R"([["d","jo","pc",null,null,"s","paused",null,3,null,null]])");
  ASSERT_TRUE(arr.ok()) << arr.error().full();
  EXPECT_EQ((*arr)[0].status, DeviceState::paused);
}

TEST(DeviceRecords, Notifications) {
  std::string n = R"({"id":5,"kind":"share","title":"T","body":"B","created_at":9,"read":false})";
  auto list = deserialize_notifications("[" + n + "]");
  ASSERT_TRUE(list.ok()) << list.error().full();
  EXPECT_FALSE((*list)[0].link);
  std::string with_null = n;
  with_null.insert(1, R"("link":null,)");
  EXPECT_EQ(*deserialize_notifications("[" + with_null + "]"), *list);
  std::string no_read = R"({"id":5,"kind":"share","title":"T","body":"B","created_at":9})";
  auto bad = deserialize_notifications("[" + n + "," + no_read + "]");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(head_of(bad.error()), "missing field `read`");
  EXPECT_EQ(notification_field("created_at"), 5);
  EXPECT_EQ(notification_field("other"), 7);
}

TEST(DeviceRecords, ServerInfo) {
  std::string base = R"("login":"jo","role":"admin","version":"1.4","used_bytes":10,"trash_bytes":0)";
  auto none = deserialize_server_info("{" + base + "}");
  ASSERT_TRUE(none.ok()) << none.error().full();
  EXPECT_FALSE(none->server);
  EXPECT_EQ(*deserialize_server_info("{" + base + R"(,"server":null})"), *none);
  std::string details = R"({"uptime_secs":1,"users_active":1,"users_total":2,"devices":3,"devices_alert":0,"used_bytes":4,"trash_bytes":5})";
  auto with = deserialize_server_info("{" + base + R"(,"quota_bytes":0,"server":)" + details + "}");
  ASSERT_TRUE(with.ok()) << with.error().full();
  EXPECT_EQ(with->quota_bytes, 0);
  EXPECT_FALSE(with->server->disk_total_bytes || with->server->disk_free_bytes);
  std::string missing = R"({"uptime_secs":1,"users_active":1,"users_total":2,"devices":3,"used_bytes":4,"trash_bytes":5})";
  auto bad = deserialize_server_info("{" + base + R"(,"server":)" + missing + "}");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(head_of(bad.error()), "missing field `devices_alert`");
  EXPECT_FALSE(deserialize_server_info("{" + base + R"(,"quota_bytes":9223372036854775808})").ok());
  EXPECT_EQ(deserialize_server_info("{" + base + R"(,"quota_bytes":-9223372036854775808})")->quota_bytes,
            std::numeric_limits<std::int64_t>::min());
}

TEST(DeviceRecords, SmallReplies) {
  auto body = deserialize_api_error_body(R"( {"error":"changed_on_server","message":"M","extra":1} )");
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->error, "changed_on_server");
  EXPECT_FALSE(deserialize_api_error_body(R"({"error":"x"})").ok());
  EXPECT_FALSE(deserialize_api_error_body("<html></html>").ok());
  EXPECT_EQ(deserialize_c(R"({"code":"abc"})")->code, "abc");
  EXPECT_EQ(head_of(deserialize_c("[]").error()), "invalid length 0, expected struct C with 1 element");
  EXPECT_FALSE(deserialize_w(R"({"wipe":null})").ok());
  EXPECT_FALSE(deserialize_w("{}").ok());
  auto w = deserialize_w(R"({"wipe":false,"other":{"x":1}})");
  ASSERT_TRUE(w.ok());
  EXPECT_FALSE(w->wipe);
}

TEST(ChangeEventRecord, ObjectAndArrayForms) {
  auto plain = deserialize_change_event(R"({"path":"a","device_id":"d"})");
  ASSERT_TRUE(plain.ok()) << plain.error().full();
  EXPECT_EQ(plain->device_id, "d");
  EXPECT_FALSE(plain->notification);
  auto arr = deserialize_change_event(R"(["a",null,{"id":1,"kind":"k","title":"t","body":"b","created_at":0,"read":true}])");
  ASSERT_TRUE(arr.ok()) << arr.error().full();
  EXPECT_EQ(arr->notification->id, 1);
  EXPECT_FALSE(deserialize_change_event(R"(["a",null])").ok());
  EXPECT_FALSE(deserialize_change_event(R"({"path":"a","notification":{"id":1}})").ok());
  EXPECT_FALSE(deserialize_change_event(R"({"path":"a","path":"b"})").ok());
  EXPECT_FALSE(deserialize_change_event(R"({"device_id":"d"})").ok());
}

}  // namespace
}  // namespace ostrel
