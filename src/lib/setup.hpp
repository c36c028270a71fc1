// The setup routine: what turns a freshly started shell (loop ready, window
// `main` created hidden) into the running client: application menu, deep
// links, the Explorer verb, a path to share from the command line, the first
// `view`, the tray menu and icon, the autostart refresh, the main window when
// it is needed, and the long-lived tasks (engines, tray animation, power
// watch, update watcher, the mirror view when asked).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/client_config.hpp"
#include "src/lib/host.hpp"
#include "platform/image.hpp"

namespace ostrel::desktop {

Status setup_app(const AppHandle& app);

bool has_background_arg(const std::vector<std::string>& args);
bool config_is_empty(ClientConfig config);

// The 40 × 40 account picture: the default drawing without bytes or when they
// cannot be decoded, else the centred square of the picture, masked round. A
// decode stopped by the abort of its blocking job throws it (decode_picture).
Image avatar_icon(std::optional<std::span<const std::uint8_t>> bytes);

// The tray's neutral image (44 × 44 PNG) carried by the program.
std::span<const std::uint8_t> neutral_tray_png();

}  // namespace ostrel::desktop
