// The desktop web-view application shell: labelled windows showing the
// application's own pages or a remote address, a page-to-native command bridge
// guarded by the access check, events pushed to pages, menus, a tray icon, the
// UI thread and the plugins.
//
// Two backends implement App: the in-memory shell (platform/memory, tests and
// runs without a display) and the GTK 3 + WebKitGTK shell (platform/linux).
// Every method may be called from any thread unless it says otherwise; work on
// widgets is carried to the UI thread. Handlers registered in AppHandlers run
// on the UI thread, except the command dispatcher of asynchronous commands,
// whose tasks answer from wherever they run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/context.hpp"
#include "platform/image.hpp"
#include "platform/invocation.hpp"
#include "platform/menu.hpp"
#include "platform/plugins.hpp"
#include "platform/single_instance.hpp"
#include "platform/updater.hpp"
#include "support/error.hpp"

namespace ostrel::shell {

// The scheme and origin of the application's own pages.
inline constexpr std::string_view kAppScheme = "ostrel-app";
inline constexpr std::string_view kAppOrigin = "ostrel-app://localhost";
// The application event through which the deep-link service delivers URLs.
inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

enum class Theme { System, Light, Dark };

// A download in a window, as the web view reports it to the window's hook.
struct DownloadEvent {
  enum class Kind { Requested, Finished };
  Kind kind = Kind::Requested;
  std::string url;
  // Requested: the file name (or path) the web view proposes; the hook sets the
  // absolute path to save to. Finished: the final path.
  std::string destination;
  bool success = false;     // Finished only
  // Requested: set by the hook when it has made the file at `destination`
  // itself, empty, for this download alone; the view then writes over that
  // file. Left unset, the view never replaces an existing file.
  bool reserved = false;
};
// Returns whether the download may go on.
using DownloadHandler = std::function<bool(DownloadEvent&)>;

struct WindowOptions {
  std::string label;
  // An application page ("index.html", served from the page assets) or, with
  // `external` set, an absolute remote address.
  std::string url = "index.html";
  bool external = false;
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height;
  bool center = false;
  bool resizable = true;
  bool visible = true;
  bool focus = true;
  // Scripts run at the start of every page load, main frame only, after the global scripts.
  std::vector<std::string> init_scripts;
  // With `bridge_pages` set, a download goes to the hook only when the user
  // asked for it (a click) or the granted page shown started it itself; any
  // other (a foreign frame's) is cancelled unannounced.
  DownloadHandler on_download;
  // A remote window's grant, asked at every top-level load: whether the page
  // at `url` may hold the page bridge. A page it refuses gets no bridge and is
  // not shown in the window; an http(s) page the user clicked for (decided
  // from the click itself, before the window fetches anything), or one the
  // program asked for (load_page), opens in the system browser instead,
  // without the window waiting for the opener. Without it a remote window gives no
  // page the bridge. Application windows ignore it: their own pages, and only
  // those, hold the bridge.
  std::function<bool(const std::string& url)> bridge_pages;

  // The options of a window declared in the application configuration.
  static WindowOptions from_config(const manifest::WindowConfig& config);
};

struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed, Focused, Unfocused };
  std::string label;
  Kind kind = Kind::CloseRequested;
  // CloseRequested: keep the window open (the handler usually hides it instead).
  void prevent_close() { close_prevented = true; }
  bool close_prevented = false;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
  // Asks the window to close: the window-event handler may refuse.
  virtual Status close() = 0;
  // Runs a script in the window's current page.
  virtual Status eval(std::string script) = 0;
  // Shows the page at `url`: the program's own navigation of the window.
  // Pages asked for this way are shown one after the other, each once the one
  // before it is there; in a remote window with a grant no page or frame can
  // cancel one (a cancelled one is made again), and one out of the grant
  // opens in the system browser instead.
  virtual Status load_page(std::string url) = 0;
  virtual bool is_visible() const = 0;
  virtual bool is_minimized() const = 0;
  virtual bool is_focused() const = 0;
  virtual std::string title() const = 0;
  // The address of the page shown now.
  virtual std::string url() const = 0;
};

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class State { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  State state = State::Up;
};

struct TrayOptions {
  std::string id;
  Image icon;
  std::string tooltip;
  std::shared_ptr<Menu> menu;
  bool menu_on_left_click = true;
  std::function<void(const std::string& item_id)> on_menu_event;
  std::function<void(const TrayIconEvent&)> on_icon_event;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual const std::string& id() const = 0;
  virtual Status set_icon(Image icon) = 0;
  virtual Status set_tooltip(std::string tooltip) = 0;
  virtual Status set_menu(std::shared_ptr<Menu> menu) = 0;
};

// Decodes PNG data and sets it as the image of the tray icon `id`; silently
// does nothing when the icon does not exist or the data does not decode.
class App;
void set_tray_icon_png(App& app, std::string_view id, std::span<const std::uint8_t> png);

// The shell's own services: the deep-link state and the platform plugins.
// Listed in the order the program adds them: (single instance and deep link
// are the shell's own), dialogs, opener, notifications, updater, autostart.
struct Plugins {
  std::shared_ptr<Dialogs> dialogs;
  std::shared_ptr<Opener> opener;
  std::shared_ptr<Notifier> notifier;
  // The updater's installation: verified installer bytes handed to the platform.
  std::shared_ptr<UpdateInstaller> updater;
  std::shared_ptr<Autostart> autostart;
  std::shared_ptr<SchemeRegistrar> schemes;
};

struct AppHandlers {
  // The command dispatcher: true when it handles the command (and answers the
  // invocation, now or later); false sends "Command {} not found".
  std::function<bool(Invocation)> invoke_handler;
  // Runs once on the UI thread when the loop is ready, after the configured
  // windows exist; an error ends the start ("Failed to setup app: {}").
  std::function<Status(App&)> setup;
  // Every clicked menu item (application menu and tray menu), by id.
  std::function<void(App&, const std::string& item_id)> on_menu_event;
  // Every window event of every window.
  std::function<void(App&, WindowEvent&)> on_window_event;
  // A later launch's arguments and working directory (single instance on when set).
  std::function<void(App&, LaunchMessage)> on_second_instance;
};

struct AppOptions {
  AppHandlers handlers;
  Plugins plugins;  // empty members get the backend's default implementation
  std::vector<std::string> args;  // this process's arguments, program path first
  // Where the single-instance socket lives; empty: private_runtime_dir(identifier).
  std::filesystem::path runtime_dir;
};

class App {
 public:
  virtual ~App() = default;

  virtual const manifest::Context& context() const = 0;
  virtual const std::vector<std::string>& args() const = 0;

  // The UI thread.
  virtual void post_ui(std::function<void()> fn) = 0;
  virtual bool on_ui_thread() const = 0;

  // Windows by label; labels are unique. From a thread other than the UI
  // thread, create_window, set_app_menu and create_tray wait for the UI thread:
  // call them once the loop runs (in setup, handlers or tasks).
  virtual Result<std::shared_ptr<Window>> create_window(WindowOptions config) = 0;
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  virtual std::vector<std::string> window_labels() = 0;

  // The application menu, shown on every window (also windows created later).
  virtual Status set_app_menu(std::shared_ptr<Menu> menu) = 0;
  virtual Result<std::shared_ptr<Tray>> create_tray(TrayOptions options) = 0;
  virtual std::shared_ptr<Tray> tray_by_id(std::string_view id) = 0;

  // Events: to every window whose page listens, and to native listeners (which
  // run on the emitting thread). `payload_json` must be JSON text.
  virtual Status emit(std::string_view event, std::string payload_json) = 0;
  virtual Status emit_to(std::string_view label, std::string_view event, std::string payload_json) = 0;
  virtual std::uint64_t listen(std::string event, std::function<void(const std::string& payload_json)> fn) = 0;
  virtual void unlisten(std::uint64_t id) = 0;

  // Run-time grants (for instance the server's web window).
  virtual Status add_capability(const manifest::Capability& config) = 0;

  virtual void set_theme(Theme theme) = 0;

  // Deep links: the schemes of the configuration, the current link, registration.
  virtual std::vector<std::string> deep_link_schemes() const = 0;
  virtual std::optional<std::vector<std::string>> current_deep_link() const = 0;
  virtual Status register_deep_link_schemes() = 0;

  virtual Notifier& notifier() = 0;
  virtual Dialogs& dialogs() = 0;
  virtual Opener& opener() = 0;
  virtual Autostart& autostart() = 0;
  virtual UpdateInstaller& updater() = 0;

  // Runs the event loop on the calling thread (the UI thread of the GTK shell)
  // until exit(); the configured windows are created and setup runs when the
  // loop is ready. Returns exit()'s code; a failed setup prints "Failed to setup
  // app: {}" and returns 101.
  virtual int run() = 0;
  // Ends the event loop; run() returns `code`.
  virtual void exit(int code) = 0;
};

// The default autostart and scheme registrar of this program: XDG entries
// starting the running program (autostart with `autostart_args`).
Plugins default_linux_plugins(const manifest::Context& ctx, std::vector<std::string> autostart_args);

}  // namespace ostrel::shell
