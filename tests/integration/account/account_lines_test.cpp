// The tray account lines against the test server: name, server line, usage,
// and the avatar fetched under the encoded login, cropped and masked.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "jpeg_fixture.hpp"
#include "signed_in.hpp"
#include "src/account/account_lines.hpp"
#include "src/lib/setup.hpp"

namespace host_test {
namespace {

// A 1000 × 500 JPEG: red left quarter, green middle half, blue right quarter.
std::string three_band_jpeg() {
  const std::uint32_t w = 1000, h = 500;
  auto bytes = encode_jpeg(w, h, [&](std::uint32_t, unsigned char* row) {
    for (std::uint32_t x = 0; x < w; ++x) {
      unsigned char* p = &row[x * 3];
      p[0] = x < 250 ? 255 : 0;
      p[1] = (x >= 250 && x < 750) ? 255 : 0;
      p[2] = x >= 750 ? 255 : 0;
    }
  });
  return std::string(bytes.begin(), bytes.end());
}

struct Lines : SignedIn {
  AccountItems items{shell::MenuItem::create("web", "Ostrel", true, std::nullopt, avatar_icon(std::nullopt)),
                     shell::MenuItem::create("acc-sub", " ", false), shell::MenuItem::create("acc-usage", " ", false)};
  explicit Lines(std::vector<ts::UserSpec> users = {}, const Clock* clock = nullptr)
      : SignedIn(clock, std::move(users)) {
    desktop->host.account_items.set(items);
  }
  void sign_in_as(const std::string& login) {
    std::string dev;
    auto token = server->sign_in(login, "poste", &dev);
    ASSERT_TRUE(token.ok());
    auto c = *load_config();
    c.login = login;
    c.token = *token;
    save(c);
  }
};

TEST(AccountLines, NameServerUsageAndTheCroppedAvatar) {
  ts::UserSpec user;
  user.login = "a@é";
  user.password = "pw";
  user.display_name = " Zoé ";
  user.quota_bytes = 0;
  user.avatar = three_band_jpeg();
  Lines fx({user});
  fx.sign_in_as("a@é");
  fx.runtime.block_on(refresh_account(fx.desktop));
  EXPECT_EQ(fx.items.web->text(), " Zoé ");
  EXPECT_EQ(fx.items.sub->text(), "a@é · " + fx.server->base_url().substr(7));
  EXPECT_EQ(fx.items.usage->text(), "0 o utilisés sur 0 o");
  EXPECT_EQ(fx.requests_to("/api/avatars/a%40%C3%A9").size(), 1u);
  auto icon = fx.items.web->icon();
  ASSERT_TRUE(icon);
  ASSERT_EQ(icon->width, 40u);
  ASSERT_EQ(icon->rgba.size(), 6400u);
  auto px = [&](int x, int y) { return &icon->rgba[(static_cast<std::size_t>(y) * 40 + x) * 4]; };
  // The middle square only: green from edge to edge, round mask, clear corners.
  for (int x : {2, 20, 37}) {
    EXPECT_LT(px(x, 20)[0], 40) << x;
    EXPECT_GT(px(x, 20)[1], 215) << x;
    EXPECT_LT(px(x, 20)[2], 40) << x;
  }
  EXPECT_EQ(px(20, 20)[3], 255);
  EXPECT_EQ(px(0, 0)[3], 0);
  EXPECT_EQ(px(39, 39)[3], 0);
}

// The picture is decoded on the blocking pool, and the same bytes at the next
// refresh are not decoded again: with every blocking worker held, the second
// refresh still completes with the same icon.
TEST(AccountLines, TheSamePictureIsNotDecodedAgain) {
  ts::UserSpec user;
  user.login = "zoe";
  user.password = "pw";
  user.avatar = three_band_jpeg();
  Lines fx({user});
  fx.sign_in_as("zoe");
  fx.runtime.block_on(refresh_account(fx.desktop));
  auto first = fx.items.web->icon();
  ASSERT_TRUE(first);
  ASSERT_NE(first->rgba, avatar_icon(std::nullopt).rgba);

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> held{0};
  for (int i = 0; i < 2; ++i)
    boost::asio::post(fx.runtime.blocking(), [&held, released] {
      ++held;
      released.wait();
    });
  ASSERT_TRUE(eventually([&] { return held.load() == 2; }));
  fx.items.web->set_icon(avatar_icon(std::nullopt));
  std::atomic<bool> done{false};
  spawn_detached(fx.desktop, [](AppHandle app, std::atomic<bool>* flag) -> Task<void> {
    co_await refresh_account(app);
    *flag = true;
  }(fx.desktop, &done));
  const bool finished = eventually([&] { return done.load(); });
  release.set_value();
  ASSERT_TRUE(finished);
  EXPECT_EQ(fx.requests_to("/api/avatars/zoe").size(), 2u);
  ASSERT_TRUE(fx.items.web->icon());
  EXPECT_EQ(fx.items.web->icon()->rgba, first->rgba);
}

TEST(AccountLines, FailuresShowWhatCouldBeLearnt) {
  Lines fx;
  fx.runtime.block_on(refresh_account(fx.desktop));
  EXPECT_EQ(fx.items.web->text(), "alice");  // no display name
  EXPECT_EQ(fx.items.usage->text(), "0 o utilisés · espace illimité");
  EXPECT_TRUE(fx.requests_to("/api/avatars/alice").empty());  // has_avatar false
  // /api/server/info failing later: the usage line keeps its figures.
  ts::Fault f;
  f.path = "/api/server/info";
  f.status = 500;
  fx.server->add_fault(f);
  fx.runtime.block_on(refresh_account(fx.desktop));
  EXPECT_EQ(fx.items.usage->text(), "0 o utilisés · espace illimité");
  // Signed out: the signed-out block, no request.
  fs::remove(fx.dir.path() / "client.json");
  fx.server->clear_requests();
  fx.runtime.block_on(refresh_account(fx.desktop));
  EXPECT_EQ(fx.items.web->text(), "Non connecté");
  EXPECT_EQ(fx.items.sub->text(), "Ouvrez les réglages pour vous connecter");
  EXPECT_EQ(fx.items.usage->text(), " ");
  EXPECT_EQ(fx.items.web->icon()->rgba, avatar_icon(std::nullopt).rgba);
  EXPECT_TRUE(fx.server->requests().empty());
}

TEST(AccountLoop, NextPassSixHundredSecondsAfterTheEndOfThePrevious) {
  ManualClock clock;
  Lines fx({}, &clock);
  spawn_detached(fx.desktop, account_loop(fx.desktop));
  ASSERT_TRUE(eventually([&] { return clock.pending() == 1; }));
  EXPECT_EQ(fx.requests_to("/api/me").size(), 1u);
  EXPECT_EQ(clock.next_due(), clock.now() + std::chrono::seconds(600));
  clock.advance(std::chrono::seconds(599));
  EXPECT_EQ(fx.requests_to("/api/me").size(), 1u);
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(eventually([&] { return fx.requests_to("/api/me").size() == 2 && clock.pending() == 1; }));
}

}  // namespace
}  // namespace host_test
