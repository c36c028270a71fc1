// The mirror listing and the server pickers against the local test server.
#include "folder_fixture.hpp"

#include "server/test_server.hpp"

namespace folders_test {
namespace {

namespace ts = ostrel::test_server;

struct ServerFixture : FolderFixture {
  ts::ServerOptions options() {
    ts::ServerOptions o;
    o.data_dir = (scratch.path() / "srv").string();
    o.users = {{"alice", "secret"}};
    return o;
  }
  // Built after the FolderFixture base, so options() can already use scratch for the server's data
  // directory.
  ts::TestServer server{options()};
  // Takes the token straight from the server, without the login command. The returned
  // configuration is not on disk: the caller has to save() it before a command can use it.
  ClientConfig signed_in(std::vector<SyncFolder> folders) {
    std::string device;
    auto token = server.sign_in("alice", "poste-test", &device);
    EXPECT_TRUE(token.ok());
    auto c = config_with(std::move(folders));
    c.server = server.base_url();
    c.token = token ? *token : "";
    c.device_id = device;
    c.instance_id = server.instance_id();
    return c;
  }
};

TEST(MirrorList, BothSidesThenOnlyTheLocalSideOfAMissingServerFolder) {
  ServerFixture fx;
  const fs::path root = fx.scratch.dir("Projets");
  auto p = folder(root, "p");
  p.remote = "Projets";
  // Clients is left out of p because c syncs the same server directory to a local directory of its
  // own; the listing of p has to show it as "other_folder".
  p.unsynced = {"Clients"};
  auto c = folder(fx.scratch.dir("ClientsIci"), "c");
  c.remote = "Projets/Clients";
  save(fx.signed_in({p, c}));
  ASSERT_TRUE(fx.server.put_file("alice", "Projets/serveur.txt", "s", 1'000).ok());
  ASSERT_TRUE(fx.server.make_dir("alice", "Projets/Clients").ok());
  fx.scratch.write("Projets/ici.txt", "l");
  fx.scratch.write("Projets/Nouveau/dedans.txt", "d");

  // The outer slashes are dropped, and the reply's path is relative to the folder's remote root,
  // so the root itself comes back as "".
  auto r = fx.call("mirror_list", {{"path", "/Projets/"}});
  ASSERT_TRUE(r.ok) << r.json;
  auto j = ojson::parse(r.json);
  EXPECT_EQ(j["path"], "");
  EXPECT_EQ(j["remote_root"], "Projets");
  EXPECT_EQ(j["local_root"], root.string());
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& i : j["items"]) got.emplace_back(i["name"], i["status"]);
  // The order counts in this comparison. Nouveau and ici.txt exist only locally, hence "upload";
  // serveur.txt only on the server, hence "download".
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"Clients", "other_folder"}, {"Nouveau", "upload"}, {"ici.txt", "upload"},
                     {"serveur.txt", "download"}}));
  EXPECT_EQ(j["items"][0]["rule_label"], (fx.scratch.path() / "ClientsIci").string());

  // Nouveau was never created on the server, yet the listing succeeds with the local entries,
  // their remote side null.
  r = fx.call("mirror_list", {{"path", "Projets/Nouveau"}});
  ASSERT_TRUE(r.ok) << r.json;
  j = ojson::parse(r.json);
  EXPECT_EQ(j["path"], "Nouveau");
  ASSERT_EQ(j["items"].size(), 1u);
  EXPECT_EQ(j["items"][0]["path"], "Nouveau/dedans.txt");
  EXPECT_TRUE(j["items"][0]["remote"].is_null());

  r = fx.call("mirror_list", {{"path", "Ailleurs"}});
  EXPECT_EQ(FolderFixture::text(r), "outside");
  // The prefix matches the folder, but the ".." leads out of it, so the answer is the same as for
  // Ailleurs.
  r = fx.call("mirror_list", {{"path", "Projets/../Ailleurs"}});
  EXPECT_EQ(FolderFixture::text(r), "outside");
}

TEST(ServerPickers, DirsAndStats) {
  ServerFixture fx;
  save(fx.signed_in({}));
  ASSERT_TRUE(fx.server.put_file("alice", "Docs/a.txt", "0123456789", 1'000).ok());
  ASSERT_TRUE(fx.server.put_file("alice", "Docs/vide.txt", "", 1'000).ok());
  ASSERT_TRUE(fx.server.make_dir("alice", "Docs/Rien").ok());
  ASSERT_TRUE(fx.server.put_file("alice", "racine.txt", "x", 1'000).ok());

  auto r = fx.call("server_stats", {{"path", "Docs"}});
  ASSERT_TRUE(r.ok) << r.json;
  // File count, then bytes: a.txt gives 10 and vide.txt 0. The directory Rien is not counted, nor
  // is racine.txt, outside Docs.
  EXPECT_EQ(r.json, "[2,10]");
  r = fx.call("server_dirs", {{"path", nullptr}});
  ASSERT_TRUE(r.ok) << r.json;
  auto j = ojson::parse(r.json);
  // A null path lists the server's root, where racine.txt is left out as a file.
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["name"], "Docs");
  // Number of fields in an entry: adding or removing one in the reply means changing this count.
  EXPECT_EQ(j[0].size(), 14u);
  r = fx.call("server_dirs", {{"path", "Docs/Rien"}});
  EXPECT_EQ(r.json, "[]");
}

}  // namespace
}  // namespace folders_test
