// The installation of the verified installer.
#include "runtime/select.hpp"
#include "src/lib/engines.hpp"
#include "src/updates/updates.hpp"
#include "support/log.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables (a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::desktop {

namespace {

constexpr int kMaxWaits = 60;
constexpr Duration kWaitStep = std::chrono::seconds(5);

void fail_installation(const AppHandle& app, const updates::Release& release, const Error& error) {
  const std::string message = "Installation impossible : " + error.message();
  publish_update_state(app, [&](UpdateState& s) {
    s = whole_state("error", release.version);
    s.message = message;
  });
  spawn_detached(app, start_engines_in_lane(app));
}

}  // namespace

Task<void> update_install(AppHandle app) {
  // 1. Copies of the release and of its verified bytes; the store keeps its own.
  std::optional<updates::Release> release;
  std::shared_ptr<const std::string> bytes;
  {
    auto store = update_store().lock();
    release = store->pending_update;
    bytes = store->downloaded_bytes;
  }
  if (!release || !bytes) co_return;

  // 2. Let a running synchronisation end, for at most 60 waits.
  const Clock& clock = *app->clock;
  for (int i = 0; i < kMaxWaits; ++i) {
    if (app->host.tray_state.copy() != TrayState::Syncing) break;
    publish_update_state(app, [](UpdateState& s) {
      s.phase = "waiting";
      s.message = "En attente de la fin de la synchronisation…";
    });
    co_await sleep_for(clock, kWaitStep);
  }

  // 3-4. Every engine stops before the installer takes over. From here to the
  // end no other change (a folder command, a sign-in) starts them again; a
  // failure restarts them once the lane is free.
  auto lane = co_await app->host.change_lane.lock();
  publish_update_state(app, [](UpdateState& s) {
    s.phase = "installing";
    s.message = "Installation…";
  });
  co_await stop_engines(app);

  // 5-6. The hand-over.
  shell::UpdateInstaller& installer = app->app().updater();
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
  if (Status installed = installer.install({data, bytes->size()}); !installed) {
    fail_installation(app, *release, installed.error());
    co_return;
  }

  // 7. Installed in place: the countdown, then the new program replaces this one.
  for (std::uint32_t n = 5; n >= 1; --n) {
    const std::string message = "Ostrel " + release->version + " est installé. Redémarrage dans " + std::to_string(n) + " s…";
    publish_update_state(app, [&](UpdateState& s) {
      s.phase = "installing";
      s.countdown = n;
      s.message = message;
    });
    co_await sleep_for(clock, std::chrono::seconds(1));
  }
  const auto& args = app->app().args();
  std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  if (Status restarted = installer.restart(rest); !restarted) {
    // The new program is in place but could not be started: say so and go on
    // syncing with this one rather than sit with the engines stopped.
    log::error(kLogTarget, "redémarrage impossible : {}", restarted.error().full());
    fail_installation(app, *release, restarted.error());
  }
}

}  // namespace ostrel::desktop
