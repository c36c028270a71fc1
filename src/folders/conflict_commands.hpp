// Settling a conflict pair by the user's choice, and opening both versions
// to compare them.
//
// `mine`: the conflict copy takes the file's place, and what the file held
// until then goes to the program's trash ("corbeille/conflits-{secs}/
// {original}"), the file's path holding one of the two at every instant
// (where the file system cannot exchange, the engines stop for the two
// steps, the pair is made to stand in the folder's state first (when that
// cannot be saved, nothing moves), and a second step that fails puts the
// original back; where even
// that fails, the reply says where the original is, and the engines never
// take the empty name for a deletion to send to the server: they take the
// missing original of a pair that still stands from the server);
// `server`: the copy goes there ("…/{copy}"); `both`: no file changes and
// the engine forgets the pair. A pair is answered once: an answer whose copy
// is gone, or is the one "both" kept, fails with "ce conflit est déjà résolu"
// and changes nothing. Answers run in the host's change lane, one at a time.
// Nothing in the trash is ever
// replaced: a taken name gets " (2)", " (3)"... The paths come from the page:
// each must be relative, without "..", reached without a link below the
// folder's root, and name a regular file (or nothing yet), not the root nor a
// folder; the two must differ. Otherwise nothing is touched. Comparing opens each file with its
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

// Ends once the opener has answered for both files (or failed for one).
Task<Status> compare_conflict(AppHandle app, std::optional<std::string> folder, std::string copy, std::string original);

// Whether opening the file would run it rather than show it.
bool opens_as_program(const std::filesystem::path& file);

void register_conflict_commands(CommandBodies& bodies);

}  // namespace ostrel::desktop
