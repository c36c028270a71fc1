// Settling a conflict pair by the user's choice, and opening both versions
// to compare them.
//
// `mine`: the conflict copy replaces the file; `server`: the copy goes to the
// program's trash ("corbeille/conflits-{secs}/{copy}"); `both`: no file
// changes and the engine forgets the pair. The paths come from the page:
// each must be relative, without "..", and reached without a link below the
// folder's root, or nothing is touched. Comparing opens each file with its
// default program, except a file the desktop would run (executable, desktop
// entry, script), which is shown in the file manager instead.
#pragma once

#include <optional>
#include <string>

#include "config/client_config.hpp"
#include "src/lib/commands.hpp"

namespace ostrel::desktop {

Task<Status> resolve_conflict(AppHandle app, std::optional<std::string> folder, std::string copy,
                              std::string original, std::string choice);

Status compare_conflict(const AppHandle& app, const std::optional<std::string>& folder, const std::string& copy,
                        const std::string& original);

// Whether opening the file would run it rather than show it.
bool opens_as_program(const std::filesystem::path& file);

void register_conflict_commands(CommandBodies& bodies);

}  // namespace ostrel::desktop
