// The in-memory shell: the whole shell without a display, for tests and for
// running the program as a background process.
//
// The UI thread is a dedicated serial executor. Windows keep their state in
// memory and stand in for their page: a test calls page_invoke / page_listen
// as the page's script would, and reads the replies and events the page got.
// Menus and the tray are kept as given; clicks are simulated. After exit() the
// UI thread runs nothing more: posted jobs are dropped, and calls that wait for
// the UI thread return at once (false, or an error).
#pragma once

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "core/app_core.hpp"

namespace ostrel::shell {

class MemoryApp;

class MemoryWindow : public CoreWindow {
 public:
  MemoryWindow(MemoryApp& app, WindowOptions config, std::string url);

  Status show() override;
  Status hide() override;
  Status unminimize() override;
  Status set_focus() override;
  Status close() override;
  Status eval(std::string script) override;
  Status load_page(std::string url) override;
  bool is_visible() const override;
  bool is_minimized() const override;
  bool is_focused() const override;
  std::string title() const override;
  std::string url() const override;
  void deliver(const std::string& script) override;

  struct PageReply {
    bool ok = false;
    std::string json;  // the value, or the error value (a JSON string for errors)
  };
  // What the top frame's __OSTREL__.invoke would do (the message carries the
  // window's bridge key); the future holds the reply.
  std::future<PageReply> page_invoke(std::string command, std::string args_json = "{}");
  // __OSTREL__.listen: registers a listener of the page for `event`.
  std::future<PageReply> page_listen(std::string event);
  // Any message text, as the page or one of its sub-frames could post it.
  void page_post(std::string message);
  // The events the page received: (event, payload JSON).
  std::vector<std::pair<std::string, std::string>> page_events() const;
  // Scripts run in the page through eval() (bridge messages excluded).
  std::vector<std::string> evaluated_scripts() const;
  // The addresses the program asked the window to show (load_page), in order.
  std::vector<std::string> loaded_pages() const;
  // The page goes to another address (as a navigation by the page would).
  void navigate(std::string url);
  void minimize();
  const WindowOptions& config() const { return config_; }

 private:
  MemoryApp& app_;
  WindowOptions config_;
  mutable std::mutex mu_;
  std::string url_;
  bool visible_, minimized_ = false, focused_ = false;
  std::uint64_t next_call_ = 1;
  std::map<std::uint64_t, std::promise<PageReply>> pending_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::string> scripts_;
  std::vector<std::string> loaded_pages_;
};

class MemoryTray : public Tray {
 public:
  MemoryTray(MemoryApp& app, TrayOptions options) : app_(app), options_(std::move(options)) {}
  const std::string& id() const override { return options_.id; }
  Status set_icon(Image icon) override;
  Status set_tooltip(std::string tooltip) override;
  Status set_menu(std::shared_ptr<Menu> menu) override;

  Image icon() const;
  std::string tooltip() const;
  std::shared_ptr<Menu> menu() const;
  int icon_changes() const;
  // A click on a menu item (tray handler, then the application's menu handler).
  void click_item(const std::string& id);
  // An event on the icon itself.
  void icon_event(const TrayIconEvent& event);

 private:
  MemoryApp& app_;
  mutable std::mutex mu_;
  TrayOptions options_;
  int icon_changes_ = 0;
};

class MemoryApp : public AppCore {
 public:
  static Result<std::unique_ptr<MemoryApp>> build(manifest::Context context, AppOptions options);
  ~MemoryApp() override;

  // Starts the UI thread, creates the configured windows and runs setup there;
  // returns setup's outcome.
  Status start();
  // Waits until exit() and returns its code.
  int wait();
  // start() then wait(); a failed setup returns 101 after printing "Failed to setup app: {}".
  int run() override;

  void post_ui(std::function<void()> fn) override;
  bool on_ui_thread() const override;
  Status set_app_menu(std::shared_ptr<Menu> menu) override;
  Result<std::shared_ptr<Tray>> create_tray(TrayOptions options) override;
  std::shared_ptr<Tray> tray_by_id(std::string_view id) override;
  void set_theme(Theme theme) override;
  void exit(int code) override;

  // For tests.
  std::shared_ptr<MemoryWindow> memory_window(std::string_view label);
  std::shared_ptr<MemoryTray> memory_tray(std::string_view id);
  std::shared_ptr<Menu> app_menu() const;
  Theme theme() const;
  std::optional<int> exit_code() const;
  // Runs `fn` on the UI thread and waits for it: true. After exit() nothing runs
  // it: returns false at once.
  bool run_ui_sync(std::function<void()> fn);
  // A click on an item of the application menu.
  void click_menu_item(const std::string& id);

  // Used by the windows and the tray.
  using AppCore::fire_menu_event;
  using AppCore::fire_window_event;
  using AppCore::forget_window;

 protected:
  std::shared_ptr<UiPoster> poster() const override;
  Result<std::shared_ptr<CoreWindow>> make_window(const WindowOptions& config) override;

 private:
  class Executor;
  MemoryApp(manifest::Context context, AppOptions options);

  std::shared_ptr<Executor> executor_;
  mutable std::mutex state_mu_;
  std::shared_ptr<Menu> app_menu_;
  std::map<std::string, std::shared_ptr<MemoryTray>, std::less<>> trays_;
  Theme theme_ = Theme::System;
};

}  // namespace ostrel::shell
