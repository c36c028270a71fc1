// The GTK shell: real windows with WebKitGTK views, a menu bar on every window,
// a StatusNotifierItem tray icon (the legacy system tray where no host shows
// it), libnotify notifications and the GTK folder chooser.
//
// The UI thread is the thread that builds the application and runs run();
// application pages are served from the custom scheme "ostrel-app" with the
// content security policy as served (manifest::served_policy) as a response header.
//
// What the desktop's tray cannot deliver: a double click, a right click or the
// pointer's moves over the icon (a StatusNotifier host reports a left click as
// Activate and opens the menu itself on a right click), icons on menu items
// (shown where the panel draws them).
#pragma once

#include <memory>

#include "core/app_core.hpp"

namespace ostrel::shell {

// The libnotify notifier the GTK shell installs (libnotify initialised when
// it was not yet). It asks the server's capabilities at every notification.
std::shared_ptr<Notifier> make_gtk_notifier();

class GtkApp : public AppCore {
 public:
  // Fails when no display can be opened. A later launch hands its arguments to
  // the running instance and ends the process here with status 0.
  static Result<std::unique_ptr<GtkApp>> build(manifest::Context context, AppOptions options);
  ~GtkApp() override;

  // Runs the event loop until exit(); the configured windows are created and
  // setup runs when the loop is ready. A failed setup prints "Failed to setup
  // app: {}" and returns 101.
  int run() override;

  void post_ui(std::function<void()> fn) override;
  bool on_ui_thread() const override;
  Status set_app_menu(std::shared_ptr<Menu> menu) override;
  Result<std::shared_ptr<Tray>> create_tray(TrayOptions options) override;
  std::shared_ptr<Tray> tray_by_id(std::string_view id) override;
  void set_theme(Theme theme) override;
  void exit(int code) override;

  struct Impl;
  // Used by the windows and the tray.
  using AppCore::fire_menu_event;
  using AppCore::fire_window_event;
  using AppCore::forget_window;

 protected:
  std::shared_ptr<UiPoster> poster() const override;
  Result<std::shared_ptr<CoreWindow>> make_window(const WindowOptions& config) override;

 private:
  GtkApp(manifest::Context context, AppOptions options);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::shell
