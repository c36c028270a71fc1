// The exclusion rules of client.json: replacing the whole list (or restoring
// the built-in one), adding one name or type, removing one pattern. Each
// change is saved under the configuration lock and applied by a new start of
// the engines; a change that changes nothing (a pattern already there, one
// that is not there) neither saves nor restarts. Each holds the host's change
// lane from its load to its restart.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "src/lib/commands.hpp"
#include "src/lib/view.hpp"

namespace ostrel::desktop {

Task<Result<ViewSnapshot>> set_excludes(AppHandle app, std::optional<std::vector<std::string>> excludes);
Task<Result<ViewSnapshot>> add_exclude(AppHandle app, std::string pattern);
// The reply text "« {label} » ne sont plus ignorés : ils vont être synchronisés.".
Task<Result<std::string>> remove_exclude(AppHandle app, std::string pattern);

// Registers set_excludes, add_exclude and remove_exclude.
void register_exclude_commands(CommandBodies& bodies);

}  // namespace ostrel::desktop
