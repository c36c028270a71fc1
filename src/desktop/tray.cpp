/*
 * Chooses the tray icon from the state shared in app->host and routes the tray's menu and click
 * events. At each timer tick, tray_animation_task copies that state and gives it to
 * TrayAnimator::tick, which answers with a next frame, a new still image or no change. The task
 * then looks up the embedded PNG and hands it to the shell.
 */
#include "src/desktop/tray.hpp"

#include <string_view>

#include "platform/embedded.hpp"
#include "runtime/select.hpp"

extern const ostrel::EmbeddedFile ostrel_desktop_icons[];
extern const std::size_t ostrel_desktop_icons_count;

// g++ 12 misreads the frame allocation of Asio's awaitables (a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::desktop {

namespace {

// The span points into the embedded data without copying it; an unknown name gives an empty span.
std::span<const std::uint8_t> icon_named(std::string_view name) {
  for (std::size_t i = 0; i < ostrel_desktop_icons_count; ++i) {
    if (std::string_view(ostrel_desktop_icons[i].name) == name)
      return {ostrel_desktop_icons[i].data, ostrel_desktop_icons[i].size};
  }
  return {};
}

}  // namespace

// States 1 to 5 have their own image; 0 or, say, 7 falls back to the neutral one.
std::span<const std::uint8_t> tray_state_png(std::uint8_t state) {
  if (state == 0 || state > 5) return icon_named("tray-neutral.png");
  return icon_named("tray-state-" + std::to_string(state) + ".png");
}

std::span<const std::uint8_t> tray_frame_png(unsigned frame) {
  return icon_named("tray-frame-" + std::to_string(frame % 8) + ".png");
}

void set_tray_icon(const AppHandle& app, std::span<const std::uint8_t> png) {
  shell::set_tray_icon_png(app->app(), "main", png);
}

void on_tray_menu_event(const AppHandle& app, const std::string& id) { app->services.on_menu_event(app, id); }

void on_tray_icon_event(const AppHandle& app, const shell::TrayIconEvent& e) {
  using K = shell::TrayIconEvent::Kind;
  // A single click acts on release only, so one press and release does not show the window twice.
  if (e.button != shell::TrayIconEvent::Button::Left) return;
  if ((e.kind == K::Click && e.state == shell::TrayIconEvent::State::Up) || e.kind == K::DoubleClick)
    show_main_window(app);
}

// Animates while syncing and, once the state has changed, until kSyncAnimationTail has passed
// since `since`.
TrayAnimator::Step TrayAnimator::tick(std::uint8_t state, std::optional<MonoTime> since, MonoTime now) {
  constexpr auto kSyncing = static_cast<std::uint8_t>(TrayState::Syncing);
  bool animate = state == kSyncing;
  if (!animate && since) {
    // An instant later than now counts as no time elapsed.
    const Duration elapsed = now > *since ? now - *since : Duration::zero();
    animate = elapsed < kSyncAnimationTail;
  }
  Step step;
  if (animate) {
    // Advances before showing and wraps around: 7 is followed by 0.
    frame = (frame + 1) % 8;
    // Recorded so that the first still state after an animation counts as a change, even if it
    // equals the one shown before syncing.
    last_shown = kSyncing;
    step.frame = frame;
    return step;
  }
  step.clear_syncing_since = true;
  // An unchanged state leaves `still` empty, which spares setting the same icon at every tick.
  if (state != last_shown) {
    step.still = state;
    last_shown = state;
  }
  return step;
}

Task<void> tray_animation_task(AppHandle app) {
  const Clock& clock = *app->clock;
  // Late ticks are not skipped: they fire back to back.
  Interval timer(clock, clock.now(), kTrayTick);
  TrayAnimator animator;
  for (;;) {
    co_await timer.tick();
    const auto state = static_cast<std::uint8_t>(app->host.tray_state.copy());
    const std::optional<MonoTime> since = app->host.syncing_since.copy();
    const TrayAnimator::Step step = animator.tick(state, since, clock.now());
    if (step.frame) {
      set_tray_icon(app, tray_frame_png(*step.frame));
      continue;
    }
    // Reached only when nothing is animated: clearing the instant earlier would cut the tail
    // short.
    if (step.clear_syncing_since) app->host.syncing_since.set(std::nullopt);
    if (step.still) set_tray_icon(app, tray_state_png(*step.still));
  }
}

}  // namespace ostrel::desktop
