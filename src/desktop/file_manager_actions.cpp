/*
 * Builds three menu entry files in memory from one program path and rewrites those that differ
 * from the disk. register_file_manager_actions drives it: the running program's path goes into
 * file_manager_action_files, and the resulting list goes to write_action_files. No state is kept
 * between calls, so what is on disk alone decides whether an entry is written again.
 */
#include "src/desktop/file_manager_actions.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/plugins.hpp"

namespace ostrel::desktop {

namespace fs = std::filesystem;

namespace {

// Mode 0755, passed on for entries flagged executable; the others pass no mode.
constexpr fs::perms kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec;

// A file that cannot be opened reads as empty text, which no generated entry equals, so it counts
// as out of date.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The error code must be tested as well: a failed status yields perms::unknown, whose bits include
// owner_exec.
bool is_executable(const fs::path& path) {
  std::error_code ec;
  const fs::perms p = fs::status(path, ec).permissions();
  return !ec && (p & fs::perms::owner_exec) != fs::perms::none;
}

// A lost execute bit alone makes an entry stale, even with identical text; an extra one on an
// entry not flagged executable does not.
bool up_to_date(const ActionFile& f) {
  std::error_code ec;
  if (!fs::is_regular_file(f.path, ec)) return false;
  if (f.executable && !is_executable(f.path)) return false;
  return read_text(f.path) == f.text;
}

}  // namespace

std::vector<ActionFile> file_manager_action_files(const fs::path& data_home, const std::string& exe) {
  // The path is encoded twice because Exec is parsed as a command line, while Icon is a plain
  // string value.
  const std::string program = shell::desktop_exec_line({exe, "--share"});
  const std::string icon = shell::desktop_entry_string(exe);
  const std::string label = kShareLabel;

  // KDE runs the command once per selected item, %f being that item's path.
  std::string kde =
      "[Desktop Entry]\n"
      "Type=Service\n"
      "ServiceTypes=KonqPopupMenu/Plugin\n"
      "MimeType=all/all;\n"
      "Actions=ostrelShare;\n"
      "\n"
      "[Desktop Action ostrelShare]\n"
      "Name=" + label + "\n"
      "Icon=" + icon + "\n"
      "Exec=" + program + " %f\n";

  // Nemo: shown for one selected item, %F being its path, which Nemo puts
  // in double quotes with the characters that matter there escaped.
  std::string nemo =
      "[Nemo Action]\n"
      "Name=" + label + "\n"
      "Icon-Name=" + icon + "\n"
      "Exec=" + program + " %F\n"
      "Selection=s\n"
      "Extensions=any;\n"
      "Quote=double\n";

  // FileManager-Actions: shown for one selected local item, %f being its path.
  std::string fma =
      "[Desktop Entry]\n"
      "Type=Action\n"
      "Name=" + label + "\n"
      "Icon=" + icon + "\n"
      "Profiles=share;\n"
      "\n"
      "[X-Action-Profile share]\n"
      "Name=" + label + "\n"
      "Exec=" + program + " %f\n"
      "MimeTypes=all/all;\n"
      "Schemes=file;\n"
      "SelectionCount==1\n";

  return {
      {data_home / "kio" / "servicemenus" / "ostrel-share.desktop", std::move(kde), true},
      {data_home / "nemo" / "actions" / "ostrel-share.nemo_action", std::move(nemo), false},
      {data_home / "file-manager" / "actions" / "ostrel-share.desktop", std::move(fma), false},
  };
}

void write_action_files(const std::vector<ActionFile>& files) {
  for (const auto& f : files) {
    if (up_to_date(f)) continue;
    (void)shell::write_file_replacing(f.path, f.text,
                                      f.executable ? std::optional<fs::perms>(kExecutable) : std::nullopt);
  }
}

void register_file_manager_actions() {
  const std::string exe = shell::current_exe();
  // Without a path, entries already on disk stay as they are.
  if (exe.empty()) return;
  write_action_files(file_manager_action_files(shell::xdg_data_home(), exe));
}

}  // namespace ostrel::desktop
