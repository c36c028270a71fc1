// The tray icon's images, its handlers and the animation task that draws the
// icon from the Host's tray state.
//
// The images are 44 × 44 RGBA PNGs carried by the program (src/icons, drawn by
// scripts/draw-tray-icons.py). The animation task ticks every 200 ms on the
// handle's clock, never ends, and takes `tray_state` and `syncing_since` one
// after the other, never both.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "src/lib/host.hpp"

namespace ostrel::desktop {

// The static image of a tray state (0..5); state 2 and unknown states give the neutral image.
std::span<const std::uint8_t> tray_state_png(std::uint8_t state);
// Animation frame 0..7 (taken modulo 8).
std::span<const std::uint8_t> tray_frame_png(unsigned frame);

// Sets the image of the tray icon "main" from PNG data; a missing icon,
// undecodable data or a refused change is ignored.
void set_tray_icon(const AppHandle& app, std::span<const std::uint8_t> png);

// The tray menu's handler: the clicked item's id goes unchanged to the menu actions.
void on_tray_menu_event(const AppHandle& app, const std::string& id);

// The icon's handler: a left click on release, or a left double click, shows the settings window.
void on_tray_icon_event(const AppHandle& app, const shell::TrayIconEvent& event);

// How long a synchronisation keeps the icon turning after it was first reported.
inline constexpr Duration kSyncAnimationTail = std::chrono::milliseconds(1200);
inline constexpr Duration kTrayTick = std::chrono::milliseconds(200);

// The animation task's decision at one tick, apart from its effects.
struct TrayAnimator {
  struct Step {
    std::optional<unsigned> frame;        // an animation frame to show
    std::optional<std::uint8_t> still;    // else a static image to show (none: keep)
    bool clear_syncing_since = false;
  };
  unsigned frame = 0;
  std::uint8_t last_shown = 255;  // no state shown yet: the first static decision sets an image

  Step tick(std::uint8_t state, std::optional<MonoTime> syncing_since, MonoTime now);
};

Task<void> tray_animation_task(AppHandle app);

}  // namespace ostrel::desktop
