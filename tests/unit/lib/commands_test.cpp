// The dispatcher: the 46 names and their modes, the bridge's texts for
// unknown commands and unreadable arguments, and the host's own bodies.
#include "host_fixture.hpp"

#include "config/folders.hpp"

namespace host_test {
namespace {

// Both lists are written out by hand. A command added to the table breaks the size check until the
// lists and the counts here follow.
TEST(CommandTable, FortySixNamesWithTheirModes) {
  const std::vector<std::string> sync = {"get_view",     "set_theme",   "default_device", "set_autostart",
                                         "set_app_prefs", "update_state", "home_dir",      "sync_folders",
                                         "mass_delete",   "show_ignored"};
  const std::vector<std::string> async = {
      "reveal_folder", "open_folder",  "compare_conflict", "reveal_local",
      "add_folder",   "setup_folder",  "remove_folder",   "pause",           "resume",         "sync_now",
      "set_excludes", "add_exclude",   "remove_exclude",  "set_synced",      "mirror_list",    "resolve_conflict",
      "pick_folder",  "server_dirs",   "local_stats",     "server_stats",    "login",          "logout",
      "answer_device", "get_server_info", "get_permissions", "open_permission", "open_web",     "open_admin",
      "open_browser", "open_mirror",   "open_remote",     "update_check",    "update_download", "update_install",
      "check_update", "install_update"};
  ASSERT_EQ(sync.size(), 10u);
  ASSERT_EQ(async.size(), 36u);
  EXPECT_EQ(command_table().size(), 46u);
  for (const auto& n : sync) EXPECT_EQ(command_mode(n), CommandMode::Sync) << n;
  for (const auto& n : async) EXPECT_EQ(command_mode(n), CommandMode::Async) << n;
  // The lookup is exact: another letter case, a trailing space, a lost underscore, an empty name
  // and an overlong one all give no mode.
  for (const char* n : {"Get_view", "get_view ", "getview", "sync", "", "a_name_far_too_long_for_the_table"})
    EXPECT_FALSE(command_mode(n)) << n;
  // Every command of the table is one the application's manifest knows.
  const auto& manifest_names = manifest::app_command_names();
  // The check goes one way: the manifest may hold names that the table lacks, but not the reverse.
  for (const auto& c : command_table())
    EXPECT_NE(std::find(manifest_names.begin(), manifest_names.end(), c.name), manifest_names.end()) << c.name;
}

// get_view is synchronous, login is asynchronous and nope_nope is in neither list. Each call
// throws std::logic_error, so a mismatch shows up at registration and not when a page first calls
// the command.
TEST(CommandTable, RegisteringUnderTheWrongModeIsRefused) {
  CommandBodies b;
  EXPECT_THROW(register_async_command(b, "get_view", nullptr), std::logic_error);
  EXPECT_THROW(register_sync_command(b, "login", nullptr), std::logic_error);
  EXPECT_THROW(register_sync_command(b, "nope_nope", nullptr), std::logic_error);
}

// Starts the host once per object; call then sends a command from the page of the main window and
// blocks until the reply is there. The constructor uses EXPECT_TRUE because the fatal ASSERT
// macros return from the function, which a constructor does not allow, so a failed start is
// recorded and the test goes on.
struct Bridge : HostFixture {
  Bridge() { EXPECT_TRUE(start().ok()); }
  shell::MemoryWindow::PageReply call(const std::string& cmd, const std::string& args = "{}") {
    return app->memory_window("main")->page_invoke(cmd, args).get();
  }
};

// These names are in the table; what they lack here is a registered body. The error travels as a
// JSON string, hence json_string around the expected text.
TEST(Dispatcher, CommandsWithoutABodyAreNotFound) {
  Bridge fx;
  for (const char* name : {"pause", "sync_folders", "login", "update_install"}) {
    auto r = fx.call(name);
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.json, shell::json_string(std::string("Command ") + name + " not found"));
  }
}

TEST(Dispatcher, ArgumentErrorTexts) {
  Bridge fx;
  auto r = fx.call("set_theme", "{}");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, shell::json_string(
                        "invalid args `theme` for command `set_theme`: command set_theme missing required key theme"));
  r = fx.call("set_theme", R"({"theme":null})");
  EXPECT_FALSE(r.ok);
  // The reply is parsed first to take off the JSON quoting. Then rfind with position 0 tests for a
  // prefix, which leaves the wording after "expected" open.
  std::string msg = ojson::parse(r.json).get<std::string>();
  EXPECT_EQ(msg.rfind("invalid args `theme` for command `set_theme`: invalid type: null, expected", 0), 0u) << msg;
  // An argument the command does not know is ignored, and success without a result is the JSON
  // text null.
  r = fx.call("set_theme", R"({"theme":"dark","extra":1})");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, "null");
}

TEST(Dispatcher, HostBodies) {
  Bridge fx;
  auto view = fx.call("get_view");
  ASSERT_TRUE(view.ok);
  EXPECT_EQ(ojson::parse(view.json)["version"], "0.1.25");
  auto device = fx.call("default_device");
  ASSERT_TRUE(device.ok);
  // Compared with what read_device_name returns, so that no particular name is written into the
  // test.
  EXPECT_EQ(ojson::parse(device.json), read_device_name());
}

TEST(Dispatcher, AsyncBodiesRunAsTasksAndReply) {
  Bridge fx;
  // The body returns finished JSON text, which reaches the page as it is. These lambdas capture
  // nothing, and should stay so: captures live in the lambda object and not in the coroutine
  // frame, while parameters taken by value are copied into the frame.
  register_async_command(*fx.bodies, "sync_now", [](AppHandle, shell::Invocation) -> Task<Result<std::string>> {
    co_return std::string("null");
  });
  // An Error holds plain text, and the reply carries it as a quoted JSON string.
  register_async_command(*fx.bodies, "pause", [](AppHandle, shell::Invocation) -> Task<Result<std::string>> {
    co_return Error("impossible d'enregistrer");
  });
  register_async_command(*fx.bodies, "set_synced", [](AppHandle, shell::Invocation inv) -> Task<Result<std::string>> {
    auto path = inv.text("path");
    // The failed lookup already names the argument and the command, so the body only has to hand
    // its error on. The call below sends synced without path to get there.
    if (!path) co_return std::move(path).error();
    co_return shell::json_string(*path);
  });
  auto ok = fx.call("sync_now");
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.json, "null");
  auto failed = fx.call("pause");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.json, "\"impossible d'enregistrer\"");
  auto bad = fx.call("set_synced", R"({"synced":true})");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.json, shell::json_string("invalid args `path` for command `set_synced`: command set_synced missing "
                                         "required key path"));
}

}  // namespace
}  // namespace host_test
