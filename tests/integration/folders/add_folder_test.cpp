// A folder added through the command bridge is created on the server,
// synced by the library's engine, and removed again without losing a file.
#include "folder_fixture.hpp"

#include <fstream>
#include <sstream>

#include "server/test_server.hpp"

namespace folders_test {
namespace {

namespace ts = ostrel::test_server;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(FolderCommandsEndToEnd, AddSyncRemove) {
  FolderFixture fx;
  fx.desktop->engines = EngineOps::library(fx.runtime.blocking());
  const fs::path data = fx.scratch.path() / "srv";
  const fs::path local = fx.scratch.path() / "Rapports";
  ts::ServerOptions o;
  o.data_dir = data.string();
  o.users = {{"alice", "secret"}};
  ts::TestServer server(o);
  std::string device;
  auto token = server.sign_in("alice", "poste-test", &device);
  ASSERT_TRUE(token.ok());
  auto config = config_with({});
  config.server = server.base_url();
  config.token = *token;
  config.device_id = device;
  config.instance_id = server.instance_id();
  save(config);

  auto r = fx.call("add_folder", {{"local", local.string()}, {"makeOstrel", false}, {"remote", "Équipe/Rapports"},
                                  {"createRemote", true}});
  ASSERT_TRUE(r.ok) << r.json;
  auto view = ojson::parse(r.json);
  ASSERT_EQ(view["folders"].size(), 1u);
  const std::string id = view["folders"][0]["id"];
  EXPECT_EQ(id, folder_id_for(local));
  auto dir = server.entry("alice", "Équipe/Rapports");
  ASSERT_TRUE(dir);

  // Both ways: a server file comes down, a local file goes up.
  ASSERT_TRUE(server.put_file("alice", "Équipe/Rapports/mars.txt", "ventes", 1'700'000'000'000).ok());
  {
    std::ofstream(local / "avril.txt", std::ios::binary) << "prévisions";
  }
  ASSERT_TRUE(eventually([&] {
    return fs::exists(local / "mars.txt") && server.file_content("alice", "Équipe/Rapports/avril.txt");
  }));
  EXPECT_EQ(read_file(local / "mars.txt"), "ventes");
  EXPECT_EQ(server.file_content("alice", "Équipe/Rapports/avril.txt"), "prévisions");

  r = fx.call("remove_folder", {{"id", id}});
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_TRUE(ojson::parse(r.json)["folders"].empty());
  EXPECT_TRUE(fx.desktop->host.engine_senders.lock()->empty());
  auto rec = server.device(device);
  ASSERT_TRUE(rec);
  EXPECT_EQ(ojson::parse(rec->heartbeats.back())["state"], "stopped");
  EXPECT_EQ(read_file(local / "mars.txt"), "ventes");
  EXPECT_EQ(read_file(local / "avril.txt"), "prévisions");
  EXPECT_TRUE(server.entry("alice", "Équipe/Rapports/mars.txt"));
}

}  // namespace
}  // namespace folders_test
