// The Linux installation layer: a verified AppImage replaces the running one
// through a private file beside it; other contents are refused untouched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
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
const std::string kOld = std::string("\x7f" "ELF\x02\x01\x01\0AI\x02", 11) + "old release";

TEST(AppImageInstaller, ReplacesTheRunningAppImage) {
  Dir d;
  const fs::path real = d.path / "apps" / "Ostrel.AppImage";
  std::ofstream(real) << kOld;
  // A folder on the way may be a link; the file itself is the image.
  fs::create_directory_symlink(d.path / "apps", d.path / "Applications");
  ostrel::shell::AppImageInstaller installer((d.path / "Applications" / "Ostrel.AppImage").string());
  ASSERT_TRUE(installer.install(bytes_of(kNew)).ok());
  EXPECT_EQ(read(real), kNew);
  EXPECT_TRUE(fs::is_symlink(d.path / "Applications"));
  struct stat st {};
  ASSERT_EQ(::lstat(real.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Nothing else was left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path / "apps"), fs::directory_iterator()), 1);
}

TEST(AppImageInstaller, Refusals) {
  Dir d;
  const fs::path app = d.path / "apps" / "Ostrel.AppImage";
  std::ofstream(app) << kOld;
  fs::create_symlink(app, d.path / "Ostrel");
  struct Case {
    const char* what;
    std::string appimage;
    std::string bytes;
    std::string error;
  };
  const std::string none = "le programme ne fonctionne pas depuis une AppImage : il n'y a rien à remplacer";
  const Case cases[] = {
      {"an executable of another kind", app.string(), std::string("MZ\x90\0", 4) + "windows", "invalid updater binary format"},
      {"a plain ELF file", app.string(), std::string("\x7f" "ELF\x02\x01\x01\0\0\0\0", 11), "invalid updater binary format"},
      {"not run from an AppImage", "", kNew, none},
      {"a link to the AppImage", (d.path / "Ostrel").string(), kNew, none},
  };
  for (const Case& c : cases) {
    ostrel::shell::AppImageInstaller installer(c.appimage);
    auto st = installer.install(bytes_of(c.bytes));
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_EQ(st.error().message(), c.error) << c.what;
    EXPECT_EQ(read(app), kOld) << c.what;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path / "apps"), fs::directory_iterator()), 1);
}

// The program counts as an AppImage only when it runs from inside the mounted
// image and $APPIMAGE is that image file: a program started from a terminal
// that is itself an AppImage inherits $APPIMAGE and $APPDIR, and variables set
// by hand may name any folder and any file. Only the real case installs; in
// every other the file named stays as it was.
TEST(AppImageInstaller, OnlyTheImageWeRunFromIsReplaced) {
  Dir d;
  const fs::path mount = d.path / "mount";
  fs::create_directories(mount / "usr/bin");
  fs::create_directories(d.path / "mount-sibling/usr/bin");
  std::ofstream(mount / "usr/bin/ostrel") << "exe";
  fs::create_symlink("usr/bin/ostrel", mount / "AppRun");
  std::ofstream(d.path / "mount-sibling/usr/bin/ostrel") << "exe";
  std::ofstream(d.path / "mount-sibling/AppRun") << "exe";
  fs::create_directory_symlink("/", d.path / "to-root");
  std::ofstream(d.path / "AppRun") << "exe";  // "." below names a folder that has one
  const fs::path image = d.path / "apps" / "Ostrel.AppImage";
  const fs::path link = d.path / "apps" / "Ostrel-link.AppImage";
  const fs::path plain = d.path / "apps" / "plain-elf";
  const fs::path type1 = d.path / "apps" / "type1.AppImage";
  const std::string plain_bytes = std::string("\x7f" "ELF\x02\x01\x01\0\0\0\0", 11) + "some program";
  const std::string type1_bytes = std::string("\x7f" "ELF\x02\x01\x01\0AI\x01", 11) + "old image";
  std::ofstream(plain) << plain_bytes;
  std::ofstream(type1) << type1_bytes;
  fs::create_symlink(image, link);

  const std::string in_image = (mount / "usr/bin/ostrel").string();
  const std::string beside = (d.path / "mount-sibling/usr/bin/ostrel").string();
  struct Case {
    const char* what;
    std::optional<std::string> appimage;
    std::optional<std::string> appdir;
    std::string exe;
    fs::path replaced;  // the file a wrong answer would replace
    std::string before;
    bool installs;
  };
  const std::string m = mount.string(), img = image.string();
  const Case cases[] = {
      {"run from the mounted image", img, m, in_image, image, kOld, true},
      {"$APPDIR the root", img, "/", in_image, image, kOld, false},
      {"$APPDIR two slashes", img, "//", in_image, image, kOld, false},
      {"$APPDIR a link to the root", img, (d.path / "to-root").string(), in_image, image, kOld, false},
      {"$APPDIR \".\"", img, ".", in_image, image, kOld, false},
      {"$APPDIR relative, naming the mount", img, "mount", in_image, image, kOld, false},
      {"$APPDIR a folder above the program without AppRun", img, (mount / "usr").string(), in_image, image, kOld,
       false},
      {"$APPDIR a prefix of the path but not its folder", img, m, beside, image, kOld, false},
      {"inherited, run from elsewhere", img, m, "/bin/sh", image, kOld, false},
      {"no $APPIMAGE", std::nullopt, m, in_image, image, kOld, false},
      {"no $APPDIR", img, std::nullopt, in_image, image, kOld, false},
      {"$APPIMAGE a link to the image", link.string(), m, in_image, image, kOld, false},
      {"$APPIMAGE a plain ELF program", plain.string(), m, in_image, plain, plain_bytes, false},
      {"$APPIMAGE a type-1 image", type1.string(), m, in_image, type1, type1_bytes, false},
      {"$APPIMAGE relative", "apps/Ostrel.AppImage", m, in_image, image, kOld, false},
      {"$APPIMAGE a folder", (d.path / "apps").string(), m, in_image, image, kOld, false},
      {"$APPIMAGE missing", "/nonexistent/Ostrel.AppImage", m, in_image, image, kOld, false},
  };
  const fs::path cwd = fs::current_path();
  fs::current_path(d.path);  // "." and "apps/…" would name the real ones from here
  for (const Case& c : cases) {
    std::ofstream(image, std::ios::trunc) << kOld;
    const std::string seen = ostrel::shell::appimage_in_use(c.appimage ? c.appimage->c_str() : nullptr,
                                                            c.appdir ? c.appdir->c_str() : nullptr, c.exe);
    EXPECT_EQ(seen, c.installs ? img : "") << c.what;
    ostrel::shell::AppImageInstaller installer(seen);
    EXPECT_EQ(installer.install(bytes_of(kNew)).ok(), c.installs) << c.what;
    EXPECT_EQ(read(c.replaced), c.installs ? kNew : c.before) << c.what;
  }
  fs::current_path(cwd);

  // The environment as an AppImage terminal hands it to a plain program (this test).
  std::ofstream(image, std::ios::trunc) << kOld;
  ::setenv("APPIMAGE", img.c_str(), 1);
  ::setenv("APPDIR", m.c_str(), 1);
  const std::string seen = ostrel::shell::AppImageInstaller::running_appimage();
  ::unsetenv("APPIMAGE");
  ::unsetenv("APPDIR");
  EXPECT_EQ(seen, "");
  ostrel::shell::AppImageInstaller installer(seen);
  auto st = installer.install(bytes_of(kNew));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "le programme ne fonctionne pas depuis une AppImage : il n'y a rien à remplacer");
  EXPECT_EQ(read(image), kOld);
}

}  // namespace
}  // namespace update_test
