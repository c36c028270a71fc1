// What both shell backends share: the window registry, the command bridge with
// its access check, events, native listeners, deep links and the plugins.
//
// A backend derives from AppCore, supplies the UI thread (UiPoster), makes its
// windows (CoreWindow) and calls handle_page_message for every message a page
// sends, on the UI thread. The calling window and the page's address come from
// the backend's own view of the window, never from the message.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "platform/shell.hpp"

namespace ostrel::shell {

// The UI thread's queue. Once the loop has ended for good, post() destroys the job
// without running it (it never keeps it queued): waiters can tell it will not run.
class UiPoster {
 public:
  virtual ~UiPoster() = default;
  virtual void post(std::function<void()> fn) = 0;
};

// Posts `fn` through `poster` and waits (never on the UI thread itself) until it has
// run: true. False, without running it, when the job was dropped because the loop
// has ended. An exception of `fn` is rethrown here.
bool post_and_wait(UiPoster& poster, std::function<void()> fn);
// The error of a call that needed the UI thread after its loop ended.
Error ui_loop_ended();

class CoreWindow : public Window {
 public:
  explicit CoreWindow(std::string label);
  const std::string& label() const override { return label_; }

  // The bridge key of the page now shown: a random text drawn for that one
  // page load, that only the bridge script of its top frame receives
  // (bridge_key_script, injected in the top frame only) and that every message
  // must carry. Empty while the page shown holds no bridge. Where sub-frames
  // can post to the same message handler they are reported with the top
  // page's address; without the key their messages are dropped, and so are
  // those carrying the key of an earlier page.
  std::string bridge_key() const;
  // A new random key, for a page about to load.
  static std::string new_bridge_key();

  // Counts page loads: replies meant for an earlier page are dropped.
  std::uint64_t generation() const { return generation_.load(); }
  // Called by the backend when a new page commits in the window, with the
  // bridge key that page holds (empty: none); without one, a new key.
  void page_changed(std::string key);
  void page_changed() { page_changed(new_bridge_key()); }

  bool listens(std::string_view event) const;
  void add_listener(const std::string& event, std::uint64_t handler);
  void remove_listener(const std::string& event, std::uint64_t handler);

  // UI thread: runs a bridge script (reply or event delivery) in the page.
  virtual void deliver(const std::string& script) = 0;

 private:
  std::string label_;
  std::string bridge_key_;
  std::atomic<std::uint64_t> generation_{0};
  mutable std::mutex mu_;
  std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners_;
};

class AppCore : public App {
 public:
  AppCore(manifest::Context context, AppOptions options);
  ~AppCore() override;

  const manifest::Context& context() const override { return context_; }
  const std::vector<std::string>& args() const override { return options_.args; }

  Result<std::shared_ptr<Window>> create_window(WindowOptions config) override;
  std::shared_ptr<Window> window(std::string_view label) override;
  std::vector<std::string> window_labels() override;

  Status emit(std::string_view event, std::string payload_json) override;
  Status emit_to(std::string_view label, std::string_view event, std::string payload_json) override;
  std::uint64_t listen(std::string event, std::function<void(const std::string&)> fn) override;
  void unlisten(std::uint64_t id) override;

  Status add_capability(const manifest::Capability& config) override;

  std::vector<std::string> deep_link_schemes() const override { return schemes_; }
  std::optional<std::vector<std::string>> current_deep_link() const override;
  Status register_deep_link_schemes() override;

  Notifier& notifier() override { return *options_.plugins.notifier; }
  Dialogs& dialogs() override { return *options_.plugins.dialogs; }
  Opener& opener() override { return *options_.plugins.opener; }
  Autostart& autostart() override { return *options_.plugins.autostart; }
  UpdateInstaller& updater() override { return *options_.plugins.updater; }

  // The longest message a page may send, in bytes: far above any call's arguments.
  static constexpr std::size_t kMaxPageMessage = 16u << 20;

  // The bridge: one message text from the page of `window` (UI thread).
  void handle_page_message(const std::shared_ptr<CoreWindow>& window, std::string_view message);

  // The top-frame script that hands `key` to the bridge script (which takes it
  // off the page's global object before any page script runs).
  static std::string bridge_key_script(std::string_view key);
  // The top-frame script that names to the bridge script the event its calls
  // go out as, on the page's document (taken off the same way): a backend
  // whose message handler no page script can reach relays them from there.
  static std::string bridge_channel_script(std::string_view channel);

  // Local content when `url` is one of the application's own pages.
  static manifest::CallOrigin origin_of(std::string_view url);
  // Whether `event` is a valid event name (letters, digits, "-", "/", ":", "_").
  static bool valid_event_name(std::string_view event);
  // The address of an application page ("index.html" -> "ostrel-app://localhost/index.html").
  static std::string app_page_url(std::string_view page);

 protected:
  virtual std::shared_ptr<UiPoster> poster() const = 0;
  // UI thread: makes the backend's window for `config` (label already reserved).
  virtual Result<std::shared_ptr<CoreWindow>> make_window(const WindowOptions& config) = 0;

  // Start of the backend's run: single instance (a later launch hands over and
  // the process ends with status 0) and the deep link of this launch.
  Status start_services();
  // On the UI thread once the loop runs: the configured windows, then setup.
  Status create_configured_windows_and_setup();

  // For the backends' handlers.
  void fire_window_event(WindowEvent& event);
  void fire_menu_event(const std::string& id);
  void forget_window(const std::string& label);
  const AppOptions& options() const { return options_; }

 private:
  void dispatch(const std::shared_ptr<CoreWindow>& window, Invocation inv);
  bool handle_shell_command(const std::shared_ptr<CoreWindow>& window, const Invocation& inv);
  void deliver_event(const std::shared_ptr<CoreWindow>& w, const std::string& event, const std::string& payload);
  void deliver_deep_link(const std::vector<std::string>& args);
  void on_launch_message(LaunchMessage msg);

  manifest::Context context_;
  AppOptions options_;
  std::vector<std::string> schemes_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<CoreWindow>, std::less<>> windows_;
  std::set<std::string, std::less<>> reserved_;
  std::map<std::uint64_t, std::pair<std::string, std::function<void(const std::string&)>>> native_listeners_;
  std::uint64_t next_listener_ = 1;
  std::optional<std::vector<std::string>> current_link_;

  std::unique_ptr<SingleInstance> single_instance_;
};

}  // namespace ostrel::shell
