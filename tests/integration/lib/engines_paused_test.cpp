// A paused configuration against the local test server: the paused state is
// shown, no engine starts, and exactly one heartbeat reaches the server.
#include "host_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/test_server.hpp"

namespace host_test {
namespace {

namespace ts = ostrel::test_server;

// Adds a test server to the host's fixture. Its data folder takes its name from `dir`, which the
// base has already built, and sits beside the configuration folder. The constructor signs alice in
// and starts the host but saves no configuration, so a test must call save() before start_engines.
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
    // The server goes first, so that it no longer uses the folder being erased; the error_code
    // form keeps a failed removal from throwing out of the destructor.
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

  // Read without polling: the heartbeat has to be with the server by the time start_engines
  // returned.
  auto rec = fx.server->device(fx.device);
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->heartbeats.size(), 1u);
  auto hb = ojson::parse(rec->heartbeats[0]);
  // Compared as text, so the order of the fields and the explicit nulls count as much as the
  // values.
  EXPECT_EQ(hb.dump(),
            R"({"state":"paused","pending_count":0,"last_sync_ok_at":null,"last_error":null,"client_version":"0.1.0","locked":false})");
  // The configuration does name a folder, so the absence of engines and of folder statuses comes
  // from the pause, not from having nothing to sync.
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
  // Taken while the server runs; after the stop below, the configuration points at an address that
  // no longer answers.
  std::string base = fx.server->base_url();
  fx.server->stop();
  config.server = base;
  config.paused_since = 1;
  save(config);
  fx.runtime.block_on(start_engines(fx.desktop));
  EXPECT_EQ(fx.desktop->host.tray_state.copy(), TrayState::Paused);
  EXPECT_TRUE(fx.notifier->shown().empty());
}

// A server that takes connections (the kernel completes them) and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0 from the zero initialisation, so bind picks a free one; getsockname then
    // writes it back into addr for url().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // No accept follows: a client can connect and send its request, and it is the wait for the
    // reply that hangs.
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

ClientConfig paused_against(const HostFixture& fx, const std::string& server) {
  auto config = config_with({folder(fx.dir.path() / "sync", "aaa")});
  config.server = server;
  config.paused_since = 1700000000;
  return config;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST(PausedEngines, ASilentServerHoldsTheStartOnlyAFewSeconds) {
  HostFixture fx;
  ASSERT_TRUE(fx.start().ok());
  SilentServer silent;
  save(paused_against(fx, silent.url()));
  const auto t0 = std::chrono::steady_clock::now();
  fx.runtime.block_on(start_engines(fx.desktop));
  EXPECT_LT(seconds_since(t0), 8.0);  // the heartbeat is given 3 s
  EXPECT_EQ(fx.desktop->host.tray_state.copy(), TrayState::Paused);
}

TEST(PausedEngines, AStopNeverWaitsForTheStartsHeartbeat) {
  HostFixture fx;
  ASSERT_TRUE(fx.start().ok());
  SilentServer silent;
  save(paused_against(fx, silent.url()));
  // Spawned rather than blocked on, so that the stop below meets a start still waiting for its
  // heartbeat.
  auto start = fx.runtime.spawn(start_engines(fx.desktop));
  // The paused state is shown before the heartbeat is over, which makes it the sign that the start
  // is under way; the time is taken only from then on.
  ASSERT_TRUE(eventually([&] { return fx.desktop->host.tray_state.copy() == TrayState::Paused; }));
  const auto t0 = std::chrono::steady_clock::now();
  fx.runtime.block_on(stop_engines(fx.desktop));
  start.blocking_wait();
  // Two seconds is less than the 3 s a heartbeat is given, so a stop that sat out the whole wait
  // would fail here.
  EXPECT_LT(seconds_since(t0), 2.0);  // the start gave up its heartbeat at once
}

}  // namespace
}  // namespace host_test
