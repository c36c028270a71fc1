// The notices loop against the test server: marks per instance in
// notices.json, which notifications are shown and in what order, the device
// question, its answer, and the 20-second rhythm on a manual clock.
#include "signed_in.hpp"
#include "src/notices/answer_device.hpp"
#include "src/notices/notices.hpp"
#include "src/remember/prefs.hpp"

namespace host_test {
namespace {

// The raw text, so that the tests also check key order and spacing; a missing file reads as "".
std::string notices_file(const ConfigDir& dir) {
  std::ifstream in(dir.path() / "notices.json", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Adds n notifications titled prefix0, prefix1 and so on. The server numbers them in the order
// they are added, which is what the marks in the tests count on.
void add_notifications(ts::TestServer& s, int n, bool read = false, const std::string& prefix = "n") {
  for (int i = 0; i < n; ++i) {
    ts::NotificationSpec spec;
    spec.title = prefix + std::to_string(i);
    spec.body = "<b>corps</b> & " + std::to_string(i);
    spec.read = read;
    ASSERT_TRUE(s.add_notification("alice", spec, false).ok());
  }
}

TEST(Notices, FirstContactOnlySetsTheMarkKeepingForeignKeys) {
  SignedIn fx;
  // Keys that belong to no instance, out of order and with a fraction and a nested null, to show
  // that a rewrite keeps their values.
  fx.dir.write("notices.json", R"({"zz":"x","aa":1.5,"~":[1,{"b":null}]})");
  fs::permissions(fx.dir.path() / "notices.json", fs::perms(0644));
  add_notifications(*fx.server, 12);
  fx.runtime.block_on(notices_pass(fx.desktop));
  EXPECT_TRUE(fx.notifier->shown().empty());
  // The file is written with its keys sorted. The instance id is known only at run time, so a
  // std::map finds its place among the others; "~" sorts after the letters, hence aa, zz, ~.
  std::map<std::string, std::string> want = {
      {"zz", R"("x")"}, {"aa", "1.5"}, {"~", R"([1,{"b":null}])"}, {fx.server->instance_id(), "12"}};
  std::string expected = "{";
  // The comma is left out while the text is still the lone opening brace, that is before the first
  // key.
  for (auto& [k, v] : want) expected += (expected.size() > 1 ? "," : "") + ojson(k).dump() + ":" + v;
  EXPECT_EQ(notices_file(fx.dir), expected + "}");
  // Narrowed to the user, like every file of the configuration folder.
  EXPECT_EQ(fs::status(fx.dir.path() / "notices.json").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // Without a mark the pass asks from 0, and its single request is enough to learn the mark 12.
  auto asked = fx.requests_to("/api/notifications");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].query, "after=0&limit=50");
}

// A notices.json that is a link is replaced by a file of its own, read
// through the link first; the link's target is neither written nor narrowed.
TEST(Notices, ALinkedFileIsReplacedNeverWrittenThrough) {
  SignedIn fx;
  // The target starts at 0644 with a key of its own: the key must turn up in the new file, which
  // proves the read through the link, while the target's text and mode must stay as they are.
  const fs::path target = fx.dir.path() / "elsewhere.json";
  fx.dir.write("elsewhere.json", R"({"zz":"x"})");
  fs::permissions(target, fs::perms(0644));
  fs::create_symlink(target, fx.dir.path() / "notices.json");
  add_notifications(*fx.server, 2);
  fx.runtime.block_on(notices_pass(fx.desktop));
  EXPECT_FALSE(fs::is_symlink(fx.dir.path() / "notices.json"));
  // The id is expected before "zz" because the keys are sorted; 2 is the id of the last
  // notification added.
  EXPECT_EQ(notices_file(fx.dir), R"({)" + ojson(fx.server->instance_id()).dump() + R"(:2,"zz":"x"})");
  std::ifstream in(target, std::ios::binary);
  std::stringstream kept;
  kept << in.rdbuf();
  EXPECT_EQ(kept.str(), R"({"zz":"x"})");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0644));
}

TEST(Notices, UnreadShownLastFirstFiveThenTheSummary) {
  SignedIn fx;
  add_notifications(*fx.server, 3);
  fx.runtime.block_on(notices_pass(fx.desktop));  // first contact: mark 3
  // Already read, it takes id 4: it is neither shown nor counted in the summary, though it lies
  // after the mark.
  add_notifications(*fx.server, 1, true, "lu");
  add_notifications(*fx.server, 7);  // ids 5..11
  fx.runtime.block_on(notices_pass(fx.desktop));
  auto shown = fx.notifier->shown();
  ASSERT_EQ(shown.size(), 6u);
  // The highest id comes first: i = 0 is n6 (id 11) and i = 4 is n2 (id 7). That leaves n1 and n0
  // for the summary, hence its "2 autres".
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(shown[i].title, "n" + std::to_string(6 - i));
    // The server's text exactly as sent, markup-looking characters included.
    EXPECT_EQ(shown[i].body, "<b>corps</b> & " + std::to_string(6 - i));
  }
  EXPECT_EQ(shown[5].title, "Ostrel");
  EXPECT_EQ(shown[5].body, "2 autres notifications : ouvrez l'explorateur pour les voir.");
  // The mark goes to the highest id received, 11, so the two that were only summarised do not come
  // back on the next pass.
  EXPECT_EQ(notices_file(fx.dir), "{" + ojson(fx.server->instance_id()).dump() + ":11}");
  EXPECT_EQ(fx.requests_to("/api/notifications").back().query, "after=3&limit=50");
  // Nothing new: nothing shown, the file untouched.
  fx.runtime.block_on(notices_pass(fx.desktop));
  // The notifier keeps what earlier passes showed, so an unchanged six means that the third pass
  // added none.
  EXPECT_EQ(fx.notifier->shown().size(), 6u);
}

TEST(Notices, PreferenceOffShowsNothingButTheMarkMoves) {
  SignedIn fx;
  // A mark of 0 is written beforehand so that this is no first contact, which would show nothing
  // whatever the preference says.
  fx.dir.write("notices.json", "{" + ojson(fx.server->instance_id()).dump() + ":0}");
  save_app_prefs(AppPrefs{true, false, true, "system"});
  add_notifications(*fx.server, 2);
  fx.runtime.block_on(notices_pass(fx.desktop));
  EXPECT_TRUE(fx.notifier->shown().empty());
  EXPECT_EQ(notices_file(fx.dir), "{" + ojson(fx.server->instance_id()).dump() + ":2}");
}

TEST(Notices, ToastTable) {
  // Builds a list with the read entries first, ids from 1, then the unread ones, ids from 100.
  auto list = [](int unread, int read) {
    std::vector<Notification> l;
    for (int i = 0; i < read; ++i) l.push_back({i + 1, "info", "r", "", std::nullopt, 0, true});
    for (int i = 0; i < unread; ++i) l.push_back({100 + i, "info", "u" + std::to_string(i), "", std::nullopt, 0, false});
    return l;
  };
  EXPECT_TRUE(toasts_for(list(12, 0), false).empty());
  // Exactly five unread fit without a summary, and the two read ones add nothing. From six on, a
  // sixth toast counts the rest: 6 - 5 = 1, and 50 - 5 = 45 for a full page of the request's
  // limit.
  EXPECT_EQ(toasts_for(list(5, 2), true).size(), 5u);
  EXPECT_EQ(toasts_for(list(6, 0), true).back().body, "1 autres notifications : ouvrez l'explorateur pour les voir.");
  EXPECT_EQ(toasts_for(list(50, 0), true).back().body, "45 autres notifications : ouvrez l'explorateur pour les voir.");
  EXPECT_TRUE(toasts_for(list(0, 4), true).empty());
}

TEST(NoticeMarks, OnlyAnIntegerOfTheInstanceIsAMark) {
  EXPECT_EQ(notice_mark(R"({"i":-4})", "i"), -4);
  EXPECT_EQ(notice_mark(R"({"i":9223372036854775807})", "i"), INT64_MAX);
  // No mark for one past INT64_MAX, for 1.0 although its value is whole, for a number in a string,
  // for another instance's key, or for text that is no object or does not parse.
  for (const char* text : {R"({"i":9223372036854775808})", R"({"i":1.0})", R"({"i":"3"})", R"({"j":3})", "[3]",
                           "null", "{", ""})
    EXPECT_FALSE(notice_mark(text, "i")) << text;
  // Text that is not an object is dropped and a new object begun; in an object the other keys
  // stay, an unusable value is replaced and the keys come out sorted.
  EXPECT_EQ(with_notice_mark(std::string_view("[1]"), "i", 7), R"({"i":7})");
  EXPECT_EQ(with_notice_mark(std::string_view(R"({"i":"x","b":2})"), "i", 7), R"({"b":2,"i":7})");
}

TEST(DeviceQuestion, StoredOnceAndOneViewEvent) {
  SignedIn fx;
  auto main = fx.app->memory_window("main");
  (void)main->page_listen("view");
  ASSERT_TRUE(fx.server->set_device_question(fx.device, "ask", 1'700'000'123).ok());
  fx.runtime.block_on(notices_pass(fx.desktop));
  fx.runtime.block_on(notices_pass(fx.desktop));
  EXPECT_EQ(fx.desktop->host.pending_question.copy(), (DeviceQuestion{fx.device, 1'700'000'123}));
  fx.app->run_ui_sync([] {});  // events already emitted have reached the page
  std::vector<ojson> views;
  ASSERT_TRUE(eventually([&] {
    // Cleared at each poll, so an event seen by two polls is counted once.
    views.clear();
    for (auto& [e, payload] : main->page_events())
      if (e == "view") views.push_back(ojson::parse(payload));
    return !views.empty();
  }));
  // Two passes saw the same question, but the second found it already stored and sent no further
  // view.
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0]["device_question_at"], 1'700'000'123);
  // Another device's question, or "Ask", clears it.
  ASSERT_TRUE(fx.server->set_device_question(fx.device, "Ask", 5).ok());
  fx.runtime.block_on(notices_pass(fx.desktop));
  EXPECT_FALSE(fx.desktop->host.pending_question.copy());
}

TEST(DeviceQuestion, FailingListKeepsThePendingQuestion) {
  SignedIn fx;
  // Set only in the host, never on the server: a list that succeeded would clear it, so its
  // survival comes from the failure alone.
  set_pending_device(fx.desktop, DeviceQuestion{fx.device, 9});
  ts::Fault f;
  f.path = "/api/devices";
  f.status = 500;
  fx.server->add_fault(f);
  fx.runtime.block_on(notices_pass(fx.desktop));
  EXPECT_EQ(fx.desktop->host.pending_question.copy(), (DeviceQuestion{fx.device, 9}));
}

TEST(AnswerDevice, PostsTheAnswerAndClearsTheQuestion) {
  SignedIn fx;
  ASSERT_TRUE(fx.server->set_device_question(fx.device, "ask", 77).ok());
  fx.runtime.block_on(notices_pass(fx.desktop));
  ASSERT_TRUE(fx.desktop->host.pending_question.copy());
  auto r = fx.call("answer_device", R"({"answer":"later"})");
  ASSERT_TRUE(r.ok) << r.json;
  // The command replies with the view, in which the answered question is already null.
  EXPECT_TRUE(ojson::parse(r.json)["device_question_at"].is_null());
  EXPECT_FALSE(fx.desktop->host.pending_question.copy());
  auto rec = fx.server->device(fx.device);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->answers, std::vector<std::string>{"later"});
  auto posted = fx.requests_to("/api/devices/" + fx.device + "/answer");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].method, "POST");
  // The log gives the body's length; 18 bytes leave no room for spaces or another field.
  EXPECT_EQ(posted[0].body_length, std::string(R"({"answer":"later"})").size());
  ASSERT_TRUE(posted[0].header("content-type"));
  EXPECT_EQ(*posted[0].header("content-type"), "application/json");
  // Nothing pending: the view, no request.
  ASSERT_TRUE(fx.call("answer_device", R"({"answer":"intended"})").ok);
  EXPECT_EQ(fx.requests_to("/api/devices/" + fx.device + "/answer").size(), 1u);
}

TEST(AnswerDevice, RefusedAnswerKeepsTheQuestion) {
  SignedIn fx;
  // The server knows no such device, so it answers 404 and the question has to remain for another
  // try.
  set_pending_device(fx.desktop, DeviceQuestion{"unknown-device", 3});
  auto r = fx.call("answer_device", R"({"answer":"intended"})");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(ojson::parse(r.json).get<std::string>().find("HTTP 404)"), std::string::npos) << r.json;
  EXPECT_TRUE(fx.desktop->host.pending_question.copy());
}

TEST(NoticesLoop, NextPassTwentySecondsAfterTheEndOfThePrevious) {
  ManualClock clock;
  SignedIn fx(&clock);
  spawn_detached(fx.desktop, notices_loop(fx.desktop));
  // One pending timer means that the first pass is over and the loop is asleep. Advancing the
  // clock earlier would move it before the sleep was set, and the due time would no longer be 20 s
  // after the start.
  ASSERT_TRUE(eventually([&] { return clock.pending() == 1; }));
  EXPECT_EQ(fx.requests_to("/api/notifications").size(), 1u);
  EXPECT_EQ(clock.next_due(), clock.now() + std::chrono::seconds(20));
  clock.advance(std::chrono::seconds(19));
  EXPECT_EQ(fx.requests_to("/api/notifications").size(), 1u);
  clock.advance(std::chrono::seconds(1));
  // 19 s + 1 s reaches the due time. The new timer is awaited along with the second request, so
  // the second pass has ended before the fixture is taken down.
  ASSERT_TRUE(eventually([&] { return fx.requests_to("/api/notifications").size() == 2 && clock.pending() == 1; }));
}

}  // namespace
}  // namespace host_test
