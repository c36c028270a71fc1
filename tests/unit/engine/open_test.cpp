/*
 * Opens sync folders in a temporary tree and checks the Engine that comes back: which paths it
 * normalises, which state file it picks and when it refuses. The central rule is that a missing
 * local root gets created, except for a configured folder whose state file already exists, where
 * it is an error that creates nothing. The fixture points OSTREL_CLIENT_DIR at its own config
 * folder, and sync_once() writes the state file there, so tests of a missing root call it before
 * they remove the folder. The last tests carry the opened rules and state on into scan_local and
 * local_changes.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "api/api_client.hpp"
#include "config/client_config.hpp"
#include "engine/engine.hpp"
#include "engine/scan.hpp"
#include "test_tree.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// The name is tied to all three parts, so a change in how they are joined or hashed would leave
// existing state files unfound, and a synced folder that went missing would then look like one
// never synced.
TEST(StateFileName, IsTheHashOfInstanceRootAndServerPath) {
  // Reference value from b3sum of "inst-1\n/home/marie/Ostrel\nDocuments".
  EXPECT_EQ(state_file_name("inst-1", "/home/marie/Ostrel", "Documents"), "state-ef692ff78f683f68.json");
}

class OpenTest : public ::testing::Test {
 protected:
  // Several values are untidy, and the first test pins what opening makes of them: " node_modules/
  // " becomes "node_modules", the blank exclude and the empty unsynced entry are dropped, and
  // "/Documents\\Travail/" becomes "Documents/Travail".
  void SetUp() override {
    ::setenv("OSTREL_CLIENT_DIR", config_dir_.c_str(), 1);
    config_.server = "https://cloud.example.fr";
    config_.login = "marie";
    config_.token = "jeton";
    config_.instance_id = "inst-1";
    config_.device_id = "dev-1";
    config_.device_name = "";
    config_.excludes = {" node_modules/ ", "*.bak", "  "};
    folder_.id = "0123456789ab";
    folder_.local = tmp_ / "Ostrel";
    folder_.remote = "/Documents\\Travail/";
    folder_.unsynced = {"/Archives/", ""};
    config_.folders = {folder_};
  }
  // The variable belongs to the whole process, so without this a later test would still see this
  // test's folder.
  void TearDown() override { ::unsetenv("OSTREL_CLIENT_DIR"); }

  // Opens, saves the state (as a first pass would), and checks it worked.
  void sync_once() {
    // Opening also creates the local root when it is missing, so callers need not make it first. A
    // failed ASSERT_ leaves only this helper, not the test that called it.
    auto e = open_sync_folder(config_, folder_);
    ASSERT_TRUE(e.ok()) << e.error().full();
    ASSERT_TRUE(save_state(e->state, e->state_path));
  }

  // folder_ and the entry in config_.folders must change together, because the refusal of a
  // missing root depends on the folder being listed in the configuration.
  void use_local(const fs::path& p) {
    folder_.local = p;
    config_.folders = {folder_};
  }

  // Must stay declared before config_dir_, whose initialiser reads it: members are initialised in
  // the order of their declaration.
  TempDir tmp_;
  fs::path config_dir_ = tmp_ / "config";
  ClientConfig config_;
  SyncFolder folder_;
};

TEST_F(OpenTest, NeverSyncedRootIsCreatedAndTheEngineIsSetUp) {
  auto opened = open_sync_folder(config_, folder_);
  ASSERT_TRUE(opened.ok()) << opened.error().full();
  const Engine& e = *opened;
  EXPECT_TRUE(fs::is_directory(tmp_ / "Ostrel"));
  EXPECT_EQ(e.local_root, fs::canonical(tmp_ / "Ostrel"));
  EXPECT_EQ(e.remote_root, "Documents/Travail");
  EXPECT_EQ(e.folder_id, "0123456789ab");
  EXPECT_EQ(e.device_name, "poste");
  EXPECT_EQ(e.device_id, "dev-1");
  EXPECT_EQ(e.trash, config_dir_ / "corbeille");
  // Opening only works out where the trash is; it does not create it.
  EXPECT_FALSE(fs::exists(config_dir_ / "corbeille"));
  EXPECT_EQ(e.state_path,
            config_dir_ / state_file_name("inst-1", e.local_root.string(), "Documents/Travail"));
  EXPECT_EQ(e.rules.excludes, (std::vector<std::string>{"node_modules", "*.bak"}));
  EXPECT_EQ(e.rules.unsynced, std::vector<std::string>{"Archives"});
  // The configuration folder lies beside the synced root here, not inside it, so there is nothing
  // to reserve.
  EXPECT_TRUE(e.rules.reserved.empty());
  EXPECT_EQ(e.state, State{});
  EXPECT_EQ(e.api->base, "https://cloud.example.fr");
  EXPECT_EQ(e.api->token, "jeton");
  EXPECT_FALSE(e.shared_statuses);
  EXPECT_TRUE(e.pass_errors.empty());
  EXPECT_TRUE(e.held_back.empty());
  EXPECT_FALSE(e.mass_delete_confirmed);
  EXPECT_FALSE(e.locked);

  FolderStatus want;
  want.state = SyncState::syncing;
  want.server = "https://cloud.example.fr";
  want.login = "marie";
  want.local = e.local_root.string();
  want.remote = "Documents/Travail";
  want.folder = "0123456789ab";
  // The clock time can't be predicted, so it is copied into the expected value and given a lower
  // bound on its own below.
  want.updated_at = e.status.updated_at;
  EXPECT_EQ(e.status, want);
  EXPECT_GT(e.status.updated_at, 1700000000);
}

TEST_F(OpenTest, MissingRootOfASyncedFolderIsRefusedAndNotRecreated) {
  sync_once();
  // fs::remove deletes a folder only when it is empty, which holds because the state file is kept
  // in the configuration folder and not in the root.
  fs::remove(tmp_ / "Ostrel");
  auto opened = open_sync_folder(config_, folder_);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().full(),
            "le dossier " + (tmp_ / "Ostrel").string() +
                " est introuvable (supprimé, déplacé ou disque débranché). Rien n'a été supprimé du serveur. "
                "Remettez-le en place, ou retirez-le des dossiers synchronisés");
  EXPECT_FALSE(fs::exists(tmp_ / "Ostrel"));

  // local_changes meets the same refusal and creates nothing either.
  auto changes = local_changes(config_, folder_, "Docs");
  ASSERT_FALSE(changes.ok());
  EXPECT_EQ(changes.error().message(), opened.error().message());
  EXPECT_FALSE(fs::exists(tmp_ / "Ostrel"));
}

TEST_F(OpenTest, MissingRootIsRecognisedWhateverItsSpelling) {
  // Synced through a linked parent folder and a trailing separator; the state
  // file is named after the canonical root.
  fs::create_directories(tmp_ / "real");
  fs::create_directory_symlink(tmp_ / "real", tmp_ / "via-link");
  struct Spelling {
    fs::path synced_as;
    fs::path missing_as;
  };
  // Each row syncs under one spelling and then asks with another for the same place. In the
  // second, "x" does not exist, so "x/.." has to be folded without the file system's help. The
  // names A, B and C give each row its own state file.
  const std::vector<Spelling> spellings = {
      {tmp_ / "via-link" / "A", tmp_ / "via-link" / "A"},
      {tmp_ / "real" / "B", tmp_ / "real" / "." / "x" / ".." / "B" / ""},
      {tmp_ / "real" / "C", tmp_ / "via-link" / "C"},
  };
  for (const auto& s : spellings) {
    use_local(s.synced_as);
    sync_once();
    fs::remove(fs::canonical(s.synced_as));
    use_local(s.missing_as);
    auto opened = open_sync_folder(config_, folder_);
    ASSERT_FALSE(opened.ok()) << s.missing_as;
    // rfind with position 0 tests only the start of the text. The message quotes the path as it
    // was spelled in the configuration, not its canonical form.
    EXPECT_EQ(opened.error().message().rfind("le dossier " + s.missing_as.string() + " est introuvable", 0), 0u);
    EXPECT_FALSE(fs::exists(s.synced_as));
  }
}

TEST_F(OpenTest, RootThatWasALinkToAFolderNowGone) {
  fs::create_directories(tmp_ / "disk" / "Ostrel");
  // The state file is named after the link's target, the canonical root, so the folder can only be
  // recognised later by following the link even though nothing is at its end.
  fs::create_directory_symlink(tmp_ / "disk" / "Ostrel", tmp_ / "Ostrel");
  sync_once();
  fs::remove(tmp_ / "disk" / "Ostrel");  // the disk was unplugged: the link dangles
  auto opened = open_sync_folder(config_, folder_);
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().message().find("est introuvable"), std::string::npos);
  EXPECT_FALSE(fs::exists(tmp_ / "disk" / "Ostrel"));
}

TEST_F(OpenTest, MissingRootIsCreatedWhenNoStateFileBelongsToIt) {
  sync_once();
  fs::remove(tmp_ / "Ostrel");
  // Another server instance, another server folder, or a folder not in the
  // configuration yet: none of them has a state file of its own.
  ClientConfig other_instance = config_;
  other_instance.instance_id = "inst-2";
  SyncFolder other_remote = folder_;
  other_remote.remote = "Autre";
  ClientConfig not_configured = config_;
  not_configured.folders.clear();
  // The third pair keeps the instance, root and server path of the first sync, so the empty folder
  // list alone makes the difference.
  for (const auto& [c, f] : std::vector<std::pair<ClientConfig, SyncFolder>>{
           {other_instance, folder_}, {config_, other_remote}, {not_configured, folder_}}) {
    auto opened = open_sync_folder(c, f);
    ASSERT_TRUE(opened.ok()) << opened.error().full();
    EXPECT_TRUE(fs::is_directory(tmp_ / "Ostrel"));
    // Each round has to start with the root missing again.
    fs::remove(tmp_ / "Ostrel");
  }
}

TEST_F(OpenTest, InvalidServerPathFailsAfterTheRootWasCreated) {
  // The ".." is refused, not folded into "secret", which would point at a folder outside
  // Documents.
  folder_.remote = "Documents/../secret";
  auto opened = open_sync_folder(config_, folder_);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().full(), "dossier distant invalide");
  EXPECT_TRUE(fs::is_directory(tmp_ / "Ostrel"));
}

TEST_F(OpenTest, LocalPathNamingAFileGivesTheSystemError) {
  write_file(tmp_ / "Ostrel", "a file");
  auto opened = open_sync_folder(config_, folder_);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().full(), "Not a directory");  // the system's own text
}

TEST_F(OpenTest, SpellingsOfTheServerPathShareOneStateFile) {
  auto a = open_sync_folder(config_, folder_);
  folder_.remote = "Documents/Travail";
  auto b = open_sync_folder(config_, folder_);
  ASSERT_TRUE(a.ok() && b.ok());
  // A backslash counts as a separator and outer slashes are dropped, so both spellings hash the
  // same text. Otherwise respelling the path would lose the saved state.
  EXPECT_EQ(a->state_path, b->state_path);
  folder_.remote = "///";
  auto whole = open_sync_folder(config_, folder_);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->remote_root, "");
}

TEST_F(OpenTest, CorruptStateFileOpensEmpty) {
  auto first = open_sync_folder(config_, folder_);
  ASSERT_TRUE(first.ok());
  State s;
  s.files["a"] = {"h", 1, 1};
  ASSERT_TRUE(save_state(s, first->state_path));
  // Shows that the file is really read back, so the empty state below comes from the cut-off JSON.
  // Damage there does not make opening fail.
  ASSERT_EQ(open_sync_folder(config_, folder_)->state, s);
  write_file(first->state_path, R"({"files":{"a":{"hash":"h","si)");
  EXPECT_EQ(open_sync_folder(config_, folder_)->state, State{});
}

TEST_F(OpenTest, ConfigurationFolderInsideTheSyncedFolderIsNeverScanned) {
  use_local(tmp_.path());
  auto opened = open_sync_folder(config_, folder_);
  ASSERT_TRUE(opened.ok());
  // Reserved paths are relative to the synced root, here the parent of the configuration folder.
  EXPECT_EQ(opened->rules.reserved, std::vector<std::string>{"config"});
  write_file(config_dir_ / "client.json", "{}");
  write_file(tmp_ / "notes.txt", "n");
  const auto scan = scan_local(opened->local_root, opened->rules);
  EXPECT_EQ(scan.files.size(), 1u);
  EXPECT_TRUE(scan.files.count("notes.txt"));
  EXPECT_TRUE(is_excluded(opened->rules, "config/state-0123456789abcdef.json"));
}

TEST_F(OpenTest, LocalChangesOfASubFolder) {
  auto opened = open_sync_folder(config_, folder_);
  ASSERT_TRUE(opened.ok());
  const fs::path root = opened->local_root;
  write_file(root / "Docs" / "a.txt", "aaa");
  write_file(root / "Docs" / "deep" / "b.txt", "bb");
  write_file(root / "Docs" / "x.bak", "excluded by the configuration");
  write_file(root / "Docs" / "Archives" / "old.txt", "the folder's unsynced list does not apply here");
  write_file(root / "Other" / "c.txt", "outside the sub-folder");
  // Seconds and nanoseconds: 5000000 ns is 5 ms, which gives the 1700000000005 recorded in the
  // state below. With size 3 matching too, the file counts as unchanged.
  test::set_mtime(root / "Docs" / "a.txt", 1700000000, 5000000);
  test::set_mtime(root / "Docs" / "deep" / "b.txt", 1700000000, 0);
  test::set_mtime(root / "Docs" / "Archives" / "old.txt", 1700000000, 0);

  State s;
  s.files["Docs/a.txt"] = {"h", 3, 1700000000005};
  s.files["Docs/deep/b.txt"] = {"h", 2, 1700000000000};
  s.files["Docs/Archives/old.txt"] = {"h", fs::file_size(root / "Docs" / "Archives" / "old.txt"), 1700000000000};
  ASSERT_TRUE(save_state(s, opened->state_path));
  // Uses EXPECT_ with an empty fallback because ASSERT_ can't be used in a function that returns a
  // value.
  auto changes = [&](std::string_view sub) {
    auto r = local_changes(config_, folder_, sub);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::vector<std::string>{};
  };
  EXPECT_EQ(changes("Docs"), std::vector<std::string>{});
  EXPECT_EQ(changes("/Docs/"), std::vector<std::string>{});

  write_file(root / "Docs" / "deep" / "b.txt", "BB");  // same size, new time
  write_file(root / "Docs" / "new.txt", "n");
  // b.txt differs by its time and new.txt has no state entry. Results are relative to the synced
  // root, not to the sub-folder asked for.
  EXPECT_EQ(changes("Docs"), (std::vector<std::string>{"Docs/deep/b.txt", "Docs/new.txt"}));
  // A name the server refuses never leaves this computer: it waits here for good.
  write_file(root / "Docs" / "deep" / "a\\b.txt", "jamais envoyé");
  EXPECT_EQ(changes("Docs/deep"), (std::vector<std::string>{"Docs/deep/a\\b.txt", "Docs/deep/b.txt"}));
  std::filesystem::remove(root / "Docs" / "deep" / "a\\b.txt");

  // Content changed with size and time put back: not reported (no hash is compared).
  test::set_mtime(root / "Docs" / "deep" / "b.txt", 1700000000, 0);
  EXPECT_EQ(changes("Docs/deep"), std::vector<std::string>{});
  // A sub-folder that does not exist gives an empty list, not an error.
  EXPECT_EQ(changes("Nowhere"), std::vector<std::string>{});
}

}  // namespace
}  // namespace ostrel
