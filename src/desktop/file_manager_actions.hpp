// The file managers' context-menu entry "Partager avec Ostrel…", which starts
// the program as {exe} --share {clicked path}, written for the current user
// at every start so that a moved program fixes its own entries:
//
//   {data}/kio/servicemenus/ostrel-share.desktop      KDE (Dolphin); executable
//   {data}/nemo/actions/ostrel-share.nemo_action      Nemo
//   {data}/file-manager/actions/ostrel-share.desktop  FileManager-Actions (Caja and others)
//
// {data} is $XDG_DATA_HOME, else ~/.local/share. Every Exec line is one
// argument vector in desktop-entry quoting (the program path in double
// quotes when it needs them, its '"', '`', '$' and '\' escaped, '%' doubled)
// followed by the file manager's code for one local path, which the file
// manager hands over as one argument of its own; no shell runs in between.
// Nothing removes the entries.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace ostrel::desktop {

inline constexpr const char* kShareLabel = "Partager avec Ostrel…";

struct ActionFile {
  std::filesystem::path path;
  std::string text;
  bool executable = false;
};

// The three entries for the program at `exe`, below `data_home`.
std::vector<ActionFile> file_manager_action_files(const std::filesystem::path& data_home, const std::string& exe);

// Writes each entry whose text (or executable mode) differs from what is on
// disk, through a temporary file renamed over it. Failures are ignored.
void write_action_files(const std::vector<ActionFile>& files);

// The entries of the running program (/proc/self/exe) under the user's data
// folder; nothing when the program's path cannot be had. Never fails, logs nothing.
void register_file_manager_actions();

}  // namespace ostrel::desktop
