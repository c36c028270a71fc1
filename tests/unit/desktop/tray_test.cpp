// The tray images, the animation's decisions tick by tick, and the animation
// task driving the in-memory tray on a manual clock.
#include "host_fixture.hpp"

#include <cmath>

#include "src/desktop/tray.hpp"

namespace desktop_test {
namespace {

using namespace host_test;
using namespace std::chrono_literals;

Image decoded(std::span<const std::uint8_t> png) {
  auto img = decode_png(png);
  EXPECT_TRUE(img.ok());
  return img ? *img : Image{};
}

struct Px {
  int r, g, b, a;
};
Px at(const Image& img, int x, int y) {
  const auto* p = &img.rgba[(static_cast<std::size_t>(y) * img.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}
bool near(Px p, int r, int g, int b) {
  return p.a == 255 && std::abs(p.r - r) <= 6 && std::abs(p.g - g) <= 6 && std::abs(p.b - b) <= 6;
}

TEST(TrayImages, SizesBadgesAndTheCutOutRing) {
  struct Row {
    std::uint8_t state;
    int r, g, b;
    int ring_x, ring_y;  // a pixel of the cut-out ring (2 pixels past the badge's edge)
  };
  const Image neutral = decoded(tray_state_png(0));
  ASSERT_EQ(neutral.width, 44u);
  ASSERT_EQ(neutral.height, 44u);
  EXPECT_EQ(at(neutral, 0, 0).a, 0);                  // transparent background
  EXPECT_TRUE(near(at(neutral, 18, 14), 255, 255, 255));  // the cloud's puff
  EXPECT_TRUE(near(at(neutral, 18, 5), 32, 113, 222));     // top of the gradient
  EXPECT_EQ(at(neutral, 25, 30).a, 255);              // base picture where badges cut their ring
  EXPECT_EQ(at(neutral, 26, 31).a, 255);
  EXPECT_EQ(at(neutral, 38, 38).a, 0);                // no badge
  const auto st2 = tray_state_png(2), st0 = tray_state_png(0);
  EXPECT_TRUE(std::equal(st2.begin(), st2.end(), st0.begin(), st0.end()));

  for (const Row& row : std::vector<Row>{{1, 34, 176, 94, 26, 31}, {3, 120, 128, 142, 25, 30}, {4, 230, 145, 20, 26, 31}, {5, 222, 55, 45, 26, 31}}) {
    const Image img = decoded(tray_state_png(row.state));
    ASSERT_EQ(img.width, 44u);
    EXPECT_TRUE(near(at(img, 34, 33), row.r, row.g, row.b)) << int(row.state);
    EXPECT_EQ(at(img, row.ring_x, row.ring_y).a, 0) << int(row.state);
    EXPECT_TRUE(near(at(img, 18, 14), 255, 255, 255)) << int(row.state);
  }
  // The pause sign: white bars either side of the grey centre.
  const Image paused = decoded(tray_state_png(3));
  EXPECT_TRUE(near(at(paused, 31, 33), 255, 255, 255));
  EXPECT_TRUE(near(at(paused, 36, 33), 255, 255, 255));
}

TEST(TrayImages, TheRingsGapTurnsAnEighthClockwiseEachFrame) {
  for (unsigned f = 0; f < 8; ++f) {
    const Image img = decoded(tray_frame_png(f));
    ASSERT_EQ(img.width, 44u);
    EXPECT_TRUE(near(at(img, 34, 33), 47, 128, 237)) << f;  // blue dot inside the ring
    const double pi = std::acos(-1.0);
    // The middle of the gap (45° past its start), and the opposite side of the ring.
    const double gap = (45.0 * f + 45.0) * pi / 180.0, ring = gap + pi;
    auto px = [&](double a) {
      return at(img, static_cast<int>(34.0 + 4.5 * std::sin(a)), static_cast<int>(33.0 - 4.5 * std::cos(a)));
    };
    EXPECT_TRUE(near(px(gap), 47, 128, 237)) << f;
    EXPECT_TRUE(near(px(ring), 255, 255, 255)) << f;
  }
}

// What a run of ticks shows: "f3" an animation frame, "s1" a static image, "-" nothing.
struct Timeline {
  TrayAnimator animator;
  MonoTime t0 = MonoTime(std::chrono::seconds(1000));
  std::optional<MonoTime> since;
  std::string tick(Duration at, std::uint8_t state) {
    auto step = animator.tick(state, since, t0 + at);
    if (step.clear_syncing_since) since.reset();
    if (step.frame) return "f" + std::to_string(*step.frame);
    if (step.still) return "s" + std::to_string(*step.still);
    return "-";
  }
};

TEST(TrayAnimation, FirstTickSetsTheNeutralImageOnceOnly) {
  Timeline tl;
  EXPECT_EQ(tl.tick(0ms, 0), "s0");
  EXPECT_EQ(tl.tick(200ms, 0), "-");
  EXPECT_EQ(tl.tick(400ms, 0), "-");
}

TEST(TrayAnimation, ThreeSecondsOfSyncingTurnsThroughTheFramesThenTheStaticImage) {
  Timeline tl;
  tl.since = tl.t0;
  std::vector<std::string> got;
  for (int i = 0; i < 15; ++i) got.push_back(tl.tick(i * 200ms, 2));
  EXPECT_EQ(got, (std::vector<std::string>{"f1", "f2", "f3", "f4", "f5", "f6", "f7", "f0", "f1", "f2", "f3", "f4",
                                           "f5", "f6", "f7"}));
  EXPECT_EQ(tl.tick(3000ms, 1), "s1");
  EXPECT_FALSE(tl.since);
  EXPECT_EQ(tl.tick(3200ms, 1), "-");
}

TEST(TrayAnimation, AShortSyncStillTurnsForItsTail) {
  Timeline tl;
  EXPECT_EQ(tl.tick(0ms, 1), "s1");
  tl.since = tl.t0 + 100ms;  // reported syncing at 100 ms, up to date at 400 ms
  EXPECT_EQ(tl.tick(200ms, 2), "f1");
  std::vector<std::string> got;
  for (auto t : {400ms, 600ms, 800ms, 1000ms, 1200ms, 1400ms}) got.push_back(tl.tick(t, 1));
  // 1.2 s after 100 ms: the tick at 1400 ms is the first outside the tail.
  EXPECT_EQ(got, (std::vector<std::string>{"f2", "f3", "f4", "f5", "f6", "s1"}));
  EXPECT_FALSE(tl.since);
}

TEST(TrayAnimation, SignInNeededShowsItsImageAfterTheTailAndChangesInsideATickAreUnseen) {
  Timeline tl;
  tl.since = tl.t0;
  EXPECT_EQ(tl.tick(0ms, 2), "f1");
  EXPECT_EQ(tl.tick(1000ms, 5), "f2");
  EXPECT_EQ(tl.tick(1200ms, 5), "s5");
  EXPECT_EQ(tl.tick(1400ms, 1), "s1");
  // 1 -> 4 -> 1 between two ticks: the tick reads 1, which shows already.
  EXPECT_EQ(tl.tick(1600ms, 1), "-");
  // A syncing instant later than now counts as no time elapsed.
  tl.since = tl.t0 + 10s;
  EXPECT_EQ(tl.tick(1800ms, 1), "f3");
}

TEST(TrayMenu, TheClickedIdGoesUnchangedToTheMenuActions) {
  HostFixture fx(false);
  std::vector<std::string> seen;
  fx.desktop->services.on_menu_event = [&](AppHandle, const std::string& id) { seen.push_back(id); };
  const std::vector<std::string> ids = {"web", "quit", "app:quit", "", "Réglages…"};
  for (const auto& id : ids) on_tray_menu_event(fx.desktop, id);
  EXPECT_EQ(seen, ids);
}

TEST(TrayAnimation, TheTaskDrawsTheTrayOnTheClockItIsGiven) {
  ManualClock clock;
  HostFixture fx(false, {"ostrel-desktop"}, &clock);
  ASSERT_TRUE(fx.start().ok());
  shell::TrayOptions tray;
  tray.id = "main";
  tray.icon = decoded(tray_state_png(0));
  ASSERT_TRUE(fx.app->create_tray(std::move(tray)).ok());
  auto memory = fx.app->memory_tray("main");
  spawn_detached(fx.desktop, tray_animation_task(fx.desktop));
  // The first tick, due at once, sets the neutral image although it shows already.
  ASSERT_TRUE(eventually([&] { return memory->icon_changes() == 1; }));

  fx.desktop->host.syncing_since.set(clock.now());
  fx.desktop->host.tray_state.set(TrayState::Syncing);
  for (int i = 1; i <= 15; ++i) {
    clock.advance(200ms);
    ASSERT_TRUE(eventually([&] { return memory->icon_changes() == 1 + i; })) << i;
    EXPECT_EQ(memory->icon().rgba, decoded(tray_frame_png(i % 8)).rgba) << i;
  }
  fx.desktop->host.tray_state.set(TrayState::UpToDate);
  clock.advance(200ms);
  ASSERT_TRUE(eventually([&] { return memory->icon_changes() == 17; }));
  EXPECT_EQ(memory->icon().rgba, decoded(tray_state_png(1)).rgba);
  EXPECT_TRUE(eventually([&] { return !fx.desktop->host.syncing_since.copy(); }));
}

}  // namespace
}  // namespace desktop_test
