// The configuration folder: where it is, that it is created (privately), and
// the fixed paths inside it.
#include "config/config_paths.hpp"

#include <sys/stat.h>

#include <system_error>

#include "config_test_util.hpp"

namespace ostrel {
namespace {

using namespace testing_config;

// Checks where the configuration folder lies and how it is created, by changing the environment
// and then asking for the paths. The fixture sets OSTREL_CLIENT_DIR to an existing folder, and
// most tests point it elsewhere under root_ or unset it. Asking for a path can itself create the
// folder, so the tests look at the disk after the call. mode_of keeps the setuid, setgid and
// sticky bits, so a stray one fails the comparison with 0700.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class ConfigPaths : public ConfigTest {};

TEST_F(ConfigPaths, MissingFolderIsCreatedWithItsParentsPrivately) {
  fs::path nested = root_ / "a" / "b" / "ostrel";
  ::setenv("OSTREL_CLIENT_DIR", nested.c_str(), 1);
  auto p = config_path();
  ASSERT_TRUE(p) << p.error().full();
  EXPECT_EQ(*p, nested / "client.json");
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_EQ(mode_of(nested), 0700u);
  // The missing parents get the private mode too, not just the last folder.
  EXPECT_EQ(mode_of(root_ / "a"), 0700u);
  EXPECT_EQ(*status_path(), nested / "status.json");
  EXPECT_EQ(*logged_out_config_path(), nested / "client.logged-out.json");

  // Removed while running: the next call creates it again.
  fs::remove_all(nested);
  ASSERT_TRUE(config_dir());
  EXPECT_TRUE(fs::is_directory(nested));
}

// An empty variable is not treated like an unset one: the folder is the empty path, and the file
// name is joined to it without a leading slash.
TEST_F(ConfigPaths, EmptyVariableMeansTheWorkingDirectory) {
  ::setenv("OSTREL_CLIENT_DIR", "", 1);
  auto p = config_path();
  ASSERT_TRUE(p) << p.error().full();
  EXPECT_EQ(*p, fs::path("client.json"));
  EXPECT_EQ(*config_dir(), fs::path(""));
}

TEST_F(ConfigPaths, RegularFileInTheWayFailsEveryOperation) {
  fs::path blocker = root_ / "blocker";
  write_bytes(blocker, "x");
  // The error depends on where the file stands: EEXIST when it has the folder's own name, ENOTDIR
  // when it is a parent of the folder.
  for (fs::path dir : {blocker, blocker / "sub"}) {
    ::setenv("OSTREL_CLIENT_DIR", dir.c_str(), 1);
    auto p = config_path();
    ASSERT_FALSE(p);
    std::string want = std::error_code(dir == blocker ? EEXIST : ENOTDIR, std::system_category()).message();
    EXPECT_EQ(p.error().full(), want);
    EXPECT_NE(p.error().find<std::error_code>(), nullptr);
    EXPECT_FALSE(status_path());
    EXPECT_FALSE(trash_dir());
    EXPECT_FALSE(delete_config_files());
  }
}

TEST_F(ConfigPaths, WithoutTheVariableTheXdgFolderIsUsed) {
  ::unsetenv("OSTREL_CLIENT_DIR");
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  const char* old_home = std::getenv("HOME");
  // The values are copied because later setenv calls may invalidate the pointers from getenv. The
  // checks below use EXPECT, so a failed one still reaches the restoring code at the end.
  std::string saved_xdg = old_xdg ? old_xdg : "";
  std::string saved_home = old_home ? old_home : "";

  ::setenv("XDG_CONFIG_HOME", (root_ / "xdg").c_str(), 1);
  EXPECT_EQ(*config_dir(), root_ / "xdg" / "ostrel");
  EXPECT_TRUE(fs::is_directory(root_ / "xdg" / "ostrel"));

  ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  ::setenv("HOME", (root_ / "home").c_str(), 1);
  // A relative XDG_CONFIG_HOME is ignored, and the .config folder under HOME is used as if the
  // variable were unset.
  EXPECT_EQ(*config_dir(), root_ / "home" / ".config" / "ostrel");
  EXPECT_EQ(mode_of(root_ / "home" / ".config"), 0700u);

  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(*config_dir(), root_ / "home" / ".config" / "ostrel");

  if (old_xdg) ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
  if (old_home) {
    ::setenv("HOME", saved_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

TEST_F(ConfigPaths, TrashIsNamedButNotCreated) {
  auto t = trash_dir();
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, dir_ / "corbeille");
  EXPECT_FALSE(fs::exists(*t));
}

TEST_F(ConfigPaths, DeleteConfigFiles) {
  EXPECT_TRUE(delete_config_files());  // neither file present

  write_bytes(file("client.json"), "{}");
  write_bytes(file("status.json"), "{}");
  write_bytes(file("client.logged-out.json"), "{}");
  ASSERT_TRUE(delete_config_files());
  EXPECT_FALSE(fs::exists(file("client.json")));
  EXPECT_FALSE(fs::exists(file("status.json")));
  // The logged-out copy must survive the deletion.
  EXPECT_TRUE(fs::exists(file("client.logged-out.json")));

  // client.json that cannot be removed: status.json still goes.
  fs::create_directories(file("client.json") / "inside");
  write_bytes(file("status.json"), "{}");
  ASSERT_TRUE(delete_config_files());
  EXPECT_TRUE(fs::exists(file("client.json")));
  EXPECT_FALSE(fs::exists(file("status.json")));
}

TEST(PathJoin, AddsOneSeparator) {
  EXPECT_EQ(path_join("/a/b", "state-0123.json"), fs::path("/a/b/state-0123.json"));
  EXPECT_EQ(path_join("", "client.json"), fs::path("client.json"));
}

}  // namespace
}  // namespace ostrel
