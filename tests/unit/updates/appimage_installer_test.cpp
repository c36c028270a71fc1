// The Linux installation layer: a verified AppImage replaces the running one
// through a private file beside it; other contents are refused untouched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/updater.hpp"

namespace update_test {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Dir {
  fs::path path = fs::temp_directory_path() / ("ostrel-appimage-" + std::to_string(::getpid()));
  Dir() {
    fs::remove_all(path);
    fs::create_directories(path / "apps");
  }
  ~Dir() { fs::remove_all(path); }
};

const std::string kNew = std::string("\x7f" "ELF\x02\x01\x01\0AI\x02", 11) + "new release";

TEST(AppImageInstaller, ReplacesTheRunningAppImageThroughALink) {
  Dir d;
  const fs::path real = d.path / "apps" / "Ostrel.AppImage";
  std::ofstream(real) << "old release";
  fs::create_symlink(real, d.path / "Ostrel");
  ostrel::shell::AppImageInstaller installer((d.path / "Ostrel").string());
  ASSERT_TRUE(installer.install(bytes_of(kNew)).ok());
  EXPECT_EQ(read(real), kNew);
  EXPECT_TRUE(fs::is_symlink(d.path / "Ostrel"));
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Nothing else was left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path / "apps"), fs::directory_iterator()), 1);
}

TEST(AppImageInstaller, Refusals) {
  Dir d;
  const fs::path app = d.path / "apps" / "Ostrel.AppImage";
  std::ofstream(app) << "old release";
  struct Case {
    const char* what;
    std::string appimage;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"an executable of another kind", app.string(), std::string("MZ\x90\0", 4) + "windows", "invalid updater binary format"},
      {"a plain ELF file", app.string(), std::string("\x7f" "ELF\x02\x01\x01\0\0\0\0", 11), "invalid updater binary format"},
      {"not run from an AppImage", "", kNew, "the running program is not an AppImage: there is nothing to replace"},
  };
  for (const Case& c : cases) {
    ostrel::shell::AppImageInstaller installer(c.appimage);
    auto st = installer.install(bytes_of(c.bytes));
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_EQ(st.error().message(), c.error) << c.what;
    EXPECT_EQ(read(app), "old release") << c.what;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path / "apps"), fs::directory_iterator()), 1);
}

// The program counts as an AppImage only when it runs from inside the mounted
// image: a program started from a terminal that is itself an AppImage inherits
// $APPIMAGE and $APPDIR, and must not take the other program for itself.
TEST(AppImageInstaller, TheRunningAppImageIsOursOnlyWhenWeRunFromIt) {
  Dir d;
  const fs::path mount = d.path / "mount";
  const fs::path other = d.path / "apps" / "OtherTool.AppImage";
  fs::create_directories(mount / "usr/bin");
  fs::create_directories(d.path / "mount-sibling/usr/bin");
  std::ofstream(mount / "usr/bin/ostrel") << "exe";
  std::ofstream(d.path / "mount-sibling/usr/bin/ostrel") << "exe";
  std::ofstream(other) << "another program";
  const std::string ours = other.string();
  const std::string in_image = (mount / "usr/bin/ostrel").string();
  const std::string beside = (d.path / "mount-sibling/usr/bin/ostrel").string();
  struct Case {
    const char* what;
    const char* appimage;
    const char* appdir;
    std::string exe;
    std::string expected;
  };
  const std::string mount_text = mount.string(), dir_text = (d.path / "apps").string();
  const Case cases[] = {
      {"run from the mounted image", ours.c_str(), mount_text.c_str(), in_image, ours},
      {"no $APPIMAGE", nullptr, mount_text.c_str(), in_image, ""},
      {"inherited $APPIMAGE without $APPDIR", ours.c_str(), nullptr, beside, ""},
      {"inherited, run from elsewhere", ours.c_str(), mount_text.c_str(), "/bin/sh", ""},
      {"$APPDIR a prefix of the path but not its folder", ours.c_str(), mount_text.c_str(), beside, ""},
      {"$APPIMAGE a folder", dir_text.c_str(), mount_text.c_str(), in_image, ""},
      {"$APPIMAGE missing", "/nonexistent/Ostrel.AppImage", mount_text.c_str(), in_image, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ostrel::shell::appimage_in_use(c.appimage, c.appdir, c.exe), c.expected) << c.what;

  // The environment as an AppImage terminal hands it to a plain program (this test).
  ::setenv("APPIMAGE", ours.c_str(), 1);
  ::setenv("APPDIR", mount_text.c_str(), 1);
  const std::string seen = ostrel::shell::AppImageInstaller::running_appimage();
  ::unsetenv("APPIMAGE");
  ::unsetenv("APPDIR");
  EXPECT_EQ(seen, "");
  ostrel::shell::AppImageInstaller installer(seen);
  auto st = installer.install(bytes_of(kNew));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "the running program is not an AppImage: there is nothing to replace");
  EXPECT_EQ(read(other), "another program");
}

}  // namespace
}  // namespace update_test
