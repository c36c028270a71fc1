// A paused configuration against the local test server: the paused state is
// shown, no engine starts, and exactly one heartbeat reaches the server.
#include "host_fixture.hpp"

#include "server/test_server.hpp"

namespace host_test {
namespace {

namespace ts = ostrel::test_server;

struct ServerFixture : HostFixture {
  fs::path data = dir.path().parent_path() / (dir.path().filename().string() + "-server");
  std::unique_ptr<ts::TestServer> server;
  std::string token, device;
  ServerFixture() {
    ts::ServerOptions o;
    o.data_dir = data.string();
    o.users = {{"alice", "secret"}};
    server = std::make_unique<ts::TestServer>(o);
    auto t = server->sign_in("alice", "poste-test", &device);
    EXPECT_TRUE(t.ok());
    if (t) token = *t;
    EXPECT_TRUE(start().ok());
  }
  ~ServerFixture() {
    server.reset();
    std::error_code ec;
    fs::remove_all(data, ec);
  }
};

TEST(PausedEngines, OneHeartbeatAndNoEngine) {
  ServerFixture fx;
  auto config = config_with({folder(fx.dir.path() / "sync", "aaa")});
  config.server = fx.server->base_url();
  config.token = fx.token;
  config.device_id = fx.device;
  config.paused_since = 1700000000;
  save(config);

  fx.runtime.block_on(start_engines(fx.desktop));

  auto rec = fx.server->device(fx.device);
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->heartbeats.size(), 1u);
  auto hb = ojson::parse(rec->heartbeats[0]);
  EXPECT_EQ(hb.dump(),
            R"({"state":"paused","pending_count":0,"last_sync_ok_at":null,"last_error":null,"client_version":"0.1.0","locked":false})");
  EXPECT_EQ(fx.engines.opened.size(), 0u);
  EXPECT_TRUE(fx.desktop->host.engines.empty());
  EXPECT_TRUE(fx.desktop->host.folder_status.lock()->by_folder.empty());
  EXPECT_EQ(fx.desktop->host.tray_state.copy(), TrayState::Paused);
  ASSERT_TRUE(fx.desktop->host.last_status.copy());
  EXPECT_EQ(fx.desktop->host.last_status.copy()->state, SyncState::paused);
}

TEST(PausedEngines, UnreachableServerChangesNothingVisible) {
  ServerFixture fx;
  auto config = config_with({folder(fx.dir.path() / "sync", "aaa")});
  std::string base = fx.server->base_url();
  fx.server->stop();
  config.server = base;
  config.paused_since = 1;
  save(config);
  fx.runtime.block_on(start_engines(fx.desktop));
  EXPECT_EQ(fx.desktop->host.tray_state.copy(), TrayState::Paused);
  EXPECT_TRUE(fx.notifier->shown().empty());
}

}  // namespace
}  // namespace host_test
