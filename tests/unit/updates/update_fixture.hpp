// Test support: a host on the in-memory shell, driven by a manual clock on a
// runtime without workers, with an in-memory installer, fake engines, the tray's
// update line and a record of every `update-state` publication.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host_fixture.hpp"
#include "src/updates/updates.hpp"

namespace update_test {

using namespace ostrel;
using namespace ostrel::desktop;
using json = nlohmann::json;

// Builds a desktop on in-memory services and lets a test move it step by step. `spawn` and every
// clock advance run the runtime until it is idle, so results can be checked right afterwards
// without sleeping. Publications are parsed into `published_`, which `published` and `phases` read
// as copies. The update store is global and is reset at both ends of the fixture's life, so two
// fixtures must not exist at once.
struct UpdateFixture {
  host_test::ConfigDir dir;
  // Declared, like the clock, before `desktop`, which is built on both, so they are destroyed
  // after it.
  Runtime runtime{0, 2};
  ManualClock clock;
  std::shared_ptr<shell::MemoryNotifier> notifier = std::make_shared<shell::MemoryNotifier>();
  std::shared_ptr<shell::MemoryUpdateInstaller> installer = std::make_shared<shell::MemoryUpdateInstaller>();
  host_test::FakeEngines engines;
  AppHandle desktop;
  std::unique_ptr<shell::MemoryApp> app;
  std::shared_ptr<shell::MenuItem> update_item =
      shell::MenuItem::create("update", "Ostrel est à jour (0.1.25)", false);
  // Read through the lambda below at each load, so a test may change it after construction.
  AppPrefs prefs;

  explicit UpdateFixture(manifest::Context context = host_test::test_context()) {
    reset_update_store_for_tests();
    // Tasks woken by an advance run before it returns; with no workers nothing else would run
    // them.
    clock.set_settle([this] { runtime.run_until_idle(); });
    desktop = make_desktop(runtime, clock);
    desktop->engines = engines.ops();
    desktop->services.load_app_prefs = [this] { return prefs; };
    shell::AppOptions options;
    options.plugins.notifier = notifier;
    options.plugins.updater = installer;
    options.plugins.autostart = std::make_shared<shell::MemoryAutostart>();
    options.plugins.opener = std::make_shared<shell::MemoryOpener>();
    options.plugins.schemes = std::make_shared<shell::MemorySchemeRegistrar>();
    options.plugins.dialogs = std::make_shared<shell::MemoryDialogs>();
    options.args = {"ostrel-desktop", "--background"};
    auto built = shell::MemoryApp::build(std::move(context), std::move(options));
    EXPECT_TRUE(built.ok());
    app = std::move(built).value();
    manage(*app, desktop);
    desktop->host.update_item.set(update_item);
    // The listener captures `this`, so the fixture must stay at one address.
    app->listen("update-state", [this](const std::string& payload) {
      // Steps may publish from several threads, as the state tests do.
      std::lock_guard lk(mu_);
      published_.push_back(json::parse(payload));
    });
  }
  ~UpdateFixture() {
    // Engines are stopped while the runtime can still run the task; the host is released only
    // after the runtime has stopped.
    runtime.block_on(stop_engines(desktop));
    runtime.stop();
    unmanage(*app);
    reset_update_store_for_tests();
  }

  // Starts a task and runs it until it waits.
  JoinHandle<void> spawn(Task<void> task) {
    auto h = runtime.spawn(std::move(task));
    runtime.run_until_idle();
    return h;
  }

  // A copy, so a caller can loop over it without the lock; later publications do not appear in it.
  std::vector<json> published() {
    std::lock_guard lk(mu_);
    return published_;
  }
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const json& j : published()) out.push_back(j["phase"]);
    return out;
  }
  void clear_published() {
    std::lock_guard lk(mu_);
    published_.clear();
  }

  // A release as a check would hold it.
  static updates::Release release(const std::string& version, std::optional<std::string> notes = "Notes") {
    updates::Release r;
    r.version = version;
    r.notes = std::move(notes);
    r.download_url = "https://updates.test/ostrel-" + version;
    return r;
  }
  // The store as after a download of `version`.
  void store_ready(const std::string& version, const std::string& bytes) {
    // Fills the store without publishing, so the record stays empty and the tray line is
    // unchanged.
    auto store = update_store().lock();
    store->pending_update = release(version);
    store->downloaded_bytes = std::make_shared<const std::string>(bytes);
    store->state = whole_state("ready", version, "Notes");
    // Set after `whole_state`, whose assignment replaces the entire state.
    store->state.downloaded = bytes.size();
    store->state.total = bytes.size();
  }

 private:
  std::mutex mu_;
  std::vector<json> published_;
};

}  // namespace update_test
