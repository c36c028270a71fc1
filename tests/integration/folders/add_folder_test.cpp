// A folder added through the command bridge is created on the server,
// synced by the library's engine, and removed again without losing a file.
#include "server_sign_in.hpp"

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace folders_test {
namespace {

// The next server folder creation answers only after 2 s, long enough for
// another command to run from start to end meanwhile.
void slow_dir_creation(ts::TestServer& server) {
  ts::Fault slow;
  slow.method = "POST";
  slow.path = "/api/dirs/*";
  slow.delay_ms = 2'000;
  server.add_fault(slow);
}

bool dir_creation_arrived(const ts::TestServer& server) {
  for (const auto& q : server.requests()) {
    if (q.method == "POST" && q.path.rfind("/api/dirs/", 0) == 0) return true;
  }
  return false;
}

TEST(FolderCommandsEndToEnd, AddSyncRemove) {
  FolderFixture fx;
  const fs::path local = fx.scratch.path() / "Rapports";
  ts::TestServer server(server_options(fx.scratch.path() / "srv"));
  const std::string device = sign_in(fx, server);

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

// Two adds of one folder at once, the first held by a slow creation of its
// server folder: the second waits and is refused, one engine syncs the
// folder, each new file goes up once.
TEST(FolderCommandsEndToEnd, TwoAddsOfOneFolderAtOnceLeaveOneEngine) {
  FolderFixture fx;
  ts::TestServer server(server_options(fx.scratch.path() / "srv"));
  (void)sign_in(fx, server);
  const fs::path local = fx.scratch.path() / "Commun";
  slow_dir_creation(server);
  auto held = fx.start_call(
      "add_folder", {{"local", local.string()}, {"makeOstrel", false}, {"remote", "Lent"}, {"createRemote", true}});
  ASSERT_TRUE(eventually([&] { return dir_creation_arrived(server); }));
  auto second = fx.start_call(
      "add_folder", {{"local", local.string()}, {"makeOstrel", false}, {"remote", "Commun"}, {"createRemote", true}});
  auto r = held.get();
  ASSERT_TRUE(r.ok) << r.json;
  r = second.get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(FolderFixture::text(r), "Impossible : ce dossier chevauche « " + local.string() + " », déjà synchronisé.");
  ASSERT_EQ(fx.config().folders.size(), 1u);
  EXPECT_EQ(fx.desktop->host.engine_senders.lock()->size(), 1u);

  server.clear_requests();
  // Each file appears whole (written aside, then renamed in).
  const fs::path aside = fx.scratch.dir("aside");
  for (int i = 0; i < 30; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    std::ofstream(aside / name, std::ios::binary) << i;
    fs::rename(aside / name, local / name);
  }
  ASSERT_TRUE(eventually([&] {
    for (int i = 0; i < 30; ++i) {
      if (!server.file_content("alice", "Lent/f" + std::to_string(i) + ".txt")) return false;
    }
    return true;
  }));
  // A little time for a second engine's uploads, had one been started.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int uploads = 0;
  for (const auto& q : server.requests()) uploads += q.method == "PUT" && q.path.rfind("/api/files/", 0) == 0;
  EXPECT_EQ(uploads, 30);
}

// The folder holding the new one is removed while the add waits for its
// server folder: the removal waits for the add, nothing is deleted on the
// server, and the new folder gets the sub-folder's files.
TEST(FolderCommandsEndToEnd, RemovalOfTheContainingFolderDuringAnAddDeletesNothingOnTheServer) {
  FolderFixture fx;
  ts::TestServer server(server_options(fx.scratch.path() / "srv"));
  (void)sign_in(fx, server);
  ASSERT_TRUE(server.put_file("alice", "Projets/Clients/contrat.txt", "signé", 1'700'000'000'000).ok());
  const fs::path whole = fx.scratch.path() / "Tout";
  auto r = fx.call("add_folder",
                   {{"local", whole.string()}, {"makeOstrel", false}, {"remote", ""}, {"createRemote", false}});
  ASSERT_TRUE(r.ok) << r.json;
  const std::string id = ojson::parse(r.json)["folders"][0]["id"];
  ASSERT_TRUE(eventually([&] { return fs::exists(whole / "Projets/Clients/contrat.txt"); }));
  ASSERT_TRUE(eventually([&] {  // the download recorded in the folder's state
    auto st = fx.desktop->host.last_status.copy();
    return st && st->state == SyncState::up_to_date;
  }));

  slow_dir_creation(server);
  const fs::path clients = fx.scratch.path() / "Clients";
  auto held = fx.start_call("add_folder", {{"local", clients.string()},
                                           {"makeOstrel", false},
                                           {"remote", "Projets/Clients"},
                                           {"createRemote", true}});
  ASSERT_TRUE(eventually([&] { return dir_creation_arrived(server); }));
  auto removing = fx.start_call("remove_folder", {{"id", id}});
  r = held.get();
  ASSERT_TRUE(r.ok) << r.json;
  r = removing.get();
  ASSERT_TRUE(r.ok) << r.json;
  ASSERT_EQ(fx.config().folders.size(), 1u);
  EXPECT_EQ(fx.bin->trashed(), std::vector<fs::path>{whole / "Projets/Clients"});
  ASSERT_TRUE(eventually([&] { return fs::exists(clients / "contrat.txt"); }));
  EXPECT_EQ(read_file(clients / "contrat.txt"), "signé");
  EXPECT_EQ(server.file_content("alice", "Projets/Clients/contrat.txt"), "signé");
  EXPECT_EQ(deletions(server), " none");
}

// A sub-folder unchecked and at once checked again (a mis-click put right):
// its copy goes to the recycle bin and comes back from the server; nothing is
// deleted there, whether or not a pass ran between the two.
TEST(FolderCommandsEndToEnd, UncheckedAndAtOnceCheckedAgainDeletesNothingOnTheServer) {
  FolderFixture fx;
  ts::TestServer server(server_options(fx.scratch.path() / "srv"));
  (void)sign_in(fx, server);
  ASSERT_TRUE(server.put_file("alice", "Photos/2024/plage.jpg", "sable", 1'700'000'000'000).ok());
  ASSERT_TRUE(server.put_file("alice", "Photos/mer.jpg", "vagues", 1'700'000'000'000).ok());
  const fs::path whole = fx.scratch.path() / "Tout";
  auto r = fx.call("add_folder",
                   {{"local", whole.string()}, {"makeOstrel", false}, {"remote", ""}, {"createRemote", false}});
  ASSERT_TRUE(r.ok) << r.json;
  auto synced = [&] {
    auto st = fx.desktop->host.last_status.copy();
    return fs::exists(whole / "Photos/2024/plage.jpg") && fs::exists(whole / "Photos/mer.jpg") && st &&
           st->state == SyncState::up_to_date;
  };
  ASSERT_TRUE(eventually(synced));

  for (int i = 0; i < 3; ++i) {
    auto off = fx.start_call("set_synced", {{"path", "Photos"}, {"synced", false}});
    auto on = fx.start_call("set_synced", {{"path", "Photos"}, {"synced", true}});
    r = off.get();
    ASSERT_TRUE(r.ok) << r.json;
    r = on.get();
    ASSERT_TRUE(r.ok) << r.json;
    ASSERT_TRUE(eventually(synced));
  }
  EXPECT_EQ(read_file(whole / "Photos/2024/plage.jpg"), "sable");
  EXPECT_EQ(server.file_content("alice", "Photos/mer.jpg"), "vagues");
  EXPECT_EQ(deletions(server), " none");
}


// A folder taken out of the synced folders keeps its state file. What the
// user deletes there meanwhile is no instruction once the folder is added
// again: it comes back from the server and nothing is deleted there, while an
// edit made meanwhile goes up. The same when the engines stop (the program
// quits) before the first pass after the adding could end.
TEST(FolderCommandsEndToEnd, FolderAddedAgainDeletesNothingThatWentWhileNotSynced) {
  FolderFixture fx;
  ts::TestServer server(server_options(fx.scratch.path() / "srv"));
  (void)sign_in(fx, server);
  for (const char* f : {"Docs/a.txt", "Docs/b.txt", "Docs/sous/c.txt"}) {
    ASSERT_TRUE(server.put_file("alice", f, std::string("serveur ") + f, 1'700'000'000'000).ok());
  }
  const fs::path local = fx.scratch.path() / "Docs";
  const ojson add = {{"local", local.string()}, {"makeOstrel", false}, {"remote", "Docs"}, {"createRemote", false}};
  auto r = fx.call("add_folder", add);
  ASSERT_TRUE(r.ok) << r.json;
  const std::string id = ojson::parse(r.json)["folders"][0]["id"];
  const auto synced = [&] {
    auto st = fx.desktop->host.last_status.copy();
    return fs::exists(local / "sous/c.txt") && st && st->state == SyncState::up_to_date;
  };
  ASSERT_TRUE(eventually(synced));
  r = fx.call("remove_folder", {{"id", id}});
  ASSERT_TRUE(r.ok) << r.json;

  fs::remove(local / "a.txt");
  fs::remove_all(local / "sous");
  fx.scratch.write("Docs/b.txt", "b modifié ici");
  ts::Fault listing;
  listing.method = "GET";
  listing.path = "/api/tree";
  listing.status = 503;
  listing.times = -1;
  server.add_fault(listing);
  server.clear_requests();
  r = fx.call("add_folder", add);
  ASSERT_TRUE(r.ok) << r.json;
  ASSERT_TRUE(eventually([&] {
    for (const auto& q : server.requests()) {
      if (q.path == "/api/tree") return true;
    }
    return false;
  }));
  fx.runtime.block_on(stop_engines(fx.desktop));
  server.clear_faults();
  fx.runtime.block_on(start_engines(fx.desktop));

  ASSERT_TRUE(eventually([&] {
    return synced() && server.file_content("alice", "Docs/b.txt") == std::optional<std::string>("b modifié ici");
  })) << "deletions:" << deletions(server);
  EXPECT_EQ(read_file(local / "a.txt"), "serveur Docs/a.txt");
  EXPECT_EQ(read_file(local / "sous/c.txt"), "serveur Docs/sous/c.txt");
  EXPECT_EQ(server.file_content("alice", "Docs/a.txt"), "serveur Docs/a.txt");
  EXPECT_EQ(server.file_content("alice", "Docs/sous/c.txt"), "serveur Docs/sous/c.txt");
  EXPECT_EQ(deletions(server), " none");
}

}  // namespace
}  // namespace folders_test
