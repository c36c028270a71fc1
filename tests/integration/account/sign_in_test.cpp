// Sign-in and sign-out against the test server: what each writes, what a
// refusal leaves alone, and the folders that come back after a sign-out.
#include "signed_in.hpp"
#include "config/folders.hpp"
#include "src/folders/folder_registry.hpp"
#include "src/remember/prefs.hpp"

namespace host_test {
namespace {

TEST(SignIn, RefusedSignInChangesNothing) {
  SignedIn fx;
  auto config = *load_config();
  config.folders = {folder(fx.dir.path() / "sync")};
  save(config);
  const std::string before = bytes_of(fx.dir.path() / "client.json");
  auto r = fx.call("login", login_args(fx.server->base_url(), "alice", "wrong", true));
  ASSERT_FALSE(r.ok);
  EXPECT_NE(ojson::parse(r.json).get<std::string>().find("HTTP 401)"), std::string::npos) << r.json;
  EXPECT_EQ(bytes_of(fx.dir.path() / "client.json"), before);
  EXPECT_FALSE(fs::exists(fx.dir.path() / "login.json"));
  EXPECT_TRUE(fx.store->items().empty());
  EXPECT_EQ(fx.autostart->writes(), 0);
  EXPECT_EQ(fx.engines.started, 0);
}

TEST(SignIn, WritesConfigPrefsPasswordAutostartAndStartsEngines) {
  SignedIn fx;
  auto previous = *load_config();
  previous.folders = {folder(fx.dir.path() / "sync")};
  previous.login = "ALICE";  // equal to the server's "alice" but for A-Z case
  save(previous);
  auto r = fx.call("login", login_args("  " + fx.server->base_url() + "/ ", " alice ", "secret", true));
  ASSERT_TRUE(r.ok) << r.json;
  auto view = ojson::parse(r.json);
  EXPECT_EQ(view["connected"], true);
  const std::string server = fx.server->base_url();
  auto config = *load_config();
  EXPECT_EQ(config.server, server);
  EXPECT_EQ(config.login, "alice");  // as the server returned it
  EXPECT_NE(config.token, previous.token);
  EXPECT_EQ(config.device_id, previous.device_id);  // same server address
  EXPECT_EQ(config.device_name, read_device_name());
  EXPECT_EQ(config.folders, previous.folders);  // same instance, login equal but for case
  EXPECT_EQ(load_login_prefs(), (Prefs{server, "alice", read_device_name(), true}));
  EXPECT_EQ(load_saved_password(server, "alice"), "secret");
  EXPECT_EQ(view["has_password"], true);
  EXPECT_TRUE(*fx.autostart->is_enabled());
  EXPECT_TRUE(eventually([&] { return fx.engines.started == 1; }));
  auto device = fx.server->device(*config.device_id);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->platform, "linux");

  // An empty password takes the saved one; "remember" off forgets it.
  r = fx.call("login", login_args(server, "alice", "", false, "  mon poste "));
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(load_config()->device_name, "mon poste");
  EXPECT_EQ(load_login_prefs(), (Prefs{"", "", "", false}));
  EXPECT_TRUE(fx.store->items().empty());
  r = fx.call("login", login_args(server, "alice", "", true));
  EXPECT_EQ(ojson::parse(r.json), "mot de passe manquant");
}

TEST(SignIn, AddressesThatCouldMisleadThePasswordAreRefusedFirst) {
  SignedIn fx(nullptr, {}, false);
  const std::string host_port = fx.server->base_url().substr(std::string("http://").size());
  for (const std::string& typed : {"http://alice:secret@" + host_port, std::string("evil/x")}) {
    auto r = fx.call("login", login_args(typed, "alice", "secret", true));
    ASSERT_FALSE(r.ok) << typed;
    EXPECT_EQ(ojson::parse(r.json).get<std::string>().find("secret"), std::string::npos);
  }
  EXPECT_TRUE(fx.requests_to("/api/auth/login").empty());
  EXPECT_FALSE(fs::exists(fx.dir.path() / "client.json"));
}

TEST(SignOut, ServerDownStillSignsOutAndTheNextSignInRestoresFolders) {
  SignedIn fx;
  auto config = *load_config();
  config.folders = {folder(fx.dir.path() / "sync")};
  config.excludes = {"*.psd"};
  save(config);
  fx.dir.write("status.json", "{}");
  const std::string server = fx.server->base_url();
  save_login_prefs(Prefs{server, "alice", "poste", true});
  ASSERT_TRUE(store_saved_password(server, "alice", "secret").ok());
  ts::Fault down;
  down.path = "/api/auth/logout";
  down.reset_after = 0;
  fx.server->add_fault(down);

  auto r = fx.call("logout");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(ojson::parse(r.json)["connected"], false);
  EXPECT_EQ(ojson::parse(r.json)["has_password"], false);
  EXPECT_FALSE(fs::exists(fx.dir.path() / "client.json"));
  EXPECT_FALSE(fs::exists(fx.dir.path() / "status.json"));
  auto kept = ojson::parse(bytes_of(fx.dir.path() / "client.logged-out.json"));
  EXPECT_EQ(kept["token"], "");
  EXPECT_EQ(kept["folders"].size(), 1u);
  EXPECT_TRUE(fx.store->items().empty());
  EXPECT_EQ(load_login_prefs(), (Prefs{server, "alice", "poste", true}));
  EXPECT_EQ(fx.requests_to("/api/auth/logout").size(), 1u);

  // Twice: nothing sent, the copy stays.
  ASSERT_TRUE(fx.call("logout").ok);
  EXPECT_EQ(fx.requests_to("/api/auth/logout").size(), 1u);

  r = fx.call("login", login_args(server, "alice", "secret", true, "poste"));
  ASSERT_TRUE(r.ok) << r.json;
  auto back = *load_config();
  EXPECT_EQ(back.folders, config.folders);
  EXPECT_EQ(back.excludes, config.excludes);
  EXPECT_EQ(back.device_id, config.device_id);
}

// The next request to `path` is answered only after 1.5 s, the window left
// open to another command.
void slow(SignedIn& fx, const std::string& method, const std::string& path) {
  ts::Fault f;
  f.method = method;
  f.path = path;
  f.delay_ms = 1'500;
  fx.server->add_fault(f);
}

// A folder to sync, beside the configuration folder (never inside it),
// removed with the test.
struct SyncDir {
  fs::path path;
  explicit SyncDir(const SignedIn& fx) : path(fx.dir.path().parent_path() / (fx.dir.path().filename().string() + "-sync")) {}
  ~SyncDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string add_args(const fs::path& local) {
  return ojson{{"local", local.string()}, {"makeOstrel", false}, {"remote", ""}, {"createRemote", false}}.dump();
}

// An add asked while the server is told of a sign-out waits for the
// sign-out, and then finds no account: no engine runs afterwards.
TEST(SignOut, AnAddDuringASlowSignOutStartsNoEngine) {
  SignedIn fx;
  register_folder_commands(*fx.bodies);
  slow(fx, "POST", "/api/auth/logout");
  auto out = fx.app->memory_window("main")->page_invoke("logout", "{}");
  ASSERT_TRUE(eventually([&] { return !fx.requests_to("/api/auth/logout").empty(); }));
  SyncDir sync(fx);
  auto add = fx.app->memory_window("main")->page_invoke("add_folder", add_args(sync.path));
  auto r = out.get();
  ASSERT_TRUE(r.ok) << r.json;
  r = add.get();
  EXPECT_FALSE(r.ok) << r.json;
  EXPECT_FALSE(fs::exists(fx.dir.path() / "client.json"));
  EXPECT_TRUE(fx.desktop->host.engine_senders.lock()->empty());
  EXPECT_EQ(fx.engines.running_total(), 0);
}

// A folder added while the server answers a sign-in is added to the new
// configuration, not lost when the sign-in saves it.
TEST(SignIn, AFolderAddedDuringASlowSignInStays) {
  SignedIn fx;
  register_folder_commands(*fx.bodies);
  slow(fx, "POST", "/api/auth/login");
  auto in = fx.app->memory_window("main")->page_invoke(
      "login", login_args(fx.server->base_url(), "alice", "secret", false, "poste"));
  ASSERT_TRUE(eventually([&] { return !fx.requests_to("/api/auth/login").empty(); }));
  SyncDir sync(fx);
  const fs::path local = sync.path;
  auto add = fx.app->memory_window("main")->page_invoke("add_folder", add_args(local));
  auto r = in.get();
  ASSERT_TRUE(r.ok) << r.json;
  r = add.get();
  ASSERT_TRUE(r.ok) << r.json;
  auto config = load_config();
  ASSERT_TRUE(config.ok());
  ASSERT_EQ(config->folders.size(), 1u);
  EXPECT_EQ(config->folders[0].local, fs::canonical(local));
  EXPECT_TRUE(eventually([&] { return fx.engines.running_total() == 1; }));
}

}  // namespace
}  // namespace host_test
