/*
 * Joins the folder features to the rest of the program at two points: the command table, filled by
 * handing the same bodies object to each feature's own registration, and the desktop handle, which
 * receives the services those commands later use.
 */
#include "src/folders/folder_registry.hpp"

#include <memory>
#include <string_view>
#include <vector>

#include "platform/embedded.hpp"
#include "platform/folder_services.hpp"
#include "src/folders/conflict_commands.hpp"
#include "src/folders/exclude_commands.hpp"
#include "src/folders/folder_lookup.hpp"
#include "src/folders/folder_pickers.hpp"
#include "src/folders/folder_setup.hpp"
#include "src/folders/mirror_listing.hpp"
#include "src/folders/selective_sync.hpp"
#include "src/folders/sync_control.hpp"

// Declared outside the namespace so that they name the global symbols. The count is separate
// because an array of unknown bound carries no size.
extern const ostrel::EmbeddedFile ostrel_manifest_icons[];
extern const unsigned long ostrel_manifest_icons_count;

namespace ostrel::desktop {

namespace {

// The program's icon as PNG bytes (the one of the application's manifest).
std::vector<std::uint8_t> program_icon_png() {
  for (unsigned long i = 0; i < ostrel_manifest_icons_count; ++i) {
    if (std::string_view(ostrel_manifest_icons[i].name) != "icon-32.png") continue;
    const auto& f = ostrel_manifest_icons[i];
    return std::vector<std::uint8_t>(f.data, f.data + f.size);
  }
  // No entry has that name: the folder look is then built with empty icon bytes.
  return {};
}

}  // namespace

void register_folder_commands(CommandBodies& bodies) {
  register_folder_setup_commands(bodies);
  register_sync_control_commands(bodies);
  register_exclude_commands(bodies);
  register_selective_sync_commands(bodies);
  register_mirror_commands(bodies);
  register_conflict_commands(bodies);
  register_folder_picker_commands(bodies);
  register_folder_lookup_commands(bodies);
}

void install_folder_services(Desktop& desktop) {
  // Held by shared pointers, which add_sync_folder copies into its background jobs, so a job keeps
  // its service alive while it runs.
  desktop.services.recycle_bin = std::make_shared<shell::GioRecycleBin>();
  desktop.services.folder_look = std::make_shared<shell::GioFolderLook>(shell::GioFolderLook::for_user(program_icon_png()));
}

}  // namespace ostrel::desktop
