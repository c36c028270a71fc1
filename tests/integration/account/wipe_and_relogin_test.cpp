// The refused-session chain against the test server: the remote wipe when
// the administrator ordered it, else the automatic re-sign-in behind its
// 300-second gate (on a manual clock).
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>

#include "signed_in.hpp"
#include "engine/engine.hpp"
#include "engine/state.hpp"
#include "src/account/relogin.hpp"
#include "src/account/account_lines.hpp"
#include "src/account/remote_wipe.hpp"
#include "src/account/wipe_report.hpp"
#include "src/notices/notices.hpp"
#include "src/power/power_watch.hpp"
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

// The account remembered with its password, so that an automatic re-sign-in
// would succeed if anything let it run.
void remember_password(SignedIn& fx) {
  save_login_prefs(Prefs{fx.server->base_url(), "alice", "poste-test", true});
  ASSERT_TRUE(store_saved_password(fx.server->base_url(), "alice", "secret").ok());
}

// The server refuses the session on `paths`, as it does once the device's
// token is revoked; the wipe order itself is still answered.
void refuse_session_on(SignedIn& fx, std::initializer_list<const char*> paths) {
  for (const char* path : paths) {
    ts::Fault refused;
    refused.path = path;
    refused.refuse_token = true;
    refused.times = -1;
    fx.server->add_fault(refused);
  }
}

// The whole order carried out: the configuration and the saved password gone,
// the server told once, and no sign-in since.
void expect_wiped_once(SignedIn& fx) {
  EXPECT_TRUE(eventually([&] { return fx.server->device(fx.device)->wiped; }));
  EXPECT_TRUE(eventually([&] { return !load_saved_password(fx.server->base_url(), "alice"); }));
  EXPECT_FALSE(fs::exists(fx.dir.path() / "client.json"));
  EXPECT_EQ(fx.requests_to("/api/devices/wiped").size(), 1u);
  EXPECT_TRUE(fx.requests_to("/api/auth/login").empty());
}

// A root that cannot hold anything of its folder any more, made from a root
// synced before.
struct OddRootCase {
  const char* name;
  void (*make)(const fs::path& root);
};

void PrintTo(const OddRootCase& c, std::ostream* os) { *os << c.name; }

class WipeWithOddRoot : public ::testing::TestWithParam<OddRootCase> {};

// End to end: the engine of the other folder meets the refused session, and
// the wipe passes over the odd root instead of stopping there (which left the
// order undone and let the saved password sign in again).
TEST_P(WipeWithOddRoot, ARefusedSessionWipesTheOthersAndCompletes) {
  SignedIn fx;
  fx.desktop->engines = EngineOps::library(fx.runtime.blocking());
  remember_password(fx);
  const std::string base = fx.dir.path().filename().string();
  const fs::path odd = fx.dir.path().parent_path() / (base + "-odd");
  const fs::path present = fx.dir.path().parent_path() / (base + "-present");
  auto config = *load_config();
  config.folders = {folder(odd), folder(present)};
  save(config);
  const fs::path odd_state = known_to_state(config, folder(odd), "known.txt");
  (void)known_to_state(config, folder(present), "synced.txt");
  std::error_code ec;
  fs::remove_all(odd, ec);
  GetParam().make(odd);
  ASSERT_TRUE(fx.server->order_wipe(fx.device).ok());
  refuse_session_on(fx, {"/api/tree*"});

  fx.runtime.block_on(start_engines(fx.desktop));
  expect_wiped_once(fx);
  EXPECT_FALSE(fs::exists(present / "synced.txt"));
  EXPECT_FALSE(fs::exists(odd_state));
  EXPECT_TRUE(fs::symlink_status(odd).type() != fs::file_type::not_found);  // left as it was
  fs::remove_all(present, ec);
  fs::remove(odd, ec);
}

INSTANTIATE_TEST_SUITE_P(
    RemoteWipe, WipeWithOddRoot,
    ::testing::Values(OddRootCase{"LinkLoop", [](const fs::path& root) { fs::create_symlink(root, root); }},
                      OddRootCase{"FileInItsPlace", [](const fs::path& root) { write_file(root, "a file"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// No engine runs (every root gone, or no folder at all), so no engine meets
// the refused session: the account line's or the notices' refusal asks for
// the order, and the wipe completes.
TEST(RemoteWipe, ARefusedSessionMetByTheAccountLineWipesWhenEveryRootIsGone) {
  SignedIn fx;
  fx.desktop->engines = EngineOps::library(fx.runtime.blocking());
  remember_password(fx);
  const std::string base = fx.dir.path().filename().string();
  fx.desktop->host.account_items.set(AccountItems{shell::MenuItem::create("web", "Ostrel", true),
                                                  shell::MenuItem::create("acc-sub", " ", false),
                                                  shell::MenuItem::create("acc-usage", " ", false)});
  const fs::path gone1 = fx.dir.path().parent_path() / (base + "-gone1");
  const fs::path gone2 = fx.dir.path().parent_path() / (base + "-gone2");
  auto config = *load_config();
  config.folders = {folder(gone1), folder(gone2)};
  save(config);
  const fs::path state1 = gone_folder_state(config, folder(gone1));
  const fs::path state2 = gone_folder_state(config, folder(gone2));
  ASSERT_TRUE(fx.server->order_wipe(fx.device).ok());
  refuse_session_on(fx, {"/api/me", "/api/tree*"});

  fx.runtime.block_on(start_engines(fx.desktop));  // both folders blocked, no engine
  fx.runtime.block_on(refresh_account(fx.desktop));
  expect_wiped_once(fx);
  EXPECT_FALSE(fs::exists(state1));
  EXPECT_FALSE(fs::exists(state2));
  EXPECT_FALSE(fs::exists(gone1));
  EXPECT_FALSE(fs::exists(gone2));
}

TEST(RemoteWipe, ARefusedSessionMetByTheNoticesWipesWithNoFolder) {
  SignedIn fx;
  remember_password(fx);
  auto config = *load_config();
  ASSERT_TRUE(config.folders.empty());
  ASSERT_TRUE(fx.server->order_wipe(fx.device).ok());
  refuse_session_on(fx, {"/api/devices", "/api/notifications*"});

  fx.runtime.block_on(notices_pass(fx.desktop));
  expect_wiped_once(fx);
}

// Paused, no engine runs either: the refused heartbeat of the paused
// configuration asks for the order.
TEST(RemoteWipe, ARefusedPausedHeartbeatWipes) {
  SignedIn fx;
  fx.desktop->engines = EngineOps::library(fx.runtime.blocking());
  remember_password(fx);
  const fs::path root = fx.dir.path().parent_path() / (fx.dir.path().filename().string() + "-paused");
  auto config = *load_config();
  config.folders = {folder(root)};
  config.paused_since = 1;
  save(config);
  (void)known_to_state(config, folder(root), "synced.txt");
  ASSERT_TRUE(fx.server->order_wipe(fx.device).ok());
  refuse_session_on(fx, {"/api/devices/heartbeat"});

  fx.runtime.block_on(start_engines(fx.desktop));
  expect_wiped_once(fx);
  EXPECT_FALSE(fs::exists(root / "synced.txt"));
  std::error_code ec;
  fs::remove_all(root, ec);
}

// Every refusal of one session outside the engines starts one check; a new
// session refused in turn starts another.
TEST(RemoteWipe, OneCheckPerRefusedSession) {
  SignedIn fx;
  std::atomic<int> checks{0};
  fx.desktop->services.remote_wipe_check = [&](AppHandle, ClientConfig) -> Task<void> {
    ++checks;
    co_return;
  };
  refuse_session_on(fx, {"/api/me", "/api/devices", "/api/notifications*"});
  fx.runtime.block_on(notices_pass(fx.desktop));
  fx.runtime.block_on(refresh_account(fx.desktop));
  fx.runtime.block_on(notices_pass(fx.desktop));
  EXPECT_EQ(checks.load(), 1);
  auto config = *load_config();
  config.token = "another-session";
  save(config);
  fx.runtime.block_on(notices_pass(fx.desktop));
  EXPECT_EQ(checks.load(), 2);
}

// A wipe that stops on a folder it cannot open keeps the order pending: the
// tray says so, the saved password does not sign in again, no engine starts,
// and the check comes back (at a start, every 10 minutes, at a resume) until
// the wipe completes.
class UnfinishedWipe : public ::testing::TestWithParam<bool> {};

TEST_P(UnfinishedWipe, StaysPendingUntilItCompletes) {
  const bool at_resume = GetParam();
  ManualClock clock;
  SignedIn fx(&clock);
  fx.desktop->engines = EngineOps::library(fx.runtime.blocking());
  fx.desktop->host.status_item.set(shell::MenuItem::create("status", " ", false));
  remember_password(fx);
  const std::string base = fx.dir.path().filename().string();
  const fs::path present = fx.dir.path().parent_path() / (base + "-present");
  const fs::path unopenable = fx.dir.path().parent_path() / (base + "-unopenable");
  auto config = *load_config();
  config.folders = {folder(present), folder(unopenable)};
  config.folders[1].remote = "/a/../b";  // a folder that cannot be opened
  save(config);
  (void)known_to_state(config, folder(present), "synced.txt");
  ASSERT_TRUE(fx.server->order_wipe(fx.device).ok());
  refuse_session_on(fx, {"/api/tree*"});

  fx.runtime.block_on(start_engines(fx.desktop));
  const auto line = [&] {
    auto item = fx.desktop->host.status_item.copy();
    return item ? item->text() : std::string();
  };
  ASSERT_TRUE(eventually([&] { return line() == kWipeUnfinishedLine; }));
  EXPECT_TRUE(fx.desktop->host.wipe_pending.load());
  EXPECT_FALSE(fs::exists(present / "synced.txt"));  // the folder before it, wiped
  EXPECT_TRUE(fs::exists(fx.dir.path() / "client.json"));
  EXPECT_TRUE(load_saved_password(fx.server->base_url(), "alice"));
  EXPECT_TRUE(fx.requests_to("/api/devices/wiped").empty());
  EXPECT_TRUE(fx.requests_to("/api/auth/login").empty());

  // A start runs no engine and asks again.
  const std::size_t asked = fx.requests_to("/api/devices/wipe").size();
  const auto listings = [&] {
    std::size_t n = 0;
    for (const auto& r : fx.server->requests()) n += r.path.rfind("/api/tree", 0) == 0 ? 1 : 0;
    return n;
  };
  const std::size_t listed = listings();
  fx.runtime.block_on(start_engines(fx.desktop));
  EXPECT_TRUE(eventually([&] { return fx.requests_to("/api/devices/wipe").size() > asked; }));
  const std::size_t running = fx.runtime.block_on([](AppHandle app) -> Task<std::size_t> {
    auto held = co_await app->host.engines_lock.lock();
    co_return app->host.engines.size();
  }(fx.desktop));
  EXPECT_EQ(running, 0u);
  EXPECT_EQ(listings(), listed);
  EXPECT_TRUE(fx.requests_to("/api/auth/login").empty());
  EXPECT_EQ(line(), kWipeUnfinishedLine);

  // Once the folder can be opened, the next check (10 minutes on, or at a
  // resume) completes it.
  config = *load_config();
  config.folders[1].remote = "/b";
  save(config);
  // Asked again only while no check holds the lane: moving the time on never
  // cuts short the requests of a check under way.
  EXPECT_TRUE(eventually([&] {
    if (auto lane = fx.desktop->host.change_lane.try_lock()) {
      if (at_resume) {
        (void)on_power_event(fx.desktop, shell::kPowerResumedAutomatically);
      } else {
        clock.advance(kWipeRetryPeriod);
      }
    }
    return fx.server->device(fx.device)->wiped;
  }));
  expect_wiped_once(fx);
  EXPECT_FALSE(fx.desktop->host.wipe_pending.load());
  EXPECT_TRUE(fx.requests_to("/api/auth/login").empty());
  std::error_code ec;
  fs::remove_all(present, ec);
  fs::remove_all(unopenable, ec);
}

INSTANTIATE_TEST_SUITE_P(RemoteWipe, UnfinishedWipe, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "AtResume" : "TenMinutesLater"); });

// Known paths the program cannot reach (another user's root, mode 000; a
// root or a sub-folder it may list but not enter, without the search bit) are
// a wipe that could not be made, never "nothing to remove": the order stays
// pending, the server is not told, the state file, client.json and the saved
// password stay, and the next check, once the paths can be reached,
// completes it. Permission bits do not stop root: the suite runs these once
// more as `nobody` (wipe_unreachable_paths_as_nobody).
struct UnreachableCase {
  const char* name;
  const char* known;   // the path the state knows, below the folder's root
  const char* locked;  // the folder whose mode is taken away ("" for the root)
  fs::perms mode;
};

void PrintTo(const UnreachableCase& c, std::ostream* os) { *os << c.name; }

class WipeWithUnreachablePaths : public ::testing::TestWithParam<UnreachableCase> {};

TEST_P(WipeWithUnreachablePaths, LeaveTheOrderPending) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
  const UnreachableCase& c = GetParam();
  ManualClock clock;  // the retry 10 minutes later is not waited for
  SignedIn fx(&clock);
  remember_password(fx);
  const std::string base = fx.dir.path().filename().string();
  const fs::path readable = fx.dir.path().parent_path() / (base + "-readable");
  const fs::path unreachable = fx.dir.path().parent_path() / (base + "-unreachable");
  auto config = *load_config();
  config.folders = {folder(readable), folder(unreachable)};
  save(config);
  (void)known_to_state(config, folder(readable), "synced.txt");
  const fs::path state = known_to_state(config, folder(unreachable), c.known);
  const fs::path locked = unreachable / c.locked;
  fs::permissions(locked, c.mode);
  ASSERT_TRUE(fx.server->order_wipe(fx.device).ok());

  fx.runtime.block_on(remote_wipe_check(fx.desktop, *load_config()));
  EXPECT_TRUE(fx.desktop->host.wipe_pending.load());
  EXPECT_TRUE(fx.requests_to("/api/devices/wiped").empty());
  EXPECT_FALSE(fx.server->device(fx.device)->wiped);
  EXPECT_TRUE(fs::exists(fx.dir.path() / "client.json"));
  EXPECT_TRUE(fs::exists(state));
  EXPECT_TRUE(load_saved_password(fx.server->base_url(), "alice"));
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(unreachable / c.known));

  fx.runtime.block_on(remote_wipe_check(fx.desktop, *load_config()));
  expect_wiped_once(fx);
  EXPECT_FALSE(fs::exists(unreachable / c.known));
  EXPECT_FALSE(fs::exists(readable / "synced.txt"));
  EXPECT_FALSE(fx.desktop->host.wipe_pending.load());
  std::error_code ec;
  fs::remove_all(readable, ec);
  fs::remove_all(unreachable, ec);
}

INSTANTIATE_TEST_SUITE_P(
    RemoteWipe, WipeWithUnreachablePaths,
    ::testing::Values(UnreachableCase{"UnreadableRoot", "kept.txt", "", fs::perms::none},
                      UnreachableCase{"RootListedNotEntered", "kept.txt", "", fs::perms(0444)},
                      UnreachableCase{"RootReadableByItsOwnerOnly", "kept.txt", "", fs::perms(0400)},
                      UnreachableCase{"SubFolderListedNotEntered", "sub/kept.txt", "sub", fs::perms(0444)}),
    [](const auto& info) { return std::string(info.param.name); });

// The folder's last pass is over and up to date.
bool synced(SignedIn& fx) {
  auto st = fx.desktop->host.last_status.copy();
  return st && st->state == SyncState::up_to_date;
}

// One order wipes once. The wipe's report is refused; the user signs in again
// on this computer (the device and the folder taken from an earlier
// sign-out's copy) and the files come back; that sign-in reports the wipe
// before any engine starts, so when the new session is refused before the
// user's edit goes out, no order is found and the edit reaches the server.
TEST(RemoteWipe, AReportRefusedIsMadeBeforeASignInStartsTheEngines) {
  SignedIn fx;
  fx.desktop->engines = EngineOps::library(fx.runtime.blocking());
  const std::string server = fx.server->base_url();
  const fs::path root = fx.dir.path().parent_path() / (fx.dir.path().filename().string() + "-sync");
  fs::create_directories(root);
  ASSERT_TRUE(fx.server->put_file("alice", "a.txt", "v1", 1'700'000'000'000).ok());
  auto config = *load_config();
  config.folders = {folder(root)};
  save(config);
  fx.runtime.block_on(start_engines(fx.desktop));
  ASSERT_TRUE(eventually([&] { return synced(fx) && fs::exists(root / "a.txt"); }));
  // Signed out and in again: client.logged-out.json names the device and the folder.
  ASSERT_TRUE(fx.call("logout").ok);
  ASSERT_TRUE(fx.call("login", login_args(server, "alice", "secret", true)).ok);
  ASSERT_EQ(load_config()->device_id, fx.device);
  ASSERT_TRUE(eventually([&] { return synced(fx); }));

  // The order, carried out; its report refused.
  ASSERT_TRUE(fx.server->order_wipe(fx.device).ok());
  ts::Fault unavailable;
  unavailable.method = "POST";
  unavailable.path = "/api/devices/wiped";
  unavailable.status = 503;
  fx.server->add_fault(unavailable);
  ts::Fault refused;
  refused.path = "/api/tree*";
  refused.refuse_token = true;
  refused.times = -1;  // whichever pass lists first meets it
  fx.server->add_fault(refused);
  fx.runtime.block_on(start_engines(fx.desktop));
  ASSERT_TRUE(eventually([&] {
    auto titles = notified_titles(*fx.notifier);
    return std::find(titles.begin(), titles.end(), kWipeTitle) != titles.end();
  }));
  fx.server->clear_faults();
  EXPECT_FALSE(fs::exists(root / "a.txt"));
  EXPECT_FALSE(fs::exists(fx.dir.path() / "client.json"));
  EXPECT_EQ(fx.requests_to("/api/devices/wiped").size(), 1u);

  // Signed in again: the report goes first, then the files come back.
  ASSERT_TRUE(fx.call("login", login_args(server, "alice", "secret", true)).ok);
  EXPECT_EQ(load_config()->device_id, fx.device);
  EXPECT_TRUE(fx.server->device(fx.device)->wiped);
  ASSERT_TRUE(eventually([&] { return synced(fx) && fs::exists(root / "a.txt"); }));

  // The user's edit; the session refused before it goes out.
  refused.times = 1;
  fx.server->add_fault(refused);
  write_file(root / "a.txt", "edited by the user");
  EXPECT_TRUE(eventually([&] { return fx.server->file_content("alice", "a.txt") == "edited by the user"; }));
  EXPECT_EQ(bytes_of(root / "a.txt"), "edited by the user");
  EXPECT_EQ(fx.requests_to("/api/devices/wiped").size(), 2u);
  std::error_code ec;
  fs::remove_all(root, ec);
}

// A wipe whose report the server refused is remembered until the server
// takes it: made again at start (kept while refused), and before a sign-in of
// the same device keeps anything (the sign-in fails while it is refused).
TEST(RemoteWipe, AnUntakenReportIsMadeAgainAtStartAndBeforeASignIn) {
  SignedIn fx;
  const std::string server = fx.server->base_url();
  auto config = *load_config();
  auto kept = config;
  kept.token.clear();
  ASSERT_TRUE(write_logged_out_config(kept).ok());  // a later sign-in gets this device back
  ASSERT_TRUE(fx.server->order_wipe(fx.device).ok());
  ts::Fault unavailable;
  unavailable.method = "POST";
  unavailable.path = "/api/devices/wiped";
  unavailable.status = 503;
  unavailable.times = -1;
  fx.server->add_fault(unavailable);

  auto r = fx.runtime.block_on(wipe_if_ordered(config, nullptr));
  ASSERT_TRUE(r.ok() && *r);
  EXPECT_FALSE(fx.server->device(fx.device)->wiped);
  ASSERT_TRUE(load_pending_wipe_report());
  EXPECT_EQ(*load_pending_wipe_report(), (PendingWipeReport{server, config.token, fx.device}));

  fx.runtime.block_on(report_pending_wipe(fx.desktop));
  EXPECT_TRUE(load_pending_wipe_report());
  auto in = fx.call("login", login_args(server, "alice", "secret", true));
  ASSERT_FALSE(in.ok);
  EXPECT_EQ(ojson::parse(in.json).get<std::string>().rfind(kUnreportedWipe, 0), 0u) << in.json;
  EXPECT_FALSE(fs::exists(fx.dir.path() / "client.json"));
  EXPECT_FALSE(fs::exists(fx.dir.path() / "login.json"));
  EXPECT_TRUE(load_pending_wipe_report());
  EXPECT_FALSE(fx.server->device(fx.device)->wiped);

  fx.server->clear_faults();
  fx.runtime.block_on(report_pending_wipe(fx.desktop));
  EXPECT_TRUE(fx.server->device(fx.device)->wiped);
  EXPECT_FALSE(load_pending_wipe_report());
  EXPECT_FALSE(fs::exists(fx.dir.path() / "wipe_report.json"));
  // Nothing left to report: the sign-in goes on.
  ASSERT_TRUE(fx.call("login", login_args(server, "alice", "secret", true)).ok);
  EXPECT_EQ(load_config()->device_id, fx.device);
  EXPECT_EQ(fx.requests_to("/api/devices/wiped").size(), 4u);
}

// An order the server gives late, after the time a command may hold the lane
// but within the transfer's own stall limit, is carried out before the
// folders sync again: the automatic re-sign-in waits for the answer. The
// host's clock is moved past that time while the server holds the answer.
TEST(RemoteWipe, AnOrderGivenLateIsCarriedOutBeforeTheFoldersSyncAgain) {
  ManualClock clock;
  SignedIn fx(&clock);
  fx.desktop->engines = EngineOps::library(fx.runtime.blocking());
  remember_password(fx);
  const fs::path root = fx.dir.path().parent_path() / (fx.dir.path().filename().string() + "-sync");
  ASSERT_TRUE(fx.server->put_file("alice", "new.txt", "from the server", 1'700'000'000'000).ok());
  auto config = *load_config();
  config.folders = {folder(root)};
  save(config);
  (void)known_to_state(config, folder(root), "synced.txt");
  ASSERT_TRUE(fx.server->order_wipe(fx.device).ok());
  ts::Fault refused;
  refused.path = "/api/tree*";
  refused.refuse_token = true;
  fx.server->add_fault(refused);
  ts::Fault late;
  late.method = "GET";
  late.path = "/api/devices/wipe";
  late.delay_ms = 2'000;
  fx.server->add_fault(late);

  fx.runtime.block_on(start_engines(fx.desktop));
  ASSERT_TRUE(eventually([&] { return !fx.requests_to("/api/devices/wipe").empty(); }));
  clock.advance(kLaneServerLimit + std::chrono::seconds(5));
  EXPECT_TRUE(eventually([&] { return fx.server->device(fx.device)->wiped; }));
  EXPECT_TRUE(eventually([&] { return !fs::exists(fx.dir.path() / "client.json"); }));
  EXPECT_FALSE(fs::exists(root / "synced.txt"));
  EXPECT_FALSE(fs::exists(root / "new.txt"));
  EXPECT_TRUE(fx.requests_to("/api/auth/login").empty());
  std::error_code ec;
  fs::remove_all(root, ec);
}

// This process in a mount namespace of its own, whose mounts reach no other.
bool enter_private_mounts() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Whether this machine lets the tests make mounts of their own (root, in no
// container that refuses it); asked in a child, which leaves nothing behind.
bool may_mount() {
  const pid_t pid = ::fork();
  if (pid == 0) std::_Exit(enter_private_mounts() ? 0 : 1);
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// In its own mount namespace: a synced folder `d` replaced by a bind mount of
// a folder elsewhere on the same file system that holds a file of a synced
// name and empty folders, and a synced folder `t` replaced by a tmpfs (another
// file system) holding the same. The wipe removes what the state knows on
// the root's own mount and the folders it emptied there, and nothing beyond
// either mount point; it completes. 0, or the number of the check that failed.
int wipe_beside_mount_points() {
  if (!enter_private_mounts()) return 100;
  int failed = 0;
  const auto check = [&](bool ok, int n, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "check %d failed: %s\n", n, what);
    if (!failed) failed = n;
  };
  {
    SignedIn fx;
    const std::string base = fx.dir.path().filename().string();
    const fs::path root = fx.dir.path().parent_path() / (base + "-sync");
    const fs::path outside = fx.dir.path().parent_path() / (base + "-outside");
    write_file(root / "a.txt");
    fs::create_directories(root / "e/f");
    fs::create_directories(root / "d");
    fs::create_directories(root / "t");
    write_file(outside / "b.txt", "outside");
    fs::create_directories(outside / "x/y");
    if (::mount(outside.c_str(), (root / "d").c_str(), nullptr, MS_BIND, nullptr) != 0) return 101;
    if (::mount("tmpfs", (root / "t").c_str(), "tmpfs", 0, "size=1m") != 0) return 102;
    write_file(root / "t/b.txt", "tmpfs");
    fs::create_directories(root / "t/x/y");
    // And a folder elsewhere bind-mounted inside the program's trash.
    const fs::path trashed = fx.dir.path().parent_path() / (base + "-trashed");
    const fs::path in_trash = fx.dir.path() / "corbeille/2026-01-01_000000";
    write_file(in_trash / "old.txt");
    fs::create_directories(in_trash / "m");
    write_file(trashed / "c.txt", "outside");
    fs::create_directories(trashed / "z/w");
    if (::mount(trashed.c_str(), (in_trash / "m").c_str(), nullptr, MS_BIND, nullptr) != 0) return 106;
    auto config = *load_config();
    config.folders = {folder(root)};
    save(config);
    auto engine = open_sync_folder(config, config.folders[0]);
    if (!engine) return 103;
    State state;
    for (const char* p : {"a.txt", "d/b.txt", "t/b.txt", "d/x/y/z.txt", "t/x/y/z.txt"}) state.files[p] = Base{};
    state.conflicts["d/b (conflit).txt"] = "d/b.txt";
    if (!save_state(state, engine->state_path)) return 104;
    if (!fx.server->order_wipe(fx.device)) return 105;

    auto r = fx.runtime.block_on(wipe_if_ordered(config, nullptr));
    check(r.ok() && *r && **r == 1, 1, "the wipe completes, one file removed");
    check(!fs::exists(root / "a.txt"), 2, "a.txt removed");
    check(!fs::exists(root / "e"), 3, "the empty folders of the root's own mount removed");
    check(fs::exists(outside / "b.txt"), 4, "the file beyond the bind mount stays");
    check(fs::is_directory(outside / "x/y"), 5, "the empty folders beyond the bind mount stay");
    check(fs::exists(root / "t/b.txt"), 6, "the file on the other file system stays");
    check(fs::is_directory(root / "t/x/y"), 7, "the empty folders on the other file system stay");
    check(fx.server->device(fx.device)->wiped, 8, "the server told");
    check(!fs::exists(fx.dir.path() / "client.json"), 9, "client.json removed");
    check(!fs::exists(in_trash / "old.txt"), 10, "the trash's own files removed");
    check(fs::exists(trashed / "c.txt"), 11, "the file beyond the bind mount in the trash stays");
    check(fs::is_directory(trashed / "z/w"), 12, "the folders beyond the bind mount in the trash stay");
    ::umount2((root / "d").c_str(), MNT_DETACH);
    ::umount2((root / "t").c_str(), MNT_DETACH);
    ::umount2((in_trash / "m").c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(trashed, ec);
    fs::remove_all(root, ec);
    fs::remove_all(outside, ec);
  }
  return failed;
}

TEST(RemoteWipe, NeverCrossesAMountPoint) {
  if (!may_mount()) GTEST_SKIP() << "no mount namespace of its own here";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(wipe_beside_mount_points()), ::testing::ExitedWithCode(0), "");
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
