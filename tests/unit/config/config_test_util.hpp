// Shared helpers of the configuration tests: a private configuration folder
// per test (OSTREL_CLIENT_DIR), file helpers and the golden files.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace ostrel::testing_config {

namespace fs = std::filesystem;

// Gives the configuration tests byte-exact file helpers and a fixture with a fresh folder. SetUp
// creates root_ and dir_ and sets OSTREL_CLIENT_DIR; TearDown undoes both. A derived fixture that
// overrides SetUp must call this one first.
inline std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_bytes(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string golden(const std::string& name) {
  return read_bytes(fs::path(OSTREL_SOURCE_DIR) / "tests/unit/config/golden" / name);
}

inline fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "ostrel-config-XXXXXX").string();
  // mkdtemp replaces the X characters inside tmpl itself, so tmpl then holds the real path.
  char* made = ::mkdtemp(tmpl.data());
  EXPECT_NE(made, nullptr);
  return fs::path(tmpl);
}

// A test with its own configuration folder.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir();
    dir_ = root_ / "conf";
    fs::create_directory(dir_);
    ::setenv("OSTREL_CLIENT_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("OSTREL_CLIENT_DIR");
    std::error_code ec;
    // The owner's rights on root_ are restored first, since a folder without them cannot be
    // emptied. Passing ec keeps a cleanup failure from throwing.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }
  fs::path file(const std::string& name) const { return dir_ / name; }

  fs::path root_;
  fs::path dir_;
};

}  // namespace ostrel::testing_config
