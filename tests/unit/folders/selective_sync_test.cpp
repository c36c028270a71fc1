// The lookup of the synced folder holding a server path, and set_synced.
#include "folder_fixture.hpp"

#include "src/folders/selective_sync.hpp"

namespace folders_test {
namespace {

SyncFolder on_server(std::string id, std::string remote, std::vector<std::string> unsynced = {}) {
  SyncFolder f;
  f.id = std::move(id);
  f.local = "/sync/" + f.id;
  f.remote = std::move(remote);
  f.unsynced = std::move(unsynced);
  return f;
}

TEST(FindFolderForRemote, Table) {
  const std::vector<SyncFolder> folders = {on_server("tout", ""), on_server("projets", "Projets"),
                                           on_server("clients", "/Projets/Clients/"), on_server("double1", "Double"),
                                           on_server("double2", "Double")};
  struct Row {
    const char* path;
    const char* id;  // null: no match
    const char* rest;
  } rows[] = {
      {"/Projets/Clients/A/", "clients", "A"},
      {"Projets/Clientsx", "projets", "Clientsx"},
      {"Projets", "projets", ""},
      {"//Projets//", "projets", ""},
      {"Double/x", "double2", "x"},
      {"Autre/y", "tout", "Autre/y"},
      {"", "tout", ""},
      {"Projets//Autre", nullptr, ""},
      {"Projets/../Autre", nullptr, ""},
      {"Projets/./Autre", nullptr, ""},
      {"Projets/a\\b", nullptr, ""},
      {"Projets/C:x", nullptr, ""},
  };
  for (const auto& row : rows) {
    auto r = find_folder_for_remote(folders, row.path);
    if (!row.id) {
      EXPECT_FALSE(r) << row.path;
      continue;
    }
    ASSERT_TRUE(r) << row.path;
    EXPECT_EQ(r->first.id, row.id) << row.path;
    EXPECT_EQ(r->second, row.rest) << row.path;
  }
  // A NUL anywhere refuses the path, as a path outside every folder.
  EXPECT_FALSE(find_folder_for_remote(folders, std::string_view("Projets/a\0b", 11)));
  EXPECT_FALSE(find_folder_for_remote({on_server("p", "Projets")}, "Autre"));
}

TEST(SetSynced, ResumingRemovesTheSubTreeButKeepsOtherFoldersRoots) {
  const auto f = on_server("p", "Projets", {"A", "A/B", "AB", "X/A", "A/Autre"});
  const std::vector<SyncFolder> folders = {f, on_server("autre", "Projets/A/Autre")};
  EXPECT_EQ(unsynced_after_resume(folders, f, "A"), (std::vector<std::string>{"AB", "X/A", "A/Autre"}));
  EXPECT_EQ(unsynced_after_resume({f}, f, "A"), (std::vector<std::string>{"AB", "X/A"}));
}

TEST(SetSynced, PendingFilesAreCountedAndTheFirstFiveNamed) {
  EXPECT_EQ(pending_refusal({"a", "b", "c", "d", "e", "f", "g"}),
            "7 fichier(s) pas encore envoyé(s) au serveur, dont « a », « b », « c », « d », « e ». Synchronisez "
            "d'abord, puis réessayez.");
  EXPECT_EQ(pending_refusal({"x/y"}),
            "1 fichier(s) pas encore envoyé(s) au serveur, dont « x/y ». Synchronisez d'abord, puis réessayez.");
}

TEST(SetSynced, CommandRepliesThroughTheBridge) {
  FolderFixture fx;
  const fs::path root = fx.scratch.dir("P");
  auto p = folder(root);
  p.remote = "Projets";
  save(config_with({p}));
  auto call = [&](const std::string& path, bool synced) {
    return fx.call("set_synced", {{"path", path}, {"synced", synced}});
  };

  auto r = call("Projets", false);
  EXPECT_EQ(FolderFixture::text(r),
            "pour ne plus synchroniser ce dossier, retirez-le dans les réglages (Dossiers synchronisés)");
  r = call("Ailleurs/x", false);
  EXPECT_EQ(FolderFixture::text(r), "ce dossier n'est pas dans un dossier synchronisé de cet ordinateur");
  r = call(std::string("Projets/A\0", 10), false);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(FolderFixture::text(r), "ce dossier n'est pas dans un dossier synchronisé de cet ordinateur");

  // Files waiting for upload: nothing changes.
  fx.scratch.write("P/A/nouveau.txt", "n");
  r = call("/Projets/A/", false);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(FolderFixture::text(r),
            "1 fichier(s) pas encore envoyé(s) au serveur, dont « A/nouveau.txt ». Synchronisez d'abord, puis "
            "réessayez.");
  EXPECT_TRUE(fx.config().folders[0].unsynced.empty());

  // No local copy: the ordinary reply; asked twice, listed once.
  r = call("Projets/Vide", false);
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(FolderFixture::text(r),
            "« Vide » est retiré de cet ordinateur (il reste sur le serveur, et dans la corbeille du système).");
  r = call("Projets/Vide", false);
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(fx.config().folders[0].unsynced, (std::vector<std::string>{"Vide"}));
  EXPECT_TRUE(fx.bin->trashed().empty());

  // A copy the recycle bin refuses: still a success, with the bin's error.
  fs::create_directories(root / "Vieux");
  fx.bin->fail_with("corbeille pleine");
  r = call("Projets/Vieux", false);
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(FolderFixture::text(r),
            "« Vieux » n'est plus synchronisé, mais le dossier local n'a pas pu être mis à la corbeille (corbeille "
            "pleine) : vous pouvez le supprimer vous-même.");
  EXPECT_EQ(fx.bin->trashed(), std::vector<fs::path>{root / "Vieux"});

  // A copy reached through a link below the root is never moved.
  fx.bin->fail_with(std::nullopt);
  fs::create_directories(fx.scratch.path() / "dehors" / "Lot");
  fs::create_directory_symlink(fx.scratch.path() / "dehors", root / "Lien");
  r = call("Projets/Lien/Lot", false);
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_NE(FolderFixture::text(r).find("n'a pas pu être mis à la corbeille"), std::string::npos);
  EXPECT_TRUE(fs::exists(fx.scratch.path() / "dehors" / "Lot"));

  r = call("Projets/Vide", true);
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(FolderFixture::text(r), "« Vide » sera de nouveau synchronisé sur cet ordinateur.");
  EXPECT_EQ(fx.config().folders[0].unsynced, (std::vector<std::string>{"Vieux", "Lien/Lot"}));
  EXPECT_TRUE(eventually([&] { return fx.engines.running_total() == 1; }));
}

// The folder's removal asked while set_synced looks for files waiting in the
// sub-folder waits for it: the copy goes while the folder is configured with
// the sub-folder unsynced, then the folder goes.
TEST(SetSynced, RemovalAskedMeanwhileWaitsForIt) {
  FolderFixture fx;
  auto whole = folder(fx.scratch.dir("Tout"));
  fx.scratch.dir("Tout/Photos/2024");
  save(config_with({whole}));
  StateHold hold(fx.dir.path(), fx.config(), whole);
  auto stopping = fx.start_call("set_synced", {{"path", "Photos"}, {"synced", false}});
  hold.wait_for_reader();
  auto removing = fx.start_call("remove_folder", {{"id", whole.id}});
  settle_within(removing, std::chrono::milliseconds(1500));
  hold.release();
  auto r = stopping.get();
  ASSERT_TRUE(r.ok) << r.json;
  r = removing.get();
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(fx.bin->trashed(), std::vector<fs::path>{whole.local / "Photos"});
  EXPECT_TRUE(fx.config().folders.empty());
}

// Unchecked and at once checked again (a mis-click put right): the copy is
// moved while the sub-folder is unsynced and no engine runs, never once it is
// synced again.
TEST(SetSynced, UncheckedAndCheckedAgainAtOnceMovesTheCopyOnlyWhileUnsynced) {
  FolderFixture fx;
  auto bin = std::make_shared<HoldingBin>(fx.scratch.path() / "bin");
  fx.desktop->services.recycle_bin = bin;
  auto whole = folder(fx.scratch.dir("Tout"));
  fx.scratch.dir("Tout/Photos/2024");
  save(config_with({whole}));
  fx.runtime.block_on(start_engines(fx.desktop));
  ASSERT_TRUE(eventually([&] { return fx.engines.running_total() == 1; }));
  auto at_move = watch_moves(fx, *bin);
  bin->hold_next(std::chrono::milliseconds(1500));
  auto off = fx.start_call("set_synced", {{"path", "Photos"}, {"synced", false}});
  bin->wait_asked();
  auto on = fx.start_call("set_synced", {{"path", "Photos"}, {"synced", true}});
  settle_within(on, std::chrono::milliseconds(1500));
  bin->release();
  auto r = off.get();
  ASSERT_TRUE(r.ok) << r.json;
  r = on.get();
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(bin->moved(), std::vector<fs::path>{whole.local / "Photos"});
  EXPECT_EQ(at_move->unsynced, std::vector<std::string>{"Photos"});
  EXPECT_EQ(at_move->running, 0);
  EXPECT_TRUE(fx.config().folders[0].unsynced.empty());
  EXPECT_TRUE(eventually([&] { return fx.engines.running_total() == 1; }));
}

// Clicks sent one right after the other are applied in the order they were
// made, whichever task reaches the lane first: the last one made wins.
TEST(SetSynced, UncheckThenCheckSentTogetherEndsSynced) {
  FolderFixture fx;
  auto whole = folder(fx.scratch.dir("Tout"));
  fx.scratch.dir("Tout/Photos/2024");
  save(config_with({whole}));
  for (int round = 0; round < 100; ++round) {
    auto off = fx.start_call("set_synced", {{"path", "Photos"}, {"synced", false}});
    auto on = fx.start_call("set_synced", {{"path", "Photos"}, {"synced", true}});
    auto r = off.get();
    ASSERT_TRUE(r.ok) << r.json;
    r = on.get();
    ASSERT_TRUE(r.ok) << r.json;
    ASSERT_TRUE(fx.config().folders[0].unsynced.empty()) << "round " << round;
  }
}

// The folder is paired with another server folder while set_synced checks the
// sub-folder: the sub-path is applied to the pairing it was checked on, and
// the new pairing starts with nothing unsynced.
TEST(SetSynced, AFolderPairedAgainMeanwhileGetsNoSubPathOfTheOldPairing) {
  FolderFixture fx;
  const fs::path root = fx.scratch.dir("P");
  fx.scratch.dir("P/X/vide");
  auto p = folder(root);
  p.remote = "Projets";
  save(config_with({p}));
  StateHold hold(fx.dir.path(), fx.config(), p);
  auto stopping = fx.start_call("set_synced", {{"path", "Projets/X"}, {"synced", false}});
  hold.wait_for_reader();
  auto removing = fx.start_call("remove_folder", {{"id", p.id}});
  settle_within(removing, std::chrono::milliseconds(1500));
  auto adding = fx.start_call(
      "add_folder", {{"local", root.string()}, {"makeOstrel", false}, {"remote", "Autre"}, {"createRemote", false}});
  settle_within(adding, std::chrono::milliseconds(1500));
  hold.release();
  for (auto* call : {&stopping, &removing, &adding}) {
    auto r = call->get();
    EXPECT_TRUE(r.ok) << r.json;
  }
  auto c = fx.config();
  ASSERT_EQ(c.folders.size(), 1u);
  EXPECT_EQ(c.folders[0].remote, "Autre");
  EXPECT_TRUE(c.folders[0].unsynced.empty());
  EXPECT_EQ(fx.bin->trashed(), std::vector<fs::path>{root / "X"});
}

}  // namespace
}  // namespace folders_test
