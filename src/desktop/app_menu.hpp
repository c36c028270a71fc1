// The application menu: five submenus shown on the program's windows. Its own
// items carry ids "app:{word}", which the application menu's handler hands to
// on_menu_event without the prefix; the rest are the shell's predefined items.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "src/lib/host.hpp"

namespace ostrel::desktop {

// A plain enabled item "app:{word}"; a shortcut text that does not parse is dropped.
Result<std::shared_ptr<shell::MenuItem>> app_menu_item(const AppHandle& app, const std::string& word,
                                                       const std::string& text,
                                                       std::optional<std::string> shortcut = std::nullopt);

// The whole menu bar, built once by the setup routine.
Result<std::shared_ptr<shell::Menu>> build_app_menu(const AppHandle& app);

}  // namespace ostrel::desktop
