// The file managers' share entry: the three files, their Exec lines read back
// the way GLib and GIO read them, a real launch through GIO, and the rewrite
// only when something changed.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/plugins.hpp"
#include "src/desktop/file_manager_actions.hpp"

namespace desktop_test {
namespace {

using namespace ostrel::desktop;
namespace fs = std::filesystem;

// A program path with a space, double quotes, a "$", a backslash and a "%".
const std::string kOddExe = "/opt/My \"Apps\"/$HOME/a\\b/ostrel 100%";
// An item to share with a space, both quotes and a "$".
const std::string kOddItem = "/home/u/Mes \"docs\"/l'été $x.txt";

struct TempDir {
  fs::path path;
  TempDir() {
    static int n = 0;
    path = fs::temp_directory_path() / ("ostrel-fm-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The value of `key` in `group` of a key file, string escapes undone by GLib.
std::string key_file_string(const std::string& text, const char* group, const char* key) {
  GKeyFile* kf = g_key_file_new();
  std::string out = "<unreadable>";
  if (g_key_file_load_from_data(kf, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) {
    if (gchar* v = g_key_file_get_string(kf, group, key, nullptr)) {
      out = v;
      g_free(v);
    }
  }
  g_key_file_free(kf);
  return out;
}

// What a file manager runs for `item`: the field codes expanded (%% as "%",
// the path code as the shell-quoted path, as GIO does) and the line split by
// g_shell_parse_argv, which never runs a shell.
std::vector<std::string> launched_argv(const std::string& exec, char path_code, const std::string& item) {
  std::string line;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    if (exec[i] != '%' || i + 1 == exec.size()) {
      line += exec[i];
      continue;
    }
    const char code = exec[++i];
    if (code == '%') {
      line += '%';
    } else if (code == path_code) {
      gchar* q = g_shell_quote(item.c_str());
      line += q;
      g_free(q);
    } else {
      return {"<unexpected field code>"};
    }
  }
  gchar** argv = nullptr;
  std::vector<std::string> out;
  if (!g_shell_parse_argv(line.c_str(), nullptr, &argv, nullptr)) return {"<unparsable>"};
  for (gchar** a = argv; *a; ++a) out.emplace_back(*a);
  g_strfreev(argv);
  return out;
}

TEST(FileManagerActions, ThreeFilesBelowTheDataFolder) {
  const auto files = file_manager_action_files("/d", kOddExe);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].path, "/d/kio/servicemenus/ostrel-share.desktop");
  EXPECT_TRUE(files[0].executable);
  EXPECT_EQ(files[1].path, "/d/nemo/actions/ostrel-share.nemo_action");
  EXPECT_FALSE(files[1].executable);
  EXPECT_EQ(files[2].path, "/d/file-manager/actions/ostrel-share.desktop");
  EXPECT_FALSE(files[2].executable);
  const std::string exec = R"(Exec="/opt/My \\"Apps\\"/\\$HOME/a\\\\b/ostrel 100%%" --share )";
  EXPECT_NE(files[0].text.find(exec + "%f\n"), std::string::npos) << files[0].text;
  EXPECT_NE(files[1].text.find(exec + "%F\n"), std::string::npos) << files[1].text;
  EXPECT_NE(files[2].text.find(exec + "%f\n"), std::string::npos) << files[2].text;
  for (const auto& f : files) EXPECT_EQ(f.text.find("sh -c"), std::string::npos);
}

TEST(FileManagerActions, GLibReadsOneProgramArgumentAndOnePathArgument) {
  const auto files = file_manager_action_files("/d", kOddExe);
  struct Case {
    std::size_t file;
    const char* group;
    const char* name_key;
    const char* icon_key;
    char path_code;
  };
  const std::vector<Case> cases = {
      {0, "Desktop Action ostrelShare", "Name", "Icon", 'f'},
      {1, "Nemo Action", "Name", "Icon-Name", 'F'},
      {2, "X-Action-Profile share", "Name", nullptr, 'f'},
  };
  const std::vector<std::string> want = {kOddExe, "--share", kOddItem};
  for (const auto& c : cases) {
    const std::string& text = files[c.file].text;
    const std::string exec = key_file_string(text, c.group, "Exec");
    EXPECT_EQ(launched_argv(exec, c.path_code, kOddItem), want) << text;
    EXPECT_EQ(key_file_string(text, c.group, c.name_key), "Partager avec Ostrel…");
    if (c.icon_key) {
      EXPECT_EQ(key_file_string(text, c.group, c.icon_key), kOddExe);
    }
  }
  EXPECT_EQ(key_file_string(files[2].text, "Desktop Entry", "Icon"), kOddExe);
  EXPECT_EQ(key_file_string(files[2].text, "Desktop Entry", "Name"), "Partager avec Ostrel…");
  EXPECT_EQ(key_file_string(files[0].text, "Desktop Entry", "MimeType"), "all/all;");
  EXPECT_EQ(key_file_string(files[1].text, "Nemo Action", "Quote"), "double");
}

TEST(FileManagerActions, GioLaunchesTheProgramWithThePathAsItsOwnArgument) {
  TempDir t;
  // A stand-in program in a folder whose name needs quoting and escapes. (No
  // "%" here: GIO checks that the program exists before it undoes "%%".)
  const fs::path odd_dir = t.path / "My \"Apps\" l'app $HOME \\x";
  fs::create_directories(odd_dir);
  const fs::path program = odd_dir / "ostrel desktop";
  const fs::path out = t.path / "argv.txt";
  {
    std::ofstream s(program);
    s << "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > '" << out.string() << ".part'\n"
      << "mv '" << out.string() << ".part' '" << out.string() << "'\n";
  }
  fs::permissions(program, fs::perms::owner_all);
  const fs::path item = t.path / "Mes \"docs\" $x" / "l'été 50%.txt";
  fs::create_directories(item.parent_path());
  std::ofstream(item) << "x";

  // The Exec line of the KDE entry, as written, in an application entry GIO can launch.
  const auto files = file_manager_action_files(t.path / "data", program.string());
  const std::string kde = files[0].text;
  const auto at = kde.find("\nExec=");
  ASSERT_NE(at, std::string::npos);
  const std::string exec_line = kde.substr(at + 1, kde.find('\n', at + 1) - at - 1);
  const fs::path entry = t.path / "launch-test.desktop";
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=t\n" << exec_line << "\n";

  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  ASSERT_NE(info, nullptr) << "GIO did not find the program named by " << exec_line;
  GFile* file = g_file_new_for_path(item.c_str());
  GList* list = g_list_append(nullptr, file);
  GError* err = nullptr;
  const gboolean ok = g_app_info_launch(G_APP_INFO(info), list, nullptr, &err);
  if (err) g_error_free(err);
  g_list_free(list);
  g_object_unref(file);
  g_object_unref(info);
  ASSERT_TRUE(ok);

  for (int i = 0; i < 2000 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(read_file(out), program.string() + "\n--share\n" + item.string() + "\n");
}

TEST(FileManagerActions, WrittenOnlyWhenSomethingChanged) {
  TempDir t;
  const auto files = file_manager_action_files(t.path, "/usr/bin/ostrel");
  write_action_files(files);
  for (const auto& f : files) EXPECT_EQ(read_file(f.path), f.text) << f.path;
  struct stat st {};
  ASSERT_EQ(::stat(files[0].path.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  ASSERT_EQ(::stat(files[1].path.c_str(), &st), 0);
  EXPECT_FALSE(st.st_mode & S_IXUSR);

  // Mark each file with an old time: a second run with the same program leaves them alone.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
  for (const auto& f : files) fs::last_write_time(f.path, old);
  write_action_files(files);
  for (const auto& f : files) EXPECT_EQ(fs::last_write_time(f.path), old) << f.path;

  // A changed text, or a KDE entry that lost its executable mode, is written again.
  std::ofstream(files[1].path) << "[Nemo Action]\nName=edited\n";
  fs::last_write_time(files[1].path, old);
  fs::permissions(files[0].path, fs::perms::owner_read | fs::perms::owner_write);
  write_action_files(files);
  EXPECT_EQ(read_file(files[1].path), files[1].text);
  ASSERT_EQ(::stat(files[0].path.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_EQ(fs::last_write_time(files[2].path), old);

  // A moved program rewrites all three; no temporary file stays behind.
  const auto moved = file_manager_action_files(t.path, "/opt/ostrel/ostrel");
  write_action_files(moved);
  for (const auto& f : moved) EXPECT_EQ(read_file(f.path), f.text) << f.path;
  for (const auto& e : fs::recursive_directory_iterator(t.path))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

TEST(FileManagerActions, FailuresAreIgnored) {
  TempDir t;
  std::ofstream(t.path / "kio") << "a file where a folder should be";
  const auto files = file_manager_action_files(t.path, "/usr/bin/ostrel");
  write_action_files(files);
  EXPECT_FALSE(fs::exists(files[0].path));
  EXPECT_EQ(read_file(files[1].path), files[1].text);
}

TEST(FileManagerActions, TheRunningProgramUnderXdgDataHome) {
  TempDir t;
  const char* saved = std::getenv("XDG_DATA_HOME");
  const std::string saved_value = saved ? saved : "";
  ::setenv("XDG_DATA_HOME", (t.path / "xdg data").c_str(), 1);
  register_file_manager_actions();
  if (saved) {
    ::setenv("XDG_DATA_HOME", saved_value.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  const std::string exe = ostrel::shell::current_exe();
  ASSERT_FALSE(exe.empty());
  for (const auto& f : file_manager_action_files(t.path / "xdg data", exe))
    EXPECT_EQ(read_file(f.path), f.text) << f.path;
}

}  // namespace
}  // namespace desktop_test
