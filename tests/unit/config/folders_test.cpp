// Folder lookup, overlap refusals and containment of server paths.
#include "config/folders.hpp"

#include <unistd.h>

#include "config_test_util.hpp"

namespace ostrel {
namespace {

using namespace testing_config;

// Checks which folder pairs may be synchronised together and how a server path maps to the folders
// that contain it. folder builds entries without unsynced paths, and refusal turns the outcome of
// check_folder_overlap into its sentence, or an empty string when the pair is accepted. The
// overlap tests use real directories and a link, because local paths are compared through the file
// system.
SyncFolder folder(std::string id, fs::path local, std::string remote) {
  return SyncFolder{std::move(id), std::move(local), std::move(remote), {}};
}

std::string refusal(const std::vector<SyncFolder>& folders, const fs::path& local, std::string_view remote) {
  Status s = check_folder_overlap(folders, local, remote);
  return s ? "" : s.error().message();
}

class FolderOverlap : public ConfigTest {
 protected:
  // The base SetUp has to run first, since it creates root_.
  void SetUp() override {
    ConfigTest::SetUp();
    data_ = root_ / "data";
    fs::create_directories(data_ / "Projets" / "Sous");
    fs::create_directories(data_ / "ProjetsX");
    fs::create_directories(data_ / "Autre");
    fs::create_directory_symlink(data_ / "Projets", data_ / "lien");
  }
  fs::path data_;
};

TEST_F(FolderOverlap, LocalRefusalsNameTheStoredPath) {
  // Stored with a trailing separator, as a user might have typed it.
  const std::string stored = (data_ / "Projets").string() + "/";
  const std::vector<SyncFolder> folders = {folder("x", stored, "Projets")};
  // The message quotes the stored path as it was typed, trailing slash included.
  const std::string local_msg = "ce dossier chevauche « " + stored + " », déjà synchronisé";
  struct Case {
    fs::path local;
    bool refused;
  };
  const Case cases[] = {
      {data_ / "Projets", true},
      {data_ / "Projets" / "Sous", true},
      {data_, true},
      {data_ / "lien", true},                                  // same folder through a link
      {fs::path(data_.string() + "//Projets/./Sous/"), true},  // doubled separators, "." and a trailing one
      {data_ / "Projets" / "Absent", true},                    // not existing: compared as written
      {data_ / "ProjetsX", false},
      {data_ / "Autre", false},
  };
  for (const auto& c : cases) {
    // The server path "Ailleurs" is unrelated to "Projets", so a refusal here can only come from
    // the local side.
    EXPECT_EQ(refusal(folders, c.local, "Ailleurs"), c.refused ? local_msg : "") << c.local;
  }
}

// Server overlap works in one direction: the same folder or a parent of a stored one is refused,
// but a folder inside a stored one is accepted. With "A/B" stored, "A" is refused while "A/B/C"
// passes. "A/Bis" passes because whole path components are compared.
TEST_F(FolderOverlap, ServerRefusals) {
  const std::vector<SyncFolder> one = {folder("x", data_ / "Projets", "Projets")};
  const std::vector<SyncFolder> whole = {folder("y", data_ / "Projets", "")};
  const std::vector<SyncFolder> deep = {folder("z", data_ / "Projets", "/A/B/")};
  const std::string on_projets = "sur le serveur, ce dossier chevauche « Projets », déjà synchronisé sur cet ordinateur";
  const std::string on_all = "sur le serveur, ce dossier chevauche tout votre espace, déjà synchronisé sur cet ordinateur";
  // This directory lies outside the stored local folder, so only the server paths can cause a
  // refusal.
  const fs::path other = data_ / "Autre";
  struct Case {
    const std::vector<SyncFolder>* folders;
    std::string remote;
    std::string message;
  };
  const Case cases[] = {
      {&one, "Projets", on_projets},
      {&one, "/Projets/", on_projets},
      {&one, "", on_projets},
      {&one, "/", on_projets},
      {&one, "Projets/Client A", ""},
      {&one, "Projets2", ""},
      {&one, "projets", ""},
      {&whole, "", on_all},
      {&whole, "Photos", ""},
      {&whole, "Photos/2024", ""},
      {&deep, "A", "sur le serveur, ce dossier chevauche « A/B », déjà synchronisé sur cet ordinateur"},
      {&deep, "A/B/C", ""},
      {&deep, "A/Bis", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(*c.folders, other, c.remote), c.message) << c.remote;
}

TEST_F(FolderOverlap, FirstFolderAndLocalBeforeServer) {
  const std::vector<SyncFolder> folders = {
      folder("a", data_ / "Autre", "Projets"),
      folder("b", data_ / "Projets", "Autre"),
  };
  // Both folders refuse: the first in order gives the sentence, and for one
  // folder the local overlap comes before the server one.
  EXPECT_EQ(refusal(folders, data_ / "Projets", "Projets"),
            "sur le serveur, ce dossier chevauche « Projets », déjà synchronisé sur cet ordinateur");
  // Folder a overlaps on both sides here, and the local sentence is the one returned.
  EXPECT_EQ(refusal(folders, data_ / "Autre", "Projets"),
            "ce dossier chevauche « " + (data_ / "Autre").string() + " », déjà synchronisé");
  EXPECT_EQ(refusal(folders, data_ / "ProjetsX", "Nouveau"), "");
  EXPECT_EQ(refusal({}, data_, ""), "");
}

// When two entries share an id, the first wins: "x" gives /a, not /c. The match is exact, so "X"
// finds nothing.
TEST(FolderLookup, ById) {
  std::vector<SyncFolder> folders = {folder("x", "/a", "A"), folder("y", "/b", "B"), folder("x", "/c", "C")};
  ASSERT_NE(folder_by_id(folders, "x"), nullptr);
  EXPECT_EQ(folder_by_id(folders, "x")->local, fs::path("/a"));
  EXPECT_EQ(folder_by_id(folders, "y")->remote, "B");
  EXPECT_EQ(folder_by_id(folders, "X"), nullptr);
  EXPECT_EQ(folder_by_id(folders, ""), nullptr);
  const auto& view = folders;
  // Comparing addresses shows that the result points into the caller's vector and is not a copy,
  // so it becomes invalid if the vector reallocates.
  EXPECT_EQ(folder_by_id(view, "y"), &folders[1]);
}

TEST(FoldersContainingRemote, InOrderWithSubPaths) {
  const std::vector<SyncFolder> folders = {folder("y", "/all", ""), folder("x", "/p", "/Projets/"),
                                           folder("d", "/d", "Docs")};
  using V = std::vector<RemoteContainment>;
  // Outer slashes are dropped before comparing, so the whole-space folder y sees "Projets/Client
  // A" and x sees only the rest, "Client A".
  EXPECT_EQ(folders_containing_remote(folders, "/Projets/Client A/"),
            (V{{"y", "Projets/Client A"}, {"x", "Client A"}}));
  // A folder does not contain itself: x is absent because nothing would remain after its own path.
  EXPECT_EQ(folders_containing_remote(folders, "Projets"), (V{{"y", "Projets"}}));
  EXPECT_EQ(folders_containing_remote(folders, ""), V{});
  EXPECT_EQ(folders_containing_remote(folders, "///"), V{});
  EXPECT_EQ(folders_containing_remote(folders, "Docs2/x"), (V{{"y", "Docs2/x"}}));
  EXPECT_EQ(folders_containing_remote(folders, "docs/x"), (V{{"y", "docs/x"}}));
  EXPECT_EQ(remote_relative_to("Docs/a/b", folders[2]), (RemoteContainment{"d", "a/b"}));
  EXPECT_EQ(remote_relative_to("Docs", folders[2]), std::nullopt);
}

TEST(DeviceName, IsTheHostNameWithoutDomain) {
  // The zeroed buffer and the size reduced by one keep the name terminated even if it fills the
  // space.
  char buf[256] = {};
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  std::string host(buf);
  // Without a dot, find returns npos and substr keeps the whole name.
  std::string want = host.substr(0, host.find('.'));
  EXPECT_EQ(read_device_name(), want);
  EXPECT_FALSE(read_device_name().empty());
}

}  // namespace
}  // namespace ostrel
