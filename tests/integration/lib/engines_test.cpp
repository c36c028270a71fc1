// The host running the client library's engine against the local test server:
// a configured folder is synced and reported, and quitting stops its engine
// cleanly with a last heartbeat.
#include "host_fixture.hpp"

#include <fstream>
#include <sstream>

#include "server/test_server.hpp"

namespace host_test {
namespace {

namespace ts = ostrel::test_server;

TEST(LibraryEngines, FolderIsSyncedReportedAndStopped) {
  HostFixture fx;
  // Replaces the fixture's own engine operations before anything starts, so the folder is synced
  // by the library's engine.
  fx.desktop->engines = EngineOps::library(fx.runtime.blocking());
  fs::path data = fx.dir.path().parent_path() / (fx.dir.path().filename().string() + "-srv");
  fs::path local = fx.dir.path().parent_path() / (fx.dir.path().filename().string() + "-sync");
  {
    // The server lives in this inner block so that it is gone before its data folder is removed at
    // the end.
    ts::ServerOptions o;
    o.data_dir = data.string();
    o.users = {{"alice", "secret"}};
    ts::TestServer server(o);
    std::string device;
    auto token = server.sign_in("alice", "poste-test", &device);
    ASSERT_TRUE(token.ok());
    // Put on the server before the engine starts, so the first sync has a file to bring down.
    ASSERT_TRUE(server.put_file("alice", "Bienvenue.txt", "bonjour", 1'700'000'000'000).ok());
    ASSERT_TRUE(fx.start().ok());

    auto config = config_with({folder(local)});
    config.server = server.base_url();
    config.token = *token;
    config.device_id = device;
    config.instance_id = server.instance_id();
    save(config);

    fx.runtime.block_on(start_engines(fx.desktop));
    // Both are awaited, the reported state and the file on disk, since the state alone would not
    // show that the file arrived.
    ASSERT_TRUE(eventually([&] {
      auto st = fx.desktop->host.last_status.copy();
      return st && st->state == SyncState::up_to_date && fs::exists(local / "Bienvenue.txt");
    }));
    std::ifstream in(local / "Bienvenue.txt");
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "bonjour");
    EXPECT_EQ(fx.desktop->host.tray_state.copy(), TrayState::UpToDate);
    auto rows = folder_rows(fx.desktop, try_load_config());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].state, SyncState::up_to_date);

    fx.runtime.block_on(stop_engines(fx.desktop));
    // No polling here: stop_engines must not return before the last heartbeat was received. The
    // host's own last_status may follow a little later, hence the eventually further down.
    auto rec = server.device(device);
    ASSERT_TRUE(rec);
    ASSERT_FALSE(rec->heartbeats.empty());
    EXPECT_EQ(ojson::parse(rec->heartbeats.back())["state"], "stopped");
    EXPECT_TRUE(eventually([&] {
      auto st = fx.desktop->host.last_status.copy();
      return st && st->state == SyncState::stopped;
    }));
  }
  std::error_code ec;
  fs::remove_all(data, ec);
  fs::remove_all(local, ec);
}

}  // namespace
}  // namespace host_test
