// The refused-session chain against the test server: the remote wipe when
// the administrator ordered it, else the automatic re-sign-in behind its
// 300-second gate (on a manual clock).
#include "signed_in.hpp"
#include "engine/engine.hpp"
#include "engine/state.hpp"
#include "src/account/relogin.hpp"
#include "src/account/remote_wipe.hpp"
#include "src/remember/prefs.hpp"

namespace host_test {
namespace {

FolderStatus refused_session() {
  FolderStatus st;
  st.state = SyncState::stopped;
  st.needs_login = true;
  return st;
}

void write_file(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(RemoteWipe, RemovesWhatTheStateKnowsDeepestFoldersFirst) {
  SignedIn fx;
  const fs::path root = fx.dir.path().parent_path() / (fx.dir.path().filename().string() + "-sync");
  const fs::path outside = fx.dir.path().parent_path() / (fx.dir.path().filename().string() + "-outside");
  fs::create_directories(root);
  write_file(outside / "precious.txt", "keep me");
  write_file(root / "top.txt");
  write_file(root / "a/b/c/deep.txt");
  write_file(root / "a/b/mid.txt");
  write_file(root / "keep/unsynced.txt");
  write_file(root / "keep/known.txt");
  write_file(root / "conflit (copie).txt");
  fs::create_directory_symlink(outside, root / "link");
  fs::permissions(root / "top.txt", fs::perms::owner_read);
  auto config = *load_config();
  config.folders = {folder(root)};
  save(config);
  auto engine = open_sync_folder(config, config.folders[0]);
  ASSERT_TRUE(engine.ok()) << engine.error().message();
  State state;
  for (const char* p : {"top.txt", "a/b/c/deep.txt", "a/b/mid.txt", "keep/known.txt", "gone.txt",
                        "link/precious.txt", "../outside/precious.txt"})
    state.files[p] = Base{};
  state.conflicts["conflit (copie).txt"] = "top.txt";
  ASSERT_TRUE(save_state(state, engine->state_path).ok());
  write_file(fx.dir.path() / "corbeille/2026-01-01_000000/old.txt");
  ASSERT_TRUE(fx.server->order_wipe(fx.device).ok());

  on_status_change(fx.desktop, refused_session());
  ASSERT_TRUE(eventually([&] { return fx.notifier->shown().size() == 2; }));
  auto shown = fx.notifier->shown();
  ASSERT_EQ(shown.size(), 2u);  // the lost session, then the wipe
  EXPECT_EQ(shown[1].title, "Ostrel retiré de ce poste");
  EXPECT_EQ(shown[1].body,
            "À la demande de l'administrateur, 5 fichier(s) synchronisé(s) ont été retirés de cet ordinateur.");
  EXPECT_FALSE(fs::exists(root / "a"));  // c, then b, then a
  EXPECT_FALSE(fs::exists(root / "top.txt"));
  EXPECT_TRUE(fs::exists(root / "keep/unsynced.txt"));
  EXPECT_FALSE(fs::exists(root / "keep/known.txt"));
  EXPECT_TRUE(fs::exists(root));
  EXPECT_EQ(fs::status(outside / "precious.txt").type(), fs::file_type::regular);
  EXPECT_FALSE(fs::exists(engine->state_path));
  EXPECT_FALSE(fs::exists(fx.dir.path() / "corbeille"));
  EXPECT_TRUE(eventually([&] { return fx.server->device(fx.device)->wiped; }));
  EXPECT_TRUE(fx.requests_to("/api/auth/login").empty());
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::remove_all(outside, ec);
}

// Two folders, one of them known before but now missing (an unplugged disk):
// the other is wiped and the whole wipe completes, the missing one listed
// first or last.
struct MissingRootCase {
  const char* name;
  bool missing_first;
};

void PrintTo(const MissingRootCase& c, std::ostream* os) { *os << c.name; }

class WipeWithMissingRoot : public ::testing::TestWithParam<MissingRootCase> {};

// The folder's state file as a pass would leave it, listing `name` (the file
// itself is written when the root is to stay); its path.
fs::path known_to_state(const ClientConfig& config, const SyncFolder& f, const std::string& name) {
  write_file(f.local / name);
  auto engine = open_sync_folder(config, f);
  EXPECT_TRUE(engine.ok()) << engine.error().message();
  State state;
  state.files[name] = Base{};
  EXPECT_TRUE(save_state(state, engine->state_path).ok());
  return engine->state_path;
}

// A folder synced before whose root was then removed (an unplugged disk).
fs::path gone_folder_state(const ClientConfig& config, const SyncFolder& gone) {
  const fs::path state = known_to_state(config, gone, "known.txt");
  std::error_code ec;
  fs::remove_all(gone.local, ec);
  return state;
}

TEST_P(WipeWithMissingRoot, TheOtherFolderIsWipedAndTheWipeCompletes) {
  SignedIn fx;
  const std::string base = fx.dir.path().filename().string();
  const fs::path present = fx.dir.path().parent_path() / (base + "-present");
  const fs::path gone = fx.dir.path().parent_path() / (base + "-gone");
  auto config = *load_config();
  config.folders = GetParam().missing_first ? std::vector{folder(gone), folder(present)}
                                            : std::vector{folder(present), folder(gone)};
  save(config);
  const fs::path present_state = known_to_state(config, folder(present), "synced.txt");
  const fs::path gone_state = gone_folder_state(config, folder(gone));
  ASSERT_FALSE(open_sync_folder(config, folder(gone)).ok());  // refused, as after an unplug
  ASSERT_TRUE(fx.server->order_wipe(fx.device).ok());

  auto r = fx.runtime.block_on(wipe_if_ordered(config, nullptr));
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(*r);
  EXPECT_EQ(**r, 1u);
  EXPECT_FALSE(fs::exists(present / "synced.txt"));
  EXPECT_FALSE(fs::exists(present_state));
  EXPECT_FALSE(fs::exists(gone_state));
  EXPECT_FALSE(fs::exists(gone));  // not created again
  EXPECT_FALSE(fs::exists(fx.dir.path() / "client.json"));
  EXPECT_TRUE(fx.server->device(fx.device)->wiped);
  std::error_code ec;
  fs::remove_all(present, ec);
}

INSTANTIATE_TEST_SUITE_P(RemoteWipe, WipeWithMissingRoot,
                         ::testing::Values(MissingRootCase{"MissingFirst", true}, MissingRootCase{"MissingLast", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// End to end: the real engine meets a refused session on the server, the
// host asks for the order and the wipe completes although the first folder's
// disk is unplugged.
TEST(RemoteWipe, ARefusedSessionWipesPastAMissingFolder) {
  SignedIn fx;
  fx.desktop->engines = EngineOps::library(fx.runtime.blocking());
  const std::string base = fx.dir.path().filename().string();
  const fs::path present = fx.dir.path().parent_path() / (base + "-present");
  const fs::path gone = fx.dir.path().parent_path() / (base + "-gone");
  auto config = *load_config();
  config.folders = {folder(gone), folder(present)};
  save(config);
  (void)known_to_state(config, folder(present), "synced.txt");
  (void)gone_folder_state(config, folder(gone));
  ASSERT_TRUE(fx.server->order_wipe(fx.device).ok());
  ts::Fault refused;
  refused.path = "/api/tree*";
  refused.refuse_token = true;
  refused.times = -1;
  fx.server->add_fault(refused);

  fx.runtime.block_on(start_engines(fx.desktop));
  EXPECT_TRUE(eventually([&] { return fx.server->device(fx.device)->wiped; }));
  EXPECT_TRUE(eventually([&] { return !fs::exists(present / "synced.txt"); }));
  EXPECT_TRUE(eventually([&] { return !fs::exists(fx.dir.path() / "client.json"); }));
  EXPECT_TRUE(eventually([&] {
    auto titles = notified_titles(*fx.notifier);
    return std::find(titles.begin(), titles.end(), "Ostrel retiré de ce poste") != titles.end();
  }));
  EXPECT_TRUE(fx.requests_to("/api/auth/login").empty());
  std::error_code ec;
  fs::remove_all(present, ec);
}

// An order is obeyed only from the configured server: the wipe check does
// not follow its redirect to another origin, which would answer `wipe` true.
TEST(RemoteWipe, AnOrderFromAnotherOriginIsNotObeyed) {
  SignedIn fx;
  const fs::path root = fx.dir.path().parent_path() / (fx.dir.path().filename().string() + "-sync");
  auto config = *load_config();
  config.folders = {folder(root)};
  save(config);
  (void)known_to_state(config, config.folders[0], "synced.txt");
  ts::ServerOptions o;
  o.data_dir = (fx.data.string() + "-other");
  ts::TestServer other(o);
  ts::Fault order;
  order.path = "/api/devices/*";
  order.times = -1;
  order.status = 200;
  order.body = R"({"wipe":true})";
  other.add_fault(order);
  for (const char* path : {"/api/devices/wipe", "/api/devices/wiped"}) {
    ts::Fault moved;
    moved.path = path;
    moved.times = -1;
    moved.status = 302;
    moved.headers = {{"Location", other.base_url() + path}};
    fx.server->add_fault(moved);
  }

  auto r = fx.runtime.block_on(wipe_if_ordered(config, nullptr));
  EXPECT_FALSE(r.ok() && *r);
  EXPECT_TRUE(fs::exists(root / "synced.txt"));
  EXPECT_TRUE(fs::exists(fx.dir.path() / "client.json"));
  EXPECT_TRUE(other.requests().empty());
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::remove_all(o.data_dir, ec);
}

TEST(RemoteWipe, NoOrderNothingRemoved) {
  SignedIn fx;
  auto config = *load_config();
  auto r = fx.runtime.block_on(wipe_if_ordered(config, nullptr));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_TRUE(fs::exists(fx.dir.path() / "client.json"));
  ts::Fault missing;
  missing.path = "/api/devices/wipe";
  missing.status = 404;
  fx.server->add_fault(missing);
  EXPECT_FALSE(fx.runtime.block_on(wipe_if_ordered(config, nullptr)).ok());
  EXPECT_TRUE(fs::exists(fx.dir.path() / "client.json"));
}

TEST(Relogin, TwoRefusalsHundredSecondsApartGiveOneSignIn) {
  ManualClock clock;
  SignedIn fx(&clock);
  const std::string server = fx.server->base_url();
  save_login_prefs(Prefs{server, "alice", "poste", true});
  ASSERT_TRUE(store_saved_password(server, "alice", "secret").ok());
  fx.server->revoke_tokens("alice");
  const std::string refused_token = load_config()->token;

  on_status_change(fx.desktop, refused_session());
  ASSERT_TRUE(eventually([&] { return fx.requests_to("/api/auth/login").size() == 1; }));
  ASSERT_TRUE(eventually([&] {
    auto c = load_config();
    return c && c->token != refused_token;
  }));
  clock.advance(std::chrono::seconds(100));
  on_status_change(fx.desktop, refused_session());
  ASSERT_TRUE(eventually([&] { return fx.requests_to("/api/devices/wipe").size() == 2; }));
  bool shown = false;
  ASSERT_TRUE(eventually([&] {
    fx.app->run_ui_sync([&] { shown = fx.app->memory_window("main")->is_visible(); });
    return shown;
  }));
  EXPECT_EQ(fx.requests_to("/api/auth/login").size(), 1u);
  // 300 seconds after the allowed attempt the gate opens again.
  clock.advance(std::chrono::seconds(200));
  on_status_change(fx.desktop, refused_session());
  EXPECT_TRUE(eventually([&] { return fx.requests_to("/api/auth/login").size() == 2; }));
}

TEST(Relogin, RefusedPasswordKeepsItAndShowsTheWindow) {
  SignedIn fx;
  const std::string server = fx.server->base_url();
  ASSERT_TRUE(store_saved_password(server, "alice", "changed-since").ok());
  const std::string before = load_config()->token;
  fx.runtime.block_on(auto_relogin(fx.desktop, server, "alice", "", "changed-since"));
  EXPECT_EQ(load_config()->token, before);
  EXPECT_EQ(load_saved_password(server, "alice"), "changed-since");
  bool shown = false;
  EXPECT_TRUE(eventually([&] {
    fx.app->run_ui_sync([&] { shown = fx.app->memory_window("main")->is_visible(); });
    return shown;
  }));
}

}  // namespace
}  // namespace host_test
