// Starting and stopping the engines: what runs, what the host shows when
// nothing can run, the badge files, and the messages to one engine.
#include "host_fixture.hpp"

namespace host_test {
namespace {

// Ten seconds is a floor and not a default: 0 and 9 both become 10, while 10 and 300 stay as they
// are.
TEST(FullPassInterval, RaisedToTenSeconds) {
  struct Case {
    std::uint64_t configured, expected;
  };
  for (Case c : {Case{0, 10}, Case{9, 10}, Case{10, 10}, Case{300, 300}}) {
    ClientConfig config;
    config.full_interval_secs = c.configured;
    EXPECT_EQ(full_pass_interval(config).count(), static_cast<std::int64_t>(c.expected)) << c.configured;
  }
}

TEST(PruneBadgeFiles, KeepsOnlyTheConfiguredFoldersFiles) {
  // prune_badge_files is given no directory, so the test depends on dir being the configuration
  // directory that it looks in.
  ConfigDir dir;
  const std::vector<std::string> files = {"badges.json", "badges-aaa.json", "badges-bbb.json", "badges-old.json",
                                          "Badges.json", "badges.txt", "other.json"};
  struct Case {
    std::vector<std::string> ids;
    std::vector<std::string> remaining;
  };
  // One folder, or none, leaves the plain badges.json and removes every file with an id. With two
  // folders it is the other way round: each keeps the file with its own id, and badges.json goes.
  // Names are compared with their case, so Badges.json stays; the file system must tell the two
  // spellings apart for this list to hold.
  const std::vector<Case> cases = {
      {{"aaa"}, {"Badges.json", "badges.json", "badges.txt", "other.json"}},
      {{"aaa", "bbb"}, {"Badges.json", "badges-aaa.json", "badges-bbb.json", "badges.txt", "other.json"}},
      {{}, {"Badges.json", "badges.json", "badges.txt", "other.json"}},
  };
  for (const auto& c : cases) {
    // Each case starts again from the full set of files, as the one before has removed some.
    for (auto& f : fs::directory_iterator(dir.path())) fs::remove_all(f.path());
    for (const auto& f : files) dir.touch(f);
    fs::create_directories(dir.path() / "badges-dir.json");  // a folder of that name is never removed
    std::vector<SyncFolder> folders;
    for (const auto& id : c.ids) folders.push_back(folder("/tmp/x-" + id, id));
    prune_badge_files(folders);
    std::vector<std::string> left;
    for (auto& f : fs::directory_iterator(dir.path())) {
      if (!f.is_directory()) left.push_back(f.path().filename().string());
    }
    // Directory iteration has no fixed order. In byte order the capital B comes first, and the
    // hyphen of badges-aaa.json comes before the dot of badges.json.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.remaining) << c.ids.size() << " folder(s)";
    EXPECT_TRUE(fs::is_directory(dir.path() / "badges-dir.json"));
  }
}

// The configuration is saved before start_engines runs, since that is where the folders come from.
// The engines run on as tasks of their own, so the test waits for the count instead of reading it
// once.
TEST(StartEngines, OneEnginePerFolderAndSharedMapWithTwo) {
  HostFixture fx;
  ASSERT_TRUE(fx.start().ok());
  save(config_with({folder("/tmp/ostrel-a", "aaa"), folder("/tmp/ostrel-b", "bbb")}));
  fx.runtime.block_on(start_engines(fx.desktop));
  ASSERT_TRUE(eventually([&] { return fx.engines.running_total() == 2; }));
  {
    // The lock ends with this block. Holding mu during stop_engines could deadlock as soon as an
    // engine needs it to record its end.
    std::lock_guard lk(fx.engines.mu);
    EXPECT_EQ(fx.engines.shared_map, (std::vector<bool>{true, true}));
  }
  EXPECT_EQ(fx.desktop->host.engine_senders.lock()->size(), 2u);
  fx.runtime.block_on(stop_engines(fx.desktop));
  EXPECT_EQ(fx.engines.running_total(), 0);
  EXPECT_TRUE(fx.desktop->host.engine_senders.lock()->empty());
  EXPECT_TRUE(fx.desktop->host.engines.empty());
}

TEST(StartEngines, OneFolderGetsNoSharedMap) {
  HostFixture fx;
  ASSERT_TRUE(fx.start().ok());
  save(config_with({folder("/tmp/ostrel-a", "aaa")}));
  fx.runtime.block_on(start_engines(fx.desktop));
  // lk is declared after fx, so it is released before the fixture is torn down.
  std::lock_guard lk(fx.engines.mu);
  EXPECT_EQ(fx.engines.shared_map, (std::vector<bool>{false}));
}

TEST(StartEngines, UnopenableFolderIsBlockedWithItsPathAndError) {
  HostFixture fx;
  ASSERT_TRUE(fx.start().ok());
  // Makes the opening of bbb fail, while aaa opens normally.
  fx.engines.open_errors["bbb"] = "dossier introuvable : /tmp/ostrel-b";
  save(config_with({folder("/tmp/ostrel-a", "aaa"), folder("/tmp/ostrel-b", "bbb")}));
  fx.runtime.block_on(start_engines(fx.desktop));
  ASSERT_TRUE(eventually([&] { return fx.engines.running_total() == 1; }));
  {
    std::lock_guard lk(fx.engines.mu);
    EXPECT_EQ(fx.engines.shared_map, (std::vector<bool>{true}));  // the other engine still shares the map
  }
  // A folder that could not be opened gets no sender, so messages for it have nowhere to go.
  EXPECT_EQ(fx.desktop->host.engine_senders.lock()->size(), 1u);
  auto rows = folder_rows(fx.desktop, try_load_config());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].state, SyncState::blocked);
  // The row shows the local path, a separator and then the whole error with its cause, not just
  // the outer message.
  EXPECT_EQ(rows[1].last_error, "/tmp/ostrel-b : dossier introuvable : /tmp/ostrel-b: cause");
  fx.runtime.block_on(stop_engines(fx.desktop));
}

TEST(StartEngines, RealOpenFailureShowsPathThenError) {
  HostFixture fx;
  ASSERT_TRUE(fx.start().ok());
  // Replaces the fixture's engine operations with the library's own, so that a real attempt to
  // open the folder fails. This has to happen before start_engines.
  fx.desktop->engines = EngineOps::library(fx.runtime.blocking());
  // A local folder below a plain file can be neither found nor created.
  fx.dir.write("plain", "x");
  fs::path bad = fx.dir.path() / "plain" / "inside";
  save(config_with({folder(bad, "aaa")}));
  fx.runtime.block_on(start_engines(fx.desktop));
  auto rows = folder_rows(fx.desktop, try_load_config());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, SyncState::blocked);
  ASSERT_TRUE(rows[0].last_error);
  EXPECT_EQ(rows[0].last_error->rfind(bad.string() + " : ", 0), 0u) << *rows[0].last_error;
  // The wording of the error is left open. The test asks only that something follows the path and
  // the three characters of the separator.
  EXPECT_GT(rows[0].last_error->size(), bad.string().size() + 3);
}

TEST(StartEngines, NothingStartsWithoutConfigFoldersOrDeviceId) {
  HostFixture fx;
  ASSERT_TRUE(fx.start().ok());
  auto no_device = config_with({folder("/tmp/ostrel-a", "aaa")});
  no_device.device_id.reset();
  // Step 0 runs before the test has saved a configuration, step 1 with one that has no folders,
  // and step 2 with a folder but no device id. All steps share one host, so the counter must still
  // be 0 at the end.
  for (int step = 0; step < 3; ++step) {
    if (step == 1) save(config_with({}));
    if (step == 2) save(no_device);
    fx.runtime.block_on(start_engines(fx.desktop));
    EXPECT_EQ(fx.engines.started, 0) << step;
    EXPECT_FALSE(fx.desktop->host.last_status.copy().has_value()) << step;
    EXPECT_EQ(fx.desktop->host.tray_state.copy(), TrayState::Neutral);
  }
}

TEST(SendToEngine, FallsBackToTheOnlyEngineOnlyWithoutAFolderId) {
  HostFixture fx;
  ASSERT_TRUE(fx.start().ok());
  EXPECT_FALSE(send_to_engine(fx.desktop, "", EngineMsg::SyncNow{}));  // no engine
  save(config_with({folder("/tmp/ostrel-a", "aaa")}));
  fx.runtime.block_on(start_engines(fx.desktop));
  EXPECT_TRUE(send_to_engine(fx.desktop, "aaa", EngineMsg::MassDelete{true}));
  EXPECT_TRUE(send_to_engine(fx.desktop, "", EngineMsg::SyncNow{}));
  // A message for another folder never reaches this folder's engine.
  EXPECT_FALSE(send_to_engine(fx.desktop, "zzz", EngineMsg::MassDelete{true}));
  // The restart below closes this engine's channel: let it take both messages first.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(fx.engines.mu);
    return fx.engines.messages.size() == 2;
  }));
  // With a second folder there is no longer a single engine to fall back to, so the empty id that
  // worked above is now refused.
  save(config_with({folder("/tmp/ostrel-a", "aaa"), folder("/tmp/ostrel-b", "bbb")}));
  fx.runtime.block_on(start_engines(fx.desktop));
  EXPECT_FALSE(send_to_engine(fx.desktop, "", EngineMsg::SyncNow{}));
  EXPECT_TRUE(send_to_engine(fx.desktop, "bbb", EngineMsg::SyncNow{}));
  // Three and not five: the refused messages, for zzz and for the empty id, are never recorded.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(fx.engines.mu);
    return fx.engines.messages.size() == 3;
  }));
  std::lock_guard lk(fx.engines.mu);
  // The number beside the folder id tells the kind of message, here 5 for MassDelete and 0 for
  // SyncNow. The entries for aaa keep the order in which they were sent.
  EXPECT_EQ(fx.engines.messages[0], (std::pair<std::string, std::size_t>{"aaa", 5}));
  EXPECT_EQ(fx.engines.messages[1], (std::pair<std::string, std::size_t>{"aaa", 0}));
  EXPECT_EQ(fx.engines.messages[2], (std::pair<std::string, std::size_t>{"bbb", 0}));
}

TEST(StartEngines, OverlappingRestartsNeverRunTwoEnginesOnOneFolder) {
  HostFixture fx;
  ASSERT_TRUE(fx.start().ok());
  save(config_with({folder("/tmp/ostrel-a", "aaa"), folder("/tmp/ostrel-b", "bbb")}));
  std::vector<JoinHandle<void>> runs;
  for (int i = 0; i < 6; ++i) runs.push_back(fx.runtime.spawn(start_engines(fx.desktop)));
  // The stop competes with the starts and may well come last, which would leave no engine running;
  // hence the extra start further down.
  runs.push_back(fx.runtime.spawn(stop_engines(fx.desktop)));
  runs.push_back(fx.runtime.spawn(start_engines(fx.desktop)));
  for (auto& r : runs) r.blocking_wait();
  // The runs took the lock in whatever order they reached it; one more start
  // leaves exactly one engine per folder.
  fx.runtime.block_on(start_engines(fx.desktop));
  ASSERT_TRUE(eventually([&] { return fx.engines.running_total() == 2; }));
  {
    std::lock_guard lk(fx.engines.mu);
    EXPECT_EQ(fx.engines.max_running_per_folder, 1);
    // Six starts in the loop, one after the stop and the final one make eight, each with two
    // folders: 8 * 2 = 16. No start was skipped or merged with another, and still no folder had
    // two engines at a time.
    EXPECT_EQ(fx.engines.started, 16);
  }
  fx.runtime.block_on(stop_engines(fx.desktop));
  EXPECT_EQ(fx.engines.running_total(), 0);
}

TEST(StartEngines, StatusOfAStoppedEngineArrivingAfterTheNextStartIsDropped) {
  HostFixture fx;
  ASSERT_TRUE(fx.start().ok());
  save(config_with({folder("/tmp/ostrel-a", "aaa")}));
  fx.runtime.block_on(start_engines(fx.desktop));
  // Remembers the number of the first run, which the next start makes out of date.
  std::uint64_t first_run = fx.desktop->host.folder_status.lock()->run;
  fx.runtime.block_on(start_engines(fx.desktop));
  // The new engine has to report first. Otherwise the later check could not tell a dropped status
  // from one that was overwritten afterwards.
  ASSERT_TRUE(eventually([&] {
    auto rows = folder_rows(fx.desktop, try_load_config());
    return rows.size() == 1 && rows[0].state == SyncState::up_to_date;
  }));
  FolderStatus late;
  late.folder = "aaa";
  late.state = SyncState::stopped;
  // Plays the part of the old engine: the status is well formed and names the right folder, and
  // only its run number gives it away.
  update_folder_status_of_run(fx.desktop, late, first_run);
  auto rows = folder_rows(fx.desktop, try_load_config());
  EXPECT_EQ(rows[0].state, SyncState::up_to_date);
  fx.runtime.block_on(stop_engines(fx.desktop));
  // After a plain stop the engine's last status still reaches the host.
  ASSERT_TRUE(eventually([&] {
    auto r = folder_rows(fx.desktop, try_load_config());
    return r[0].state == SyncState::stopped;
  }));
}

TEST(StopEngines, AbortsAnEngineThatIgnoresItsCancellation) {
  HostFixture fx;
  ASSERT_TRUE(fx.start().ok());
  // Keeps the test short, as stop_engines waits this long for the engine before aborting it.
  fx.desktop->engine_stop_timeout = std::chrono::milliseconds(50);
  fx.engines.ignore_cancel = true;
  save(config_with({folder("/tmp/ostrel-a", "aaa")}));
  fx.runtime.block_on(start_engines(fx.desktop));
  // The engine must really be running, so that the stop meets one that ignores the cancellation
  // and not one that has yet to begin.
  ASSERT_TRUE(eventually([&] { return fx.engines.running_total() == 1; }));
  fx.runtime.block_on(stop_engines(fx.desktop));
  EXPECT_TRUE(fx.desktop->host.engines.empty());
  // The aborted engine never reached its own end.
  std::lock_guard lk(fx.engines.mu);
  // An engine that ends by itself would be counted in stopped, so 0 shows that it was cut off.
  EXPECT_EQ(fx.engines.stopped, 0);
}

TEST(StopEngines, ReturnsAtOnceWhenNothingRuns) {
  HostFixture fx;
  ASSERT_TRUE(fx.start().ok());
  // Returning is part of the check: a stop that waited for an engine that does not exist would
  // hang here.
  fx.runtime.block_on(stop_engines(fx.desktop));
  EXPECT_TRUE(fx.desktop->host.engines.empty());
}

}  // namespace
}  // namespace host_test

namespace host_test {
namespace {

TEST(HostState, LookedUpBeforeRegistration) {
  // Builds the application directly, without the fixture, so no host state has been registered in
  // it.
  auto built = shell::MemoryApp::build(test_context(), shell::AppOptions{});
  ASSERT_TRUE(built.ok());
  // A try block instead of EXPECT_THROW, because the message is compared too. FAIL is reached only
  // when nothing was thrown.
  try {
    (void)host_state(*built.value());
    FAIL() << "no error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "state() called before manage() for ostrel_desktop_lib::Host");
  }
}

TEST(HostState, AFailedHolderPoisonsTheLock) {
  Guarded<int> g{1};
  try {
    // The guard needs a name to be still held at the throw; a temporary would be released at the
    // end of its own statement. It is then destroyed while the exception unwinds, and that poisons
    // the lock.
    auto lk = g.lock();
    *lk = 2;
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  // The next caller gets an exception instead of the value 2 that the failed holder left behind.
  EXPECT_THROW((void)g.lock(), PoisonedLock);
}

}  // namespace
}  // namespace host_test
