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

}  // namespace
}  // namespace update_test
