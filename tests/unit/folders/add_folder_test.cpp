// Adding, setting up and removing synced folders through the command bridge,
// with fake engines and an in-memory recycle bin.
#include "folder_fixture.hpp"

#include "config/folders.hpp"
#include "engine/engine.hpp"
#include "engine/state.hpp"
#include "src/folders/folder_guards.hpp"
#include "support/log.hpp"

namespace folders_test {
namespace {

ojson add_args(const fs::path& local, const std::string& remote, bool make_ostrel = false, bool create = false) {
  return {{"local", local.string()}, {"makeOstrel", make_ostrel}, {"remote", remote}, {"createRemote", create}};
}

TEST(AddFolder, BlankLocalIsRefusedAndTrimmedLocalIsUsed) {
  FolderFixture fx;
  save(config_with({}));
  auto r = fx.call("add_folder", add_args("   ", "Docs"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(FolderFixture::text(r), "choisissez un dossier sur cet ordinateur");

  const fs::path local = fx.scratch.path() / "Travail";
  r = fx.call("add_folder", add_args("  " + local.string() + " \t", "Docs"));
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_TRUE(ojson::parse(r.json).contains("connected"));
  auto c = fx.config();
  ASSERT_EQ(c.folders.size(), 1u);
  EXPECT_EQ(c.folders[0].local, local);
  EXPECT_EQ(c.folders[0].id, folder_id_for(local));
  EXPECT_EQ(c.folders[0].remote, "Docs");
  EXPECT_TRUE(fs::is_directory(local));
}

TEST(AddFolder, ProductFolderIsMadeOnceAndDecorated) {
  FolderFixture fx;
  save(config_with({}));
  const fs::path exact = fx.scratch.dir("a/Ostrel");
  auto r = fx.call("add_folder", add_args(exact, "A", true));
  ASSERT_TRUE(r.ok) << r.json;
  const fs::path lower = fx.scratch.dir("b/ostrel");
  r = fx.call("add_folder", add_args(lower, "B", true));
  ASSERT_TRUE(r.ok) << r.json;
  auto c = fx.config();
  ASSERT_EQ(c.folders.size(), 2u);
  EXPECT_EQ(c.folders[0].local, exact);
  EXPECT_EQ(c.folders[1].local, lower / "Ostrel");
  // The decoration runs on a blocking worker, not awaited.
  EXPECT_TRUE(eventually([&] { return fx.look->bookmarks().size() == 2; }));
  EXPECT_TRUE(eventually([&] { return fs::exists(exact / "desktop.ini"); }));
}

TEST(AddFolder, TrailingDotIsNotTheLastComponent) {
  FolderFixture fx;
  save(config_with({}));
  const fs::path a = fx.scratch.dir("a/Ostrel");
  const fs::path b = fx.scratch.dir("b/Ostrel");
  ASSERT_TRUE(fx.call("add_folder", add_args(a.string() + "/.", "A", true)).ok);
  ASSERT_TRUE(fx.call("add_folder", add_args(b.string() + "/./", "B", true)).ok);
  auto c = fx.config();
  ASSERT_EQ(c.folders.size(), 2u);
  EXPECT_EQ(c.folders[0].local, a);
  EXPECT_EQ(c.folders[1].local, b);
  EXPECT_FALSE(fs::exists(a / "Ostrel"));
  EXPECT_FALSE(fs::exists(b / "Ostrel"));
}

TEST(AddFolder, NulInTheLocalPathIsRefusedBeforeAnythingIsMade) {
  FolderFixture fx;
  save(config_with({}));
  const std::string local = (fx.scratch.path() / "Avant").string() + std::string("\0/Apres", 7);
  auto r = fx.call("add_folder", add_args(local, "Docs"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(FolderFixture::text(r), "dossier local invalide");
  EXPECT_FALSE(fs::exists(fx.scratch.path() / "Avant"));
  EXPECT_TRUE(fx.config().folders.empty());
}

// One add_folder held in its check of a containing folder while a second one
// adds `other` (a folder inside the first one's, or the same folder): the
// second waits for the first to end, and is refused with the overlap it
// would make.
TEST(AddFolder, TwoAddsAtOnceNeverSaveOverlappingFolders) {
  for (const std::string other : {"Ext/Int", "Ext"}) {
    SCOPED_TRACE(other);
    FolderFixture fx;
    auto containing = folder(fx.scratch.dir("W"));
    containing.remote = "Projets";
    save(config_with({containing}));
    StateHold hold(fx.dir.path(), fx.config(), containing);
    const fs::path ext = fx.scratch.path() / "Ext";
    auto first = fx.start_call("add_folder", add_args(ext, "Projets/Ext"));
    hold.wait_for_reader();
    auto second = fx.start_call("add_folder", add_args(fx.scratch.path() / other, "Autre"));
    settle_within(second, std::chrono::milliseconds(1500));
    hold.release();
    auto r = first.get();
    ASSERT_TRUE(r.ok) << r.json;
    r = second.get();
    EXPECT_FALSE(r.ok);
    auto c = fx.config();
    ASSERT_EQ(c.folders.size(), 2u);
    EXPECT_EQ(c.folders[1].local, ext);
    EXPECT_EQ(c.folders[0].unsynced, std::vector<std::string>{"Ext"});
    auto overlap = check_folder_overlap(c.folders, fx.scratch.path() / other, "Autre");
    ASSERT_FALSE(overlap.ok());
    EXPECT_EQ(FolderFixture::text(r), "Impossible : " + overlap.error().message() + ".");
    EXPECT_TRUE(eventually([&] { return fx.engines.running_total() == 2; }));
  }
}

// The containing folder's removal asked while add_folder checks it waits for
// the adding: the old copy is moved while that folder is still configured
// (its sub-path unsynced), then the folder goes.
TEST(AddFolder, RemovalOfTheContainingFolderWaitsForTheAdding) {
  FolderFixture fx;
  auto whole = folder(fx.scratch.dir("Tout"));
  fx.scratch.dir("Tout/Projets/Clients/vide");
  save(config_with({whole}));
  StateHold hold(fx.dir.path(), fx.config(), whole);
  const fs::path clients = fx.scratch.path() / "Clients";
  auto adding = fx.start_call("add_folder", add_args(clients, "Projets/Clients"));
  hold.wait_for_reader();
  auto removing = fx.start_call("remove_folder", {{"id", whole.id}});
  settle_within(removing, std::chrono::milliseconds(1500));
  hold.release();
  auto r = adding.get();
  ASSERT_TRUE(r.ok) << r.json;
  r = removing.get();
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(fx.bin->trashed(), std::vector<fs::path>{whole.local / "Projets/Clients"});
  auto c = fx.config();
  ASSERT_EQ(c.folders.size(), 1u);
  EXPECT_EQ(c.folders[0].local, clients);
}

// The old copy is moved while client.json lists its sub-path as unsynced and
// no engine runs, even when the new folder is removed and the sub-path synced
// again at once, while the move waits.
TEST(AddFolder, OldCopyIsMovedOnlyWhileItsPathIsUnsyncedAndTheEnginesStopped) {
  FolderFixture fx;
  auto bin = std::make_shared<HoldingBin>(fx.scratch.path() / "bin");
  fx.desktop->services.recycle_bin = bin;
  auto whole = folder(fx.scratch.dir("Tout"));
  fx.scratch.dir("Tout/Projets/vide");
  save(config_with({whole}));
  auto at_move = watch_moves(fx, *bin);
  bin->hold_next(std::chrono::milliseconds(1500));
  const fs::path projets = fx.scratch.path() / "Projets";
  auto adding = fx.start_call("add_folder", add_args(projets, "Projets"));
  bin->wait_asked();
  auto removing = fx.start_call("remove_folder", {{"id", folder_id_for(projets)}});
  settle_within(removing, std::chrono::milliseconds(1500));
  auto resyncing = fx.start_call("set_synced", {{"path", "Projets"}, {"synced", true}});
  settle_within(resyncing, std::chrono::milliseconds(1500));
  bin->release();
  for (auto* call : {&adding, &removing, &resyncing}) {
    auto r = call->get();
    EXPECT_TRUE(r.ok) << r.json;
  }
  EXPECT_EQ(bin->moved(), std::vector<fs::path>{whole.local / "Projets"});
  EXPECT_EQ(at_move->unsynced, std::vector<std::string>{"Projets"});
  EXPECT_EQ(at_move->running, 0);
  auto c = fx.config();
  ASSERT_EQ(c.folders.size(), 1u);
  EXPECT_TRUE(c.folders[0].unsynced.empty());
  EXPECT_TRUE(eventually([&] { return fx.engines.running_total() == 1; }));
}

TEST(AddFolder, InvalidRemoteFailsAfterTheLocalFolderWasMade) {
  FolderFixture fx;
  save(config_with({}));
  const fs::path local = fx.scratch.path() / "Nouveau";
  auto r = fx.call("add_folder", add_args(local, "Docs/../Autre"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(FolderFixture::text(r), "dossier du serveur invalide");
  EXPECT_TRUE(fs::is_directory(local));
  EXPECT_TRUE(fx.config().folders.empty());
}

TEST(AddFolder, ConfigurationFolderReachedThroughALinkIsRefusedOnceResolved) {
  FolderFixture fx;
  save(config_with({}));
  // The chosen path does not exist yet, so only its resolved form after
  // creation shows that it lands inside the configuration folder.
  fs::create_directory_symlink(fx.dir.path(), fx.scratch.path() / "lien");
  auto r = fx.call("add_folder", add_args(fx.scratch.path() / "lien" / "dedans", "Docs"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(FolderFixture::text(r), kSystemRefused);
  EXPECT_TRUE(fs::is_directory(fx.dir.path() / "dedans"));  // the created folder stays
  EXPECT_TRUE(fx.config().folders.empty());
  EXPECT_EQ(fx.engines.started, 0);

  // A folder holding the configuration folder is refused too (client.json
  // and its token would be synced).
  const fs::path moved = fx.scratch.dir("conf/ostrel");
  ::setenv("OSTREL_CLIENT_DIR", moved.c_str(), 1);
  save(config_with({}));
  r = fx.call("add_folder", add_args(fx.scratch.path() / "conf", "Docs"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(FolderFixture::text(r), kSystemRefused);
}

TEST(AddFolder, OverlapWithAConfiguredFolderIsRefused) {
  FolderFixture fx;
  const fs::path existing = fx.scratch.dir("Existant");
  auto f = folder(existing);
  f.remote = "Projets";
  save(config_with({f}));
  auto r = fx.call("add_folder", add_args(fx.scratch.path() / "Autre", "Projets"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(FolderFixture::text(r),
            "Impossible : sur le serveur, ce dossier chevauche « Projets », déjà synchronisé sur cet ordinateur.");
}

TEST(AddFolder, ContainingFolderWithPendingUploadsRefusesWithTheCount) {
  FolderFixture fx;
  const fs::path existing = fx.scratch.dir("Projets");
  fx.scratch.write("Projets/Clients/a.txt", "a");
  fx.scratch.write("Projets/Clients/sous/b.txt", "b");
  fx.scratch.write("Projets/ailleurs.txt", "c");
  auto f = folder(existing);
  f.remote = "Projets";
  save(config_with({f}));
  auto r = fx.call("add_folder", add_args(fx.scratch.path() / "Clients", "Projets/Clients"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(FolderFixture::text(r), "« Clients » contient dans " + existing.string() +
                                        " 2 fichier(s) pas encore envoyé(s) au serveur. Attendez la fin de la "
                                        "synchronisation, puis réessayez.");
  auto c = fx.config();
  EXPECT_EQ(c.folders.size(), 1u);
  EXPECT_TRUE(c.folders[0].unsynced.empty());
  EXPECT_TRUE(fx.bin->trashed().empty());
}

// Records, at each move to the bin, what client.json then held.
class WatchingBin : public shell::RecycleBin {
 public:
  Status move_to_trash(const fs::path& path) override {
    std::lock_guard lk(mu);
    auto c = try_load_config();
    moves.emplace_back(path, c ? c->folders.size() : 0);
    return Error("corbeille pleine");
  }
  std::mutex mu;
  std::vector<std::pair<fs::path, std::size_t>> moves;
};

TEST(AddFolder, SubFolderOfASyncedFolderIsUnsyncedThereOnceAndItsCopyTrashedAfterTheSave) {
  FolderFixture fx;
  auto bin = std::make_shared<WatchingBin>();
  fx.desktop->services.recycle_bin = bin;
  const fs::path whole = fx.scratch.dir("Tout");
  fx.scratch.dir("Tout/Projets/Clients");  // an old copy, nothing pending in it
  const fs::path projets = fx.scratch.dir("P");
  auto all = folder(whole);
  all.remote = "";
  all.unsynced = {"Projets/Clients"};
  auto p = folder(projets);
  p.remote = "Projets";
  save(config_with({all, p}));

  ostrel::log::Capture cap("warn");
  const fs::path local = fx.scratch.path() / "Clients";
  auto r = fx.call("add_folder", add_args(local, "/Projets//Clients/"));
  ASSERT_TRUE(r.ok) << r.json;
  auto c = fx.config();
  ASSERT_EQ(c.folders.size(), 3u);
  EXPECT_EQ(c.folders[0].unsynced, (std::vector<std::string>{"Projets/Clients"}));  // not twice
  EXPECT_EQ(c.folders[1].unsynced, (std::vector<std::string>{"Clients"}));          // the sub-path
  EXPECT_EQ(c.folders[2].local, local);
  EXPECT_EQ(c.folders[2].id, folder_id_for(local));
  EXPECT_EQ(c.folders[2].remote, "Projets/Clients");
  EXPECT_TRUE(c.folders[2].unsynced.empty());
  // Only the copy that exists, and only once client.json held the new folder.
  {
    std::lock_guard lk(bin->mu);
    ASSERT_EQ(bin->moves.size(), 1u);
    EXPECT_EQ(bin->moves[0].first, whole / "Projets/Clients");
    EXPECT_EQ(bin->moves[0].second, 3u);
  }
  // A failed move is a warning, and the command still succeeds.
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{"WARN ostrel_desktop_lib: " + (whole / "Projets/Clients").string() +
                                                   " : copie non mise à la corbeille (corbeille pleine)"}));
  EXPECT_TRUE(eventually([&] { return fx.engines.running_total() == 3; }));
}

TEST(AddFolder, FailedSaveLeavesTheEnginesStopped) {
  FolderFixture fx;
  const fs::path a = fx.scratch.dir("A");
  save(config_with({folder(a)}));
  fx.runtime.block_on(start_engines(fx.desktop));
  ASSERT_TRUE(eventually([&] { return fx.engines.running_total() == 1; }));
  // client.json can be read but not replaced.
  fs::create_directory(fx.dir.path() / "client.json.tmp");
  auto r = fx.call("add_folder", add_args(fx.scratch.path() / "B", "B"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(fx.engines.running_total(), 0);
  EXPECT_EQ(fx.config().folders.size(), 1u);
  EXPECT_TRUE(fs::is_directory(fx.scratch.path() / "B"));
}

// A state file left by an earlier pairing of the folder is marked as such on
// the disk before client.json names the folder (one that knows nothing is
// left as it is); one that cannot be marked fails the adding, with nothing
// saved and the engines still running.
TEST(AddFolder, StateOfAnEarlierPairingIsMarkedBeforeTheFolderIsSaved) {
  FolderFixture fx;
  save(config_with({}));
  const fs::path b = fx.scratch.dir("B"), c = fx.scratch.dir("C"), d = fx.scratch.dir("D");
  const auto state_of = [&](const fs::path& local) {
    return fx.dir.path() / state_file_name("inst", local.string(), local.filename().string());
  };
  State known;
  known.files["a.txt"] = {std::string(64, 'a'), 1, 2};
  ASSERT_TRUE(save_state(known, state_of(b)).ok());
  ASSERT_TRUE(save_state(State{}, state_of(c)).ok());
  ASSERT_TRUE(save_state(known, state_of(d)).ok());
  const std::string empty_text = read_file(state_of(c));
  const auto marked = [&](const fs::path& local) {
    return read_file(state_of(local)).find(R"("earlier_pairing":true)") != std::string::npos;
  };

  // Marked already when client.json cannot be saved.
  fs::create_directory(fx.dir.path() / "client.json.tmp");
  auto r = fx.call("add_folder", add_args(b, "B"));
  ASSERT_FALSE(r.ok);
  EXPECT_TRUE(marked(b));
  fs::remove(fx.dir.path() / "client.json.tmp");
  r = fx.call("add_folder", add_args(b, "B"));
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_TRUE(marked(b));
  r = fx.call("add_folder", add_args(c, "C"));
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(read_file(state_of(c)), empty_text);
  ASSERT_TRUE(eventually([&] { return fx.engines.running_total() == 2; }));

  // The state cannot be replaced.
  fs::create_directory(state_of(d).string() + ".tmp");
  r = fx.call("add_folder", add_args(d, "D"));
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(FolderFixture::text(r).rfind("l'état laissé par une synchronisation précédente de ce dossier n'a pas pu "
                                         "être mis à jour : ",
                                         0),
            0u)
      << FolderFixture::text(r);
  EXPECT_EQ(fx.config().folders.size(), 2u);
  EXPECT_EQ(fx.engines.running_total(), 2);
  EXPECT_FALSE(marked(d));
}

TEST(SetupFolder, WholeSpaceAlreadySyncedGivesTheWholeSpaceMessage) {
  FolderFixture fx;
  auto all = folder(fx.scratch.dir("Tout"));
  save(config_with({all}));
  const fs::path parent = fx.scratch.dir("Parent");
  auto r = fx.call("setup_folder", {{"parent", parent.string()}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(FolderFixture::text(r),
            "Impossible : sur le serveur, ce dossier chevauche tout votre espace, déjà synchronisé sur cet ordinateur.");
  EXPECT_TRUE(fs::is_directory(parent / "Ostrel"));
}

TEST(SetupFolder, ParentGetsAnOstrelFolderSyncedWithTheWholeSpace) {
  FolderFixture fx;
  save(config_with({}));
  const fs::path parent = fx.scratch.dir("Parent");
  auto r = fx.call("setup_folder", {{"parent", parent.string()}});
  ASSERT_TRUE(r.ok) << r.json;
  auto c = fx.config();
  ASSERT_EQ(c.folders.size(), 1u);
  EXPECT_EQ(c.folders[0].local, parent / "Ostrel");
  EXPECT_EQ(c.folders[0].remote, "");
  EXPECT_TRUE(eventually([&] { return fx.look->bookmarks() == std::vector<fs::path>{parent / "Ostrel"}; }));
}

// Two removals of one folder at once, the first held while the engines
// stop: the second finds nothing to remove.
TEST(RemoveFolder, TwoRemovalsAtOnceRemoveOnce) {
  FolderFixture fx;
  const fs::path a = fx.scratch.dir("A");
  save(config_with({folder(a, "aaa"), folder(fx.scratch.dir("B"), "bbb")}));
  fx.runtime.block_on(start_engines(fx.desktop));
  ASSERT_TRUE(eventually([&] { return fx.engines.running_total() == 2; }));
  fx.engines.ignore_cancel = true;  // the stop waits for the engines' time limit
  fx.desktop->engine_stop_timeout = std::chrono::milliseconds(1000);
  auto first = fx.start_call("remove_folder", {{"id", "aaa"}});
  ASSERT_TRUE(eventually([&] { return fx.desktop->host.engine_senders.lock()->empty(); }));
  auto second = fx.start_call("remove_folder", {{"id", "aaa"}});
  auto r = first.get();
  ASSERT_TRUE(r.ok) << r.json;
  r = second.get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(FolderFixture::text(r), "dossier synchronisé introuvable");
  auto c = fx.config();
  ASSERT_EQ(c.folders.size(), 1u);
  EXPECT_EQ(c.folders[0].id, "bbb");
}

TEST(RemoveFolder, UnknownIdChangesNothingAndKnownIdKeepsTheFiles) {
  FolderFixture fx;
  const fs::path a = fx.scratch.dir("A");
  fx.scratch.write("A/garde.txt", "x");
  const fs::path b = fx.scratch.dir("B");
  save(config_with({folder(a, "aaa"), folder(b, "bbb"), folder(fx.scratch.dir("C"), "aaa")}));
  fx.runtime.block_on(start_engines(fx.desktop));
  ASSERT_TRUE(eventually([&] { return fx.engines.running_total() == 3; }));
  const int started = fx.engines.started;

  auto r = fx.call("remove_folder", {{"id", "AAA"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(FolderFixture::text(r), "dossier synchronisé introuvable");
  EXPECT_EQ(fx.engines.started, started);
  EXPECT_EQ(fx.config().folders.size(), 3u);

  r = fx.call("remove_folder", {{"id", "aaa"}});
  ASSERT_TRUE(r.ok) << r.json;
  auto c = fx.config();
  ASSERT_EQ(c.folders.size(), 1u);
  EXPECT_EQ(c.folders[0].id, "bbb");
  EXPECT_TRUE(fs::exists(a / "garde.txt"));
  EXPECT_TRUE(eventually([&] { return fx.engines.running_total() == 1; }));
}

}  // namespace
}  // namespace folders_test
