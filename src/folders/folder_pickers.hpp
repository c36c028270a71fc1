// What the assistants of the settings page ask before adding a folder: a
// folder chosen in the system's chooser, the server's sub-folders, how much a
// local or a server folder holds, and the home folder. Nothing is changed.
//
// The chooser runs on the UI thread while the command's task awaits its
// answer. The local count stops at 200000 files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <utility>

#include "src/lib/commands.hpp"

namespace ostrel::desktop {

inline constexpr std::uint64_t kLocalStatsCap = 200000;

// (files, bytes) of the tree under the path: regular files only, links below
// the path neither followed nor counted, built-in ignored names skipped,
// unreadable entries skipped; stops once `cap` files are counted.
std::pair<std::uint64_t, std::uint64_t> local_stats_walk(const std::filesystem::path& path,
                                                         std::uint64_t cap = kLocalStatsCap);

// Registers pick_folder, server_dirs, local_stats, server_stats and home_dir.
void register_folder_picker_commands(CommandBodies& bodies);

}  // namespace ostrel::desktop
