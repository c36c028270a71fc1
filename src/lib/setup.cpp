#include "src/lib/setup.hpp"

#include <boost/asio/post.hpp>

#include <cmath>
#include <cstdlib>

#include "src/lib/engines.hpp"
#include "src/lib/picture.hpp"
#include "src/lib/second_launch.hpp"
#include "src/lib/view.hpp"
#include "platform/embedded.hpp"
#include "support/log.hpp"

extern const ostrel::EmbeddedFile ostrel_desktop_icons[];
extern const std::size_t ostrel_desktop_icons_count;

// g++ 12 misreads the frame allocation of Asio's awaitables inlined here
// (operator new and delete of the frame are a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::desktop {

using shell::MenuEntry;
using shell::MenuItem;

bool has_background_arg(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--background") return true;
  }
  return false;
}

bool config_is_empty(ClientConfig config) { return config.folders.empty(); }

std::span<const std::uint8_t> neutral_tray_png() {
  for (std::size_t i = 0; i < ostrel_desktop_icons_count; ++i) {
    if (std::string_view(ostrel_desktop_icons[i].name) == "tray-neutral.png")
      return {ostrel_desktop_icons[i].data, ostrel_desktop_icons[i].size};
  }
  return {};
}

namespace {

// The round mask: alpha times (20 − distance from the centre), within 0..1.
void apply_round_mask(Image& img) {
  for (std::uint32_t y = 0; y < 40; ++y) {
    for (std::uint32_t x = 0; x < 40; ++x) {
      float cx = static_cast<float>(x) + 0.5f, cy = static_cast<float>(y) + 0.5f;
      float d = std::sqrt((cx - 20.0f) * (cx - 20.0f) + (cy - 20.0f) * (cy - 20.0f));
      float m = std::clamp(20.0f - d, 0.0f, 1.0f);
      std::uint8_t& a = img.rgba[(y * 40 + x) * 4 + 3];
      a = static_cast<std::uint8_t>(std::clamp(static_cast<float>(a) * m, 0.0f, 255.0f));
    }
  }
}

Image default_avatar() {
  Image img;
  img.width = img.height = 40;
  img.rgba.resize(40 * 40 * 4);
  for (std::uint32_t y = 0; y < 40; ++y) {
    for (std::uint32_t x = 0; x < 40; ++x) {
      float cx = static_cast<float>(x) + 0.5f, cy = static_cast<float>(y) + 0.5f;
      float hx = cx - 20.0f, hy = cy - 15.2f;
      bool head = std::sqrt(hx * hx + hy * hy) < 6.8f;
      float sx = (cx - 20.0f) / 12.0f, sy = (cy - 34.4f) / 9.6f;
      bool shoulders = sx * sx + sy * sy < 1.0f;
      std::uint8_t* p = &img.rgba[(y * 40 + x) * 4];
      if (head || shoulders) {
        p[0] = 255, p[1] = 255, p[2] = 255, p[3] = 235;
      } else {
        p[0] = 31, p[1] = 111, p[2] = 224, p[3] = 255;
      }
    }
  }
  apply_round_mask(img);
  return img;
}

double sinc(double x) {
  if (x == 0.0) return 1.0;
  double px = M_PI * x;
  return std::sin(px) / px;
}
double lanczos3(double x) { return std::abs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0; }

// Resamples one dimension with the Lanczos-3 filter into a dw × dh RGBA
// buffer; `at(line, i, c)` reads channel c of sample i along the resampled
// dimension on the given line of the source, so that the source need not be
// copied.
template <class At>
std::vector<double> resample(At at, std::uint32_t sw, std::uint32_t sh, std::uint32_t dw, std::uint32_t dh,
                             bool horizontal) {
  std::vector<double> out(static_cast<std::size_t>(dw) * dh * 4, 0.0);
  const std::uint32_t n_src = horizontal ? sw : sh, n_dst = horizontal ? dw : dh;
  const double scale = static_cast<double>(n_src) / n_dst;
  const double support = 3.0 * std::max(scale, 1.0);
  const double fscale = std::max(scale, 1.0);
  for (std::uint32_t o = 0; o < n_dst; ++o) {
    double centre = (o + 0.5) * scale;
    int lo = static_cast<int>(std::floor(centre - support));
    int hi = static_cast<int>(std::ceil(centre + support));
    std::vector<std::pair<std::uint32_t, double>> taps;
    double sum = 0;
    for (int i = std::max(lo, 0); i < std::min(hi, static_cast<int>(n_src)); ++i) {
      double w = lanczos3((i + 0.5 - centre) / fscale);
      if (w == 0.0) continue;
      taps.emplace_back(static_cast<std::uint32_t>(i), w);
      sum += w;
    }
    if (sum == 0) continue;
    const std::uint32_t lines = horizontal ? sh : sw;
    for (std::uint32_t l = 0; l < lines; ++l) {
      for (int c = 0; c < 4; ++c) {
        double acc = 0;
        for (auto [i, w] : taps) acc += at(l, i, c) * w;
        std::size_t di = horizontal ? (static_cast<std::size_t>(l) * dw + o) : (static_cast<std::size_t>(o) * dw + l);
        out[di * 4 + c] = acc / sum;
      }
    }
  }
  return out;
}

}  // namespace

Image avatar_icon(std::optional<std::span<const std::uint8_t>> bytes) {
  if (!bytes) return default_avatar();
  auto decoded = decode_picture(*bytes, 40);
  if (!decoded || decoded->width == 0 || decoded->height == 0) return default_avatar();
  const Image& pic = *decoded;
  std::uint32_t s = std::min(pic.width, pic.height);
  std::uint32_t left = (pic.width - s) / 2, top = (pic.height - s) / 2;
  // The centred square read in place, a row of 40 at a time: besides the
  // decoded picture only 40 × s samples are held.
  auto in_square = [&](std::uint32_t y, std::uint32_t x, int c) -> double {
    return pic.rgba[((static_cast<std::size_t>(y) + top) * pic.width + x + left) * 4 + static_cast<std::size_t>(c)];
  };
  auto h = resample(in_square, s, s, 40, s, true);
  auto in_rows = [&](std::uint32_t x, std::uint32_t y, int c) -> double {
    return h[(static_cast<std::size_t>(y) * 40 + x) * 4 + static_cast<std::size_t>(c)];
  };
  auto v = resample(in_rows, 40, s, 40, 40, false);
  Image img;
  img.width = img.height = 40;
  img.rgba.resize(40 * 40 * 4);
  for (std::size_t i = 0; i < img.rgba.size(); ++i)
    img.rgba[i] = static_cast<std::uint8_t>(std::clamp(std::round(v[i]), 0.0, 255.0));
  apply_round_mask(img);
  return img;
}

Status setup_app(const AppHandle& app) {
  shell::App& shell = app->app();
  Services& sv = app->services;

  // 1. Application menu.
  auto menu = sv.build_app_menu(app);
  if (!menu) return std::move(menu).error();
  if (Status s = shell.set_app_menu(*menu); !s) return s;

  // 2. Deep links.
  std::weak_ptr<Desktop> weak = app;
  shell.listen(std::string(shell::kDeepLinkEvent), [weak](const std::string& payload) {
    if (auto a = weak.lock()) on_deep_link_urls(a, payload);
  });
  (void)shell.register_deep_link_schemes();

  // 3. The Explorer verb, at every start, never waited for.
  auto verb = sv.register_explorer_verb;
  boost::asio::post(app->runtime->blocking(), [verb] {
    try {
      if (verb) verb();
    } catch (const std::exception&) {
    }
  });

  // 4. A path to share from the command line (the first "--share" only).
  const auto& args = shell.args();
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--share") continue;
    if (i + 1 < args.size()) sv.share_path(app, args[i + 1]);
    break;
  }

  // 5. Saved theme and the first view.
  refresh_view(app);

  // 6. The tray menu's items.
  auto status = MenuItem::create("status", "⚪ Démarrage…", false);
  Image avatar = avatar_icon(std::nullopt);
  auto account = MenuItem::create("web", "Ostrel", true, std::nullopt, avatar);
  auto acc_sub = MenuItem::create("acc-sub", " ", false);
  auto acc_usage = MenuItem::create("acc-usage", " ", false);
  auto update = MenuItem::create("update", "Ostrel est à jour (0.1.25)", false);
  auto web = MenuItem::create("web", "Ouvrir l'explorateur", true);
  auto browser = MenuItem::create("browser", "Ouvrir Ostrel web (navigateur)", true);
  auto open = MenuItem::create("open", "Ouvrir le dossier Ostrel", true);
  auto sync = MenuItem::create("sync", "Synchroniser maintenant", true);
  auto settings = MenuItem::create("settings", "Réglages…", true);
  auto quit = MenuItem::create("quit", "Quitter Ostrel", true);

  // 7. The tray menu, top to bottom.
  auto tray_menu = shell::Menu::make({
      MenuEntry::of(account), MenuEntry::of(acc_sub), MenuEntry::of(acc_usage), MenuEntry::separator(),
      MenuEntry::of(status), MenuEntry::separator(), MenuEntry::of(web), MenuEntry::of(browser),
      MenuEntry::of(open), MenuEntry::of(sync), MenuEntry::of(settings), MenuEntry::separator(),
      MenuEntry::of(update), MenuEntry::separator(), MenuEntry::of(quit),
  });

  // 8. The status line and the account block.
  app->host.status_item.set(status);
  app->host.account_items.set(AccountItems{account, acc_sub, acc_usage});

  // 9. Account and notices loops; first, in the change lane, the report of an
  // earlier wipe the server has not taken yet.
  spawn_detached(app, sv.report_pending_wipe(app));
  spawn_detached(app, sv.account_loop(app));
  spawn_detached(app, sv.notices_loop(app));

  // 10. The update line.
  app->host.update_item.set(update);

  // 11. The tray icon.
  auto png = decode_png(neutral_tray_png());
  if (!png) return std::move(png).error();
  shell::TrayOptions tray;
  tray.id = "main";
  tray.icon = std::move(png).value();
  tray.tooltip = "Ostrel";
  tray.menu = tray_menu;
  // The tray menu's items carry bare ids.
  tray.on_menu_event = [weak](const std::string& id) {
    if (auto a = weak.lock()) a->services.on_tray_menu_event(a, id);
  };
  tray.on_icon_event = [weak](const shell::TrayIconEvent& e) {
    if (auto a = weak.lock()) a->services.on_tray_icon_event(a, e);
  };
  auto created = shell.create_tray(std::move(tray));
  if (!created) return std::move(created).error();

  // 12. Autostart refresh: an entry that is on is written again.
  auto enabled = shell.autostart().is_enabled();
  if (enabled.ok() && *enabled) {
    (void)shell.autostart().disable();
    (void)shell.autostart().enable();
  }

  // 13. The main window, unless started in the background with folders configured.
  bool background = has_background_arg(args);
  auto config = try_load_config();
  bool stay_hidden = background && config && !config_is_empty(std::move(*config));
  if (!stay_hidden) show_main_window(app);

  // 14. Engines and the tray animation.
  spawn_detached(app, start_engines_in_lane(app));
  spawn_detached(app, sv.tray_animation_task(app));

  // 15. Power and lock watch.
  sv.start_power_watch(app);

  // 16. Update watcher.
  sv.spawn_update_watcher(app);

  // 17. The mirror view at start when asked.
  if (std::getenv("OSTREL_OPEN_MIRROR") != nullptr) spawn_detached(app, sv.startup_mirror_task(app));

  return {};
}

}  // namespace ostrel::desktop
