// The view snapshot: key order, defaults, folder rows, and the operations
// that change what it shows.
#include "host_fixture.hpp"
#include "src/remember/prefs.hpp"

#include "config/excludes.hpp"

namespace host_test {
namespace {

// The order is part of the contract: the lists are compared as a whole, so a key that is added,
// missing or moved fails the test.
const std::vector<std::string> kKeys = {
    "connected", "server",   "login",          "device_name",  "local",          "remote",
    "folders",   "autostart", "show_in_dock",  "notifications", "auto_update",   "theme",
    "is_mac",    "snapshot", "version",        "saved",        "has_password",   "paused_since",
    "suggested", "excludes", "exclude_labels", "update_available", "device_question_at"};

// Relies on `ojson` keeping keys in the order they were parsed; a plain JSON object would sort
// them.
std::vector<std::string> keys_of(const ojson& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

TEST(ViewSnapshot, KeyOrderAndDefaultsWithoutClientJson) {
  HostFixture fx;
  ASSERT_TRUE(fx.start().ok());
  std::string text = view_to_json(build_snapshot(fx.desktop));
  // The text must be compact: no space after a colon and no line break.
  EXPECT_EQ(text.find(": "), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  ojson v = ojson::parse(text);
  EXPECT_EQ(keys_of(v), kKeys);
  EXPECT_EQ(v["connected"], false);
  EXPECT_EQ(v["server"], "");
  EXPECT_EQ(v["login"], "");
  EXPECT_EQ(v["device_name"], "");
  // Without a folder the local path is null, while the remote one is an empty string.
  EXPECT_TRUE(v["local"].is_null());
  EXPECT_EQ(v["remote"], "");
  EXPECT_EQ(v["folders"], ojson::array());
  EXPECT_EQ(v["autostart"], false);
  EXPECT_EQ(v["show_in_dock"], true);
  EXPECT_EQ(v["notifications"], true);
  EXPECT_EQ(v["auto_update"], true);
  EXPECT_EQ(v["theme"], "system");
  EXPECT_EQ(v["is_mac"], false);
  EXPECT_TRUE(v["snapshot"].is_null());
  EXPECT_EQ(v["version"], "0.1.25");
  // Compared as text, which fixes the key order of the nested object too. `remember` is true by
  // default.
  EXPECT_EQ(v["saved"].dump(), R"({"server":"","login":"","device":"","remember":true})");
  EXPECT_EQ(v["has_password"], false);
  EXPECT_TRUE(v["paused_since"].is_null());
  EXPECT_EQ(v["excludes"].get<std::vector<std::string>>(), default_excludes());
  // The labels run parallel to the patterns: one for each, in the same order.
  std::vector<std::string> labels;
  for (const auto& p : default_excludes()) labels.push_back(exclude_label(p));
  EXPECT_EQ(v["exclude_labels"].get<std::vector<std::string>>(), labels);
  EXPECT_TRUE(v["update_available"].is_null());
  EXPECT_TRUE(v["device_question_at"].is_null());
}

TEST(ViewSnapshot, ConfigurationRowsAndHostFields) {
  HostFixture fx;
  ASSERT_TRUE(fx.start().ok());
  auto config = config_with({folder("/tmp/ostrel-a", "aaa"), folder("/tmp/ostrel-b", "bbb")});
  config.folders[0].remote = "Docs";
  // An empty list chosen by the user must stay empty and not be replaced by the default patterns;
  // both exclude arrays are checked below.
  config.excludes = {};
  config.paused_since = 1700000000;
  save(config);
  // Only `bbb` reports a status. The row of `aaa` then shows a null state, 0 pending and no error.
  FolderStatus st;
  st.folder = "bbb";
  st.state = SyncState::blocked;
  st.pending = 3;
  st.last_error = "oups";
  update_folder_status(fx.desktop, st);
  set_pending_device(fx.desktop, DeviceQuestion{"dev-1", 42});
  set_update_available(fx.desktop, "0.1.26");
  (void)fx.autostart->enable();

  ojson v = ojson::parse(view_to_json(build_snapshot(fx.desktop)));
  EXPECT_EQ(v["connected"], true);
  EXPECT_EQ(v["server"], "http://127.0.0.1:9");
  EXPECT_EQ(v["device_name"], "poste-test");
  // The top-level local and remote paths are those of the first folder.
  EXPECT_EQ(v["local"], "/tmp/ostrel-a");
  EXPECT_EQ(v["remote"], "Docs");
  EXPECT_EQ(v["folders"].dump(),
            R"([{"id":"aaa","local":"/tmp/ostrel-a","remote":"Docs","state":null,"pending":0,"last_error":null},)"
            R"({"id":"bbb","local":"/tmp/ostrel-b","remote":"","state":"blocked","pending":3,"last_error":"oups"}])");
  EXPECT_EQ(v["autostart"], true);
  // One blocked folder is enough for the overall snapshot to be blocked, although `aaa` has not
  // reported anything.
  EXPECT_EQ(v["snapshot"]["state"], "blocked");
  EXPECT_EQ(keys_of(v["snapshot"]).size(), 14u);
  EXPECT_EQ(v["paused_since"], 1700000000);
  EXPECT_EQ(v["excludes"], ojson::array());
  EXPECT_EQ(v["exclude_labels"], ojson::array());
  EXPECT_EQ(v["update_available"], "0.1.26");
  // The view carries only the time of the question, not the device id.
  EXPECT_EQ(v["device_question_at"], 42);
}

TEST(ViewSnapshot, NoFolderGivesNullLocal) {
  HostFixture fx;
  ASSERT_TRUE(fx.start().ok());
  save(config_with({}));
  ojson v = ojson::parse(view_to_json(build_snapshot(fx.desktop)));
  // Being connected depends on a saved configuration, not on having a folder in it.
  EXPECT_EQ(v["connected"], true);
  EXPECT_TRUE(v["local"].is_null());
  EXPECT_EQ(v["remote"], "");
}

TEST(ViewSnapshot, PasswordAskedOnlyWhenRemembered) {
  HostFixture fx;
  ASSERT_TRUE(fx.start().ok());
  // Answers yes every time, so the `remember` field is the only thing that can change the result.
  fx.desktop->services.has_saved_password = [](const std::string&, const std::string&) { return true; };
  fx.dir.write("login.json", R"({"server":"s","login":"l","device":"d","remember":false})");
  EXPECT_FALSE(build_snapshot(fx.desktop).has_password);
  // The file is read again for each snapshot: the same host gives the new answer without a
  // restart.
  fx.dir.write("login.json", R"({"server":"s","login":"l","device":"d","remember":true})");
  EXPECT_TRUE(build_snapshot(fx.desktop).has_password);
}

// Only a last component spelled exactly `Ostrel` is kept as it is; `ostrel` gets the name
// appended. Without a home folder the result is relative to the current one.
TEST(SuggestedFolder, ProductFolderAppendedOnce) {
  EXPECT_EQ(suggested_folder(fs::path("/home/user")), "/home/user/Ostrel");
  EXPECT_EQ(suggested_folder(fs::path("/home/Ostrel")), "/home/Ostrel");
  EXPECT_EQ(suggested_folder(fs::path("/home/ostrel")), "/home/ostrel/Ostrel");
  EXPECT_EQ(suggested_folder(std::nullopt), "./Ostrel");
}

TEST(SetPendingDevice, ViewOnlyOnChange) {
  HostFixture fx;
  ASSERT_TRUE(fx.start().ok());
  auto main = fx.app->memory_window("main");
  // The page has to be listening, and the registration finished, before the first change, or the
  // count would miss events.
  ASSERT_TRUE(main->page_listen("view").get().ok);
  auto views = [&] {
    std::size_t n = 0;
    for (auto& [e, p] : main->page_events()) n += e == "view";
    return n;
  };
  set_pending_device(fx.desktop, DeviceQuestion{"d", 5});
  // An equal question changes nothing and sends no view, so the count stays at 1.
  set_pending_device(fx.desktop, DeviceQuestion{"d", 5});
  EXPECT_TRUE(eventually([&] { return views() == 1; }));
  set_pending_device(fx.desktop, std::nullopt);
  EXPECT_TRUE(eventually([&] { return views() == 2; }));
  // Already empty, so this sends nothing; the third view comes from the update call below, which
  // sends one even without a change.
  set_pending_device(fx.desktop, std::nullopt);
  set_update_available(fx.desktop, std::nullopt);  // always emits
  EXPECT_TRUE(eventually([&] { return views() == 3; }));
}

TEST(SetUpdateAvailable, TrayLine) {
  HostFixture fx;
  ASSERT_TRUE(fx.start().ok());
  // The host writes to the item stored in `update_item`, so the test supplies one to look at.
  auto item = shell::MenuItem::create("update", "Ostrel est à jour (0.1.25)", false);
  fx.desktop->host.update_item.set(item);
  set_update_available(fx.desktop, "0.1.26");
  EXPECT_EQ(item->text(), "Mise à jour 0.1.26 disponible…");
  EXPECT_TRUE(item->enabled());
  // Clearing the update restores the line with the running version and makes it unclickable again.
  set_update_available(fx.desktop, std::nullopt);
  EXPECT_EQ(item->text(), "Ostrel est à jour (0.1.25)");
  EXPECT_FALSE(item->enabled());
  EXPECT_FALSE(fx.desktop->host.available_update.copy());
}

TEST(Theme, OnlyTheThreeWordsAndOnlyOnChange) {
  HostFixture fx;
  ASSERT_TRUE(fx.start().ok());
  // `sepia` is unknown and `Dark` has the wrong case. `system` is valid but already the current
  // theme, so it is not saved either; the missing file shows that nothing was written.
  for (const char* t : {"sepia", "Dark", "system"}) {
    apply_theme(fx.desktop, t);
    EXPECT_FALSE(fs::exists(fx.dir.path() / "app.json")) << t;
  }
  apply_theme(fx.desktop, "dark");
  // A real change is both saved in the preferences and applied to the running application.
  EXPECT_EQ(load_app_prefs().theme, "dark");
  EXPECT_EQ(fx.app->theme(), shell::Theme::Dark);
  apply_theme(fx.desktop, "light");
  EXPECT_EQ(fx.app->theme(), shell::Theme::Light);
}

TEST(Theme, InitScript) {
  std::string s = theme_init_script("dark");
  // rfind with position 0 can only match at the start, so this checks how the script begins.
  EXPECT_EQ(s.rfind("try{var t=\"dark\";", 0), 0u);
  EXPECT_NE(s.find("ostrel-theme"), std::string::npos);
  EXPECT_NE(s.find("}catch(e){}"), std::string::npos);
  // A quote in the name is escaped, so `a"b` becomes `"a\"b"` and does not end the script's string
  // early.
  EXPECT_EQ(theme_init_script("a\"b").rfind("try{var t=\"a\\\"b\";", 0), 0u);
}

}  // namespace
}  // namespace host_test
