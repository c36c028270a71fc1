#include "linux/gtk_shell.hpp"
#include "linux/status_notifier.hpp"

#include "core/navigation_policy.hpp"
#include "manifest/generated_context.hpp"

#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "text/ascii.hpp"

namespace ostrel::shell {

namespace {

std::thread::id g_ui_thread;

bool is_ui_thread() { return std::this_thread::get_id() == g_ui_thread; }

// The script world of the program's own scripts: pages and frames never run
// in it, and only it holds the message handler.
constexpr char kBridgeWorld[] = "ostrel-bridge";

// The script world of the program's scripts that act on a page's tree before
// the top's navigation.
constexpr char kNavigationWorld[] = "ostrel-navigation";

// The jobs posted to the main loop. Before the loop runs they wait for it; once it
// has ended nothing dispatches the default context any more, so the jobs still
// pending are removed (destroyed unrun) and later ones are dropped at once.
struct GtkJobs {
  std::mutex mu;
  bool ended = false;
  std::set<guint> pending;
};

GtkJobs& gtk_jobs() {
  static GtkJobs jobs;
  return jobs;
}

struct GtkJob {
  std::function<void()> fn;
  guint id = 0;
};

// Runs `fn` on the GTK main loop, at once or `ms` from now; destroys it unrun
// once the loop has ended.
void post_to_gtk(std::function<void()> fn, guint ms = 0) {
  std::function<void()> dropped;  // destroyed once the lock is released
  auto& jobs = gtk_jobs();
  std::lock_guard lock(jobs.mu);
  if (jobs.ended) {
    dropped = std::move(fn);
    return;
  }
  auto* job = new GtkJob{std::move(fn)};
  // The id is recorded before the job can run: its dispatch takes the same lock.
  const GSourceFunc run = [](gpointer data) -> gboolean {
    auto* job = static_cast<GtkJob*>(data);
    {
      std::lock_guard lock(gtk_jobs().mu);
      gtk_jobs().pending.erase(job->id);
    }
    job->fn();
    return G_SOURCE_REMOVE;
  };
  const GDestroyNotify drop = [](gpointer data) { delete static_cast<GtkJob*>(data); };
  job->id = ms == 0 ? g_idle_add_full(G_PRIORITY_DEFAULT, run, job, drop)
                    : g_timeout_add_full(G_PRIORITY_DEFAULT, ms, run, job, drop);
  jobs.pending.insert(job->id);
}

// The loop is about to run (again): jobs queue for it.
void gtk_loop_starting() {
  std::lock_guard lock(gtk_jobs().mu);
  gtk_jobs().ended = false;
}

// UI thread, once the loop has returned: drops what it left undone.
void gtk_loop_ended() {
  std::set<guint> left;
  {
    std::lock_guard lock(gtk_jobs().mu);
    gtk_jobs().ended = true;
    left.swap(gtk_jobs().pending);
  }
  for (guint id : left) g_source_remove(id);
}

class GtkPoster : public UiPoster {
 public:
  void post(std::function<void()> fn) override { post_to_gtk(std::move(fn)); }
};

// Runs `fn` on the UI thread and waits for its result. Once the loop has ended the
// result is an error (a Status or a Result), or empty.
template <class T>
T on_ui_and_wait(std::function<T()> fn) {
  if (is_ui_thread()) return fn();
  std::optional<T> out;
  GtkPoster poster;
  if (!post_and_wait(poster, [&] { out.emplace(fn()); })) {
    if constexpr (std::is_constructible_v<T, Error>) return ui_loop_ended();
    else return T{};  // a folder pick: nothing chosen
  }
  return std::move(*out);
}

class GtkNotifier : public Notifier {
 public:
  Status notify(const std::string& title, const std::string& body) override {
    const std::string shown = notification_body(body, server_caps());
    NotifyNotification* n = notify_notification_new(title.c_str(), shown.c_str(), nullptr);
    GError* err = nullptr;
    const gboolean ok = notify_notification_show(n, &err);
    g_object_unref(n);
    if (!ok) {
      std::string msg = err ? err->message : "unknown error";
      if (err) g_error_free(err);
      return Error(msg);
    }
    return {};
  }

 private:
  // Each question to the bus waits this long at most: a daemon that holds the
  // name but does not answer must not hold the caller for the bus's default
  // 25 seconds.
  static constexpr int kAskTimeoutMs = 1000;

  // The capabilities of the daemon that owns the notifications name now,
  // asked once per owner (a daemon that starts later, or replaces another, is
  // asked anew); none while unknown (no owner, or no answer from this one).
  std::optional<std::vector<std::string>> server_caps() {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
      g_clear_error(&err);
      return std::nullopt;
    }
    std::optional<std::vector<std::string>> caps;
    if (std::optional<std::string> owner = name_owner(bus)) {
      std::lock_guard lock(mu_);
      if (asked_owner_ != owner) {
        asked_owner_ = owner;
        known_caps_ = ask_caps(bus, *owner);
      }
      caps = known_caps_;
    }
    g_object_unref(bus);
    return caps;
  }

  static std::optional<std::string> name_owner(GDBusConnection* bus) {
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
        g_variant_new("(s)", "org.freedesktop.Notifications"), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
        kAskTimeoutMs, nullptr, &err);
    if (!reply) {
      g_clear_error(&err);
      return std::nullopt;
    }
    const gchar* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    std::string out = owner ? owner : "";
    g_variant_unref(reply);
    if (out.empty()) return std::nullopt;
    return out;
  }

  static std::optional<std::vector<std::string>> ask_caps(GDBusConnection* bus, const std::string& owner) {
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, owner.c_str(), "/org/freedesktop/Notifications",
                                                  "org.freedesktop.Notifications", "GetCapabilities", nullptr,
                                                  G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  kAskTimeoutMs, nullptr, &err);
    if (!reply) {
      g_clear_error(&err);
      return std::nullopt;
    }
    std::vector<std::string> out;
    GVariantIter* it = nullptr;
    const gchar* cap = nullptr;
    g_variant_get(reply, "(as)", &it);
    while (g_variant_iter_loop(it, "&s", &cap)) out.emplace_back(cap);
    g_variant_iter_free(it);
    g_variant_unref(reply);
    return out;
  }

  std::mutex mu_;
  std::optional<std::string> asked_owner_;             // under mu_
  std::optional<std::vector<std::string>> known_caps_;  // under mu_
};

}  // namespace

std::shared_ptr<Notifier> make_gtk_notifier() {
  if (!notify_is_initted()) notify_init("Ostrel");
  return std::make_shared<GtkNotifier>();
}

namespace {

// Places a dialog of the program before it shows: transient for the window it
// serves (none: on the screen's centre) and centred on it, never larger than
// the work area of that window's monitor, so that the whole dialog, its
// buttons too, is on the screen (a dialog centred on its window is kept
// inside that work area).
void place_dialog(GtkWindow* dialog, GtkWindow* parent) {
  if (parent) gtk_window_set_transient_for(dialog, parent);
  GdkWindow* shown = parent && gtk_widget_get_mapped(GTK_WIDGET(parent)) ? gtk_widget_get_window(GTK_WIDGET(parent))
                                                                         : nullptr;
  gtk_window_set_position(dialog, shown ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(dialog));
  GdkMonitor* monitor =
      shown ? gdk_display_get_monitor_at_window(display, shown) : gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  GdkGeometry limits{};
  limits.max_width = area.width;
  limits.max_height = area.height;
  gtk_window_set_geometry_hints(dialog, nullptr, &limits, GDK_HINT_MAX_SIZE);
}

class GtkDialogs : public Dialogs {
 public:
  // The application window labelled so, if any.
  using WindowOf = std::function<GtkWindow*(const std::string& label)>;
  void find_windows_with(WindowOf window_of) { window_of_ = std::move(window_of); }

  std::optional<std::string> pick_folder(const std::string& window, const std::string& title,
                                         const std::optional<std::string>& start_dir) override {
    return on_ui_and_wait<std::optional<std::string>>([&]() -> std::optional<std::string> {
      GtkWindow* parent = window_of_ && !window.empty() ? window_of_(window) : nullptr;
      GList* before = gtk_window_list_toplevels();
      GtkFileChooserNative* dlg = gtk_file_chooser_native_new(title.c_str(), parent,
                                                              GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Choisir",
                                                              "_Annuler");
      // Where no desktop portal draws the chooser, the toolkit's own dialog
      // does: the one made for it just now, placed as the program's others.
      GList* after = gtk_window_list_toplevels();
      for (GList* l = after; l; l = l->next) {
        if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && !g_list_find(before, l->data)) {
          place_dialog(GTK_WINDOW(l->data), parent);
        }
      }
      g_list_free(after);
      g_list_free(before);
      gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dlg), FALSE);
      if (start_dir) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dlg), start_dir->c_str());
      std::optional<std::string> out;
      if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
        if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dlg))) {
          out = name;
          g_free(name);
        }
      }
      g_object_unref(dlg);
      return out;
    });
  }

 private:
  WindowOf window_of_;  // set once, before the loop runs
};

guint keyval_of(const std::string& key) {
  if (key.size() == 1) return gdk_unicode_to_keyval(g_unichar_tolower(static_cast<unsigned char>(key[0])));
  static const std::pair<const char*, guint> named[] = {
      {"ENTER", GDK_KEY_Return}, {"SPACE", GDK_KEY_space},   {"TAB", GDK_KEY_Tab},
      {"ESCAPE", GDK_KEY_Escape}, {"BACKSPACE", GDK_KEY_BackSpace}, {"DELETE", GDK_KEY_Delete},
      {"HOME", GDK_KEY_Home},    {"END", GDK_KEY_End},       {"PAGEUP", GDK_KEY_Page_Up},
      {"PAGEDOWN", GDK_KEY_Page_Down}, {"UP", GDK_KEY_Up},  {"DOWN", GDK_KEY_Down},
      {"LEFT", GDK_KEY_Left},    {"RIGHT", GDK_KEY_Right}};
  for (const auto& [n, k] : named) {
    if (key == n) return k;
  }
  if (key.size() >= 2 && key[0] == 'F') return gdk_keyval_from_name(key.c_str());
  return 0;
}

}  // namespace

// ---- windows ----

class GtkShellWindow;

struct GtkApp::Impl {
  GtkApp* app = nullptr;
  std::shared_ptr<GtkPoster> poster = std::make_shared<GtkPoster>();
  WebKitWebContext* web_context = nullptr;
  int exit_code = 0;
  bool running = false;
  std::shared_ptr<Menu> app_menu;
  std::map<std::string, std::shared_ptr<Tray>, std::less<>> trays;
  std::mutex trays_mu;
  std::optional<gboolean> system_prefers_dark;

  // Every widget that shows a menu item, to apply the item's changes.
  std::map<MenuItem*, std::vector<GtkWidget*>> item_widgets;
  std::map<MenuItem*, std::size_t> observed;

  GtkWidget* build_menu_shell(GtkWidget* shell, const Menu& menu, GtkShellWindow* window, GtkAccelGroup* accel,
                              const std::function<void(const std::string&)>& on_item);
  void track_item(const std::shared_ptr<MenuItem>& item, GtkWidget* widget);
  static void update_item_widget(GtkWidget* widget, const MenuItem& item);
};

class GtkShellWindow : public CoreWindow, public std::enable_shared_from_this<GtkShellWindow> {
 public:
  GtkShellWindow(GtkApp& app, GtkApp::Impl& impl, const WindowOptions& config)
      : CoreWindow(config.label), app_(app), impl_(impl), config_(config), title_(config.title) {}

  void create() {
    win_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(win_, config_.title.c_str());
    if (!config_.resizable) {
      gtk_window_set_resizable(win_, FALSE);
      gtk_widget_set_size_request(GTK_WIDGET(win_), int(config_.width), int(config_.height));
    } else {
      gtk_window_set_default_size(win_, int(config_.width), int(config_.height));
    }
    if (config_.min_width || config_.min_height) {
      GdkGeometry geo{};
      geo.min_width = int(config_.min_width.value_or(0));
      geo.min_height = int(config_.min_height.value_or(0));
      gtk_window_set_geometry_hints(win_, nullptr, &geo, GDK_HINT_MIN_SIZE);
    }
    if (config_.center) gtk_window_set_position(win_, GTK_WIN_POS_CENTER);
    accel_ = gtk_accel_group_new();
    gtk_window_add_accel_group(win_, accel_);
    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(win_), box_);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    g_signal_connect(ucm, "script-message-received::ostrel", G_CALLBACK(&GtkShellWindow::on_message), this);
    // The message handler exists only in the program's own script world: no
    // script of a page or of a frame can post to it, so nothing they send
    // ever reaches this thread; only the relay of a page holding the bridge
    // (install_page_scripts) does.
    webkit_user_content_manager_register_script_message_handler_in_world(ucm, "ostrel", kBridgeWorld);
    g_signal_connect(ucm, "script-message-received::ostrel-act", G_CALLBACK(&GtkShellWindow::on_act_message), this);
    webkit_user_content_manager_register_script_message_handler_in_world(ucm, "ostrel-act", kBridgeWorld);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_.web_context,
                                         "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    install_page_scripts("");
    // A page restored from the back-forward cache would keep the key of its
    // first load: every page is loaded anew, and gets its own.
    webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(view_), FALSE);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShellWindow::on_load_changed), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShellWindow::on_decide_policy), this);
    g_signal_connect(view_, "script-dialog", G_CALLBACK(&GtkShellWindow::on_script_dialog), this);
    gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
    g_signal_connect(view_, "load-failed", G_CALLBACK(&GtkShellWindow::on_load_failed), this);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(&GtkShellWindow::on_button_press), this);
    g_signal_connect(view_, "key-press-event", G_CALLBACK(&GtkShellWindow::on_key_press), this);
    g_signal_connect(view_, "notify::uri", G_CALLBACK(&GtkShellWindow::on_uri_changed), this);

    g_signal_connect(win_, "delete-event", G_CALLBACK(&GtkShellWindow::on_delete), this);
    g_signal_connect(win_, "destroy", G_CALLBACK(&GtkShellWindow::on_destroy), this);
    g_signal_connect(win_, "window-state-event", G_CALLBACK(&GtkShellWindow::on_state), this);
    g_signal_connect(win_, "notify::is-active", G_CALLBACK(&GtkShellWindow::on_active), this);
    gtk_widget_show_all(box_);
    if (impl_.app_menu) install_menu(impl_.app_menu);

    const std::string url = config_.external ? config_.url : AppCore::app_page_url(config_.url);
    {
      std::lock_guard lock(mu_);
      url_ = url;
    }
    show_program_page(url);
    if (config_.visible) {
      gtk_widget_show(GTK_WIDGET(win_));
      if (config_.focus) gtk_window_present(win_);
    }
    visible_ = config_.visible;
  }

  // The menu bar of this window, replaced by a new application menu.
  void install_menu(const std::shared_ptr<Menu>& menu) {
    if (menubar_) gtk_widget_destroy(menubar_);
    menubar_ = gtk_menu_bar_new();
    impl_.build_menu_shell(menubar_, *menu, this, accel_, [this](const std::string& id) { app_fire_menu(id); });
    gtk_box_pack_start(GTK_BOX(box_), menubar_, FALSE, FALSE, 0);
    gtk_widget_show_all(menubar_);
  }

  void app_fire_menu(const std::string& id);

  void predefined(Predefined kind, const AboutMetadata& about) {
    switch (kind) {
      case Predefined::About:
        // Transient for this window and centred on it, as the toolkit shows it.
        gtk_show_about_dialog(win_, "program-name", about.name.c_str(), "version", about.version.c_str(),
                              "comments", about.comments.empty() ? nullptr : about.comments.c_str(), nullptr);
        break;
      case Predefined::CloseWindow: (void)close(); break;
      case Predefined::Hide: gtk_widget_hide(GTK_WIDGET(win_)); break;
      case Predefined::Undo: webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_UNDO); break;
      case Predefined::Redo: webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_REDO); break;
      case Predefined::Cut: webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_CUT); break;
      case Predefined::Copy: webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_COPY); break;
      case Predefined::Paste: webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_PASTE); break;
      case Predefined::SelectAll:
        webkit_web_view_execute_editing_command(view_, WEBKIT_EDITING_COMMAND_SELECT_ALL);
        break;
      case Predefined::Minimize: gtk_window_iconify(win_); break;
      case Predefined::Maximize:
        if (gtk_window_is_maximized(win_)) gtk_window_unmaximize(win_);
        else gtk_window_maximize(win_);
        break;
      case Predefined::Fullscreen:
        if (fullscreen_) gtk_window_unfullscreen(win_);
        else gtk_window_fullscreen(win_);
        break;
      default: break;
    }
  }

  Status show() override {
    ui([](GtkShellWindow& w) {
      gtk_widget_show(GTK_WIDGET(w.win_));
      w.visible_ = true;
    });
    return {};
  }
  Status hide() override {
    ui([](GtkShellWindow& w) {
      gtk_widget_hide(GTK_WIDGET(w.win_));
      w.visible_ = false;
    });
    return {};
  }
  Status unminimize() override {
    ui([](GtkShellWindow& w) { gtk_window_deiconify(w.win_); });
    return {};
  }
  Status set_focus() override {
    ui([](GtkShellWindow& w) { gtk_window_present(w.win_); });
    return {};
  }
  Status close() override {
    ui([](GtkShellWindow& w) {
      if (!w.request_close()) gtk_widget_destroy(GTK_WIDGET(w.win_));
    });
    return {};
  }
  Status eval(std::string script) override {
    ui([script = std::move(script)](GtkShellWindow& w) { w.run_js(script); });
    return {};
  }
  Status load_page(std::string url) override {
    ui([url = std::move(url)](GtkShellWindow& w) { w.show_program_page(url); });
    return {};
  }
  bool is_visible() const override { return visible_.load(); }
  bool is_minimized() const override { return minimized_.load(); }
  bool is_focused() const override { return focused_.load(); }
  std::string title() const override {
    std::lock_guard lock(mu_);
    return title_;
  }
  std::string url() const override {
    std::lock_guard lock(mu_);
    return url_;
  }
  void deliver(const std::string& script) override { run_js(script); }

  const WindowOptions& config() const { return config_; }
  WebKitWebView* view() const { return view_; }
  GtkWindow* gtk_window() const { return win_; }

 private:
  template <class F>
  void ui(F fn) {
    auto weak = weak_from_this();
    auto run = [weak, fn] {
      auto self = weak.lock();
      if (self && self->win_) fn(*self);
    };
    if (is_ui_thread()) run();
    else post_to_gtk(run);
  }

  void run_js(const std::string& script) {
    if (!view_) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }

  // True when the window-event handler keeps the window open.
  bool request_close();

  // The scripts run at the start of the next top-level page: with a key, the
  // key, the name of the page's channel and the bridge (global scripts), then
  // the window's own scripts; and, in the program's own script world, the
  // relay of that channel to the message handler.
  void install_page_scripts(const std::string& key) {
    WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(view_);
    webkit_user_content_manager_remove_all_scripts(ucm);
    const auto& ctx = app_.context();
    std::vector<std::string> scripts;
    if (!key.empty() && ctx.config.with_global_api) {
      const std::string channel = "ostrel-call-" + CoreWindow::new_bridge_key();
      add_top_script(ucm, bridge_relay_script(channel), kBridgeWorld);
      scripts.push_back(AppCore::bridge_key_script(key));
      scripts.push_back(AppCore::bridge_channel_script(channel));
      scripts.insert(scripts.end(), ctx.global_scripts.begin(), ctx.global_scripts.end());
    }
    scripts.insert(scripts.end(), config_.init_scripts.begin(), config_.init_scripts.end());
    for (const auto& s : scripts) add_top_script(ucm, s, nullptr);
    if (guards_top()) {
      WebKitUserScript* acts =
          webkit_user_script_new_for_world(kActScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm, acts);
      webkit_user_script_unref(acts);
    }
  }

  // `source` run at the start of each top-level page, in the script world
  // `world` (none: the page's own).
  static void add_top_script(WebKitUserContentManager* ucm, const std::string& source, const char* world) {
    WebKitUserScript* us =
        world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
              : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
  }

  // The relay, in the program's own script world of the top frame: the
  // bridge's calls, fired on the document as events named `channel` (a name
  // drawn for this page, known only to the bridge), go to the message
  // handler; a text longer than any message is refused there, in the page's
  // process. A frame of another origin cannot reach this document's events.
  static std::string bridge_relay_script(const std::string& channel) {
    return "(function(){'use strict';var h=window.webkit.messageHandlers.ostrel;var post=h.postMessage.bind(h);"
           "document.addEventListener(" +
           json_string(channel) +
           ",function(e){var t=e.detail;if(typeof t==='string'&&t.length<=" +
           std::to_string(AppCore::kMaxPageMessage) + ")post(t);});})();";
  }

  // Whether a top-level page at `url` may hold the bridge: an application
  // window's own pages; a remote window's pages within its grant.
  bool serves_bridge(const std::string& url) const {
    if (!config_.external) return AppCore::origin_of(url).local;
    return config_.bridge_pages && config_.bridge_pages(url);
  }

  // The main resource of a top-level page has arrived, before the page
  // exists: a page that may hold the bridge gets a new key (the scripts,
  // changed now, reach the page's process before it is told to go on); any
  // other page gets no bridge, and a remote window with a grant does not show
  // it: an http(s) page opens in the system browser. True when refused.
  bool decide_page(const std::string& url, WebKitPolicyDecision* decision) {
    if (serves_bridge(url)) {
      pending_key_ = CoreWindow::new_bridge_key();
      install_page_scripts(pending_key_);
      return false;
    }
    pending_key_.clear();
    install_page_scripts("");
    if (!guards_top()) return false;
    webkit_policy_decision_ignore(decision);
    // Only the page of the top's own navigation (the user's click, or the
    // program's page, led out of the grant by a redirect) goes to the system
    // browser: a page or a frame moving the top on its own is simply refused.
    policy_.top_response_refused(url);
    apply_navigation_effects();
    return true;
  }

  // ---- the top's navigations (a remote window with a grant) ----
  //
  // Decided by the window's NavigationPolicy (core/navigation_policy.hpp),
  // which the view's events feed here and whose effects are carried out here.

  bool guards_top() const { return config_.external && bool(config_.bridge_pages); }

  // UI thread: the page being left lets go of its frames of other origins
  // (and what they hold), before the top's navigation begins: any such frame
  // could move the top meanwhile, which cancels a load under way whatever the
  // answer to its own navigation. Run in a script world of the window's own,
  // out of the page's reach.
  //
  // A page the program shows, or a navigation made again, leaves the page for
  // sure: the page's whole tree goes, and with it every frame wherever it
  // sits, in shadow roots (a closed one included: no script reaches into it)
  // and in the frames it holds. The user's click may yet prove to be a
  // download, or a frame's own navigation: the page stays, and lets go of
  // the frames of other origins that script can reach, in the page, its open
  // shadow roots and its frames of its own origin.
  void drop_foreign_frames() {
    static constexpr char kLeaving[] = R"((function () {
  while (document.firstChild) document.removeChild(document.firstChild);
})();)";
    static constexpr char kStaying[] = R"((function drop(root) {
  for (const e of Array.from(root.querySelectorAll('*'))) {
    if (e.shadowRoot) drop(e.shadowRoot);
    if (!e.matches('iframe, frame, object, embed')) continue;
    let inner = null;
    try { inner = e.contentDocument; } catch (err) {}
    if (inner) drop(inner); else e.remove();
  }
})(document);)";
    const bool leaving = policy_.leaving_page();
    const char* script = leaving ? kLeaving : kStaying;
    webkit_web_view_evaluate_javascript(view_, script, -1, kNavigationWorld, nullptr, nullptr, nullptr, nullptr);
  }

  // The opener answers later: the window is never held up by it.
  void open_in_browser(const std::string& url) {
    const std::string scheme = ascii_lowercase(url.substr(0, url.find(':')));
    if (scheme == "http" || scheme == "https") app_.opener().open_url_then(url, {});
  }

  // UI thread: the program's page at `url`, now or once the navigation of the
  // top now under way is over.
  void show_program_page(const std::string& url) {
    close_page_dialog();
    if (!guards_top()) {
      webkit_web_view_load_uri(view_, url.c_str());
      return;
    }
    policy_.program_page(url);
    apply_navigation_effects();
  }

  // UI thread: what the policy asked of the view, in order; its later halves
  // run from the main loop, once the handler of the view's event has returned.
  void apply_navigation_effects() {
    std::vector<NavigationEffect> effects = policy_.take_effects();
    if (!view_) return;  // the window is gone
    for (NavigationEffect& e : effects) {
      switch (e.kind) {
        case NavigationEffect::Kind::DropForeignFrames: drop_foreign_frames(); break;
        case NavigationEffect::Kind::Load: webkit_web_view_load_uri(view_, e.text.c_str()); break;
        case NavigationEffect::Kind::OpenInBrowser: open_in_browser(e.text); break;
        case NavigationEffect::Kind::Notice: show_notice(e.text); break;
        case NavigationEffect::Kind::ShowNextLater:
        case NavigationEffect::Kind::RemakeLater:
        case NavigationEffect::Kind::SettleLater: {
          auto weak = weak_from_this();
          const bool timed = e.kind == NavigationEffect::Kind::SettleLater;
          post_to_gtk(
              [weak, e] {
                auto self = weak.lock();
                if (!self || !self->view_) return;
                if (e.kind == NavigationEffect::Kind::ShowNextLater) self->policy_.show_next_program_page();
                else if (e.kind == NavigationEffect::Kind::RemakeLater) self->policy_.remake(e.attempt);
                else self->policy_.settle(e.attempt);
                self->apply_navigation_effects();
              },
              timed ? NavigationPolicy::kSettleMs : 0);
          break;
        }
      }
    }
  }

  // A navigation asked of a window with a grant (any frame's, or a new
  // window's). True when refused.
  bool decide_navigation(const std::string& target, WebKitNavigationAction* action, WebKitPolicyDecision* decision,
                         bool new_window) {
    NavigationQuestion q;
    q.target = target;
    switch (webkit_navigation_action_get_navigation_type(action)) {
      case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED: q.kind = NavigationQuestion::Kind::Link; break;
      case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED: q.kind = NavigationQuestion::Kind::Form; break;
      default: q.kind = NavigationQuestion::Kind::Other; break;
    }
    q.user_gesture = webkit_navigation_action_is_user_gesture(action);
    q.redirect = webkit_navigation_action_is_redirect(action);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* method = request ? webkit_uri_request_get_http_method(request) : nullptr;
    q.method = method ? method : "GET";
    q.new_window = new_window;
    const bool refused = policy_.navigation(q) == NavigationAnswer::Refuse;
    if (refused) webkit_policy_decision_ignore(decision);
    apply_navigation_effects();
    return refused;
  }

  // The user's activation of a link or of a form's button, seen in any frame
  // by the program's own script (act_script), posted to the message handler
  // of the program's own script world, which no page or frame reaches.
  static void on_act_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    auto* w = static_cast<GtkShellWindow*>(self);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!value || !jsc_value_is_string(value) || !within_message_bound(value)) return;
    char* text = jsc_value_to_string(value);
    std::optional<UserAct> act = parse_user_act(text ? text : "");
    g_free(text);
    if (!act) return;
    w->policy_.user_act(std::move(*act));
    w->apply_navigation_effects();
  }

  // Run in the program's own script world of every frame, before the page's
  // scripts: a trusted click (the pointer's, or Return on a focused link or
  // button; never a script's click()) on a link is reported with the address
  // it goes to, the window it moves and whether it only moves within the
  // document shown; a form is reported once it is sent by the button of such
  // a click and the page has not stopped it (the submit event, in its last
  // listener).
  static constexpr char kActScript[] = R"((function () {
  'use strict';
  var h = window.webkit.messageHandlers['ostrel-act'];
  var post = h.postMessage.bind(h);
  var unhash = function (u) { var i = u.indexOf('#'); return i < 0 ? u : u.slice(0, i); };
  function targetOf(el, name) {
    var t = el.hasAttribute(name) ? el.getAttribute(name) : '';
    if (!t) { var b = document.querySelector('base[target]'); t = b ? b.getAttribute('target') : ''; }
    return (t || '').toLowerCase();
  }
  function moves(t) {
    if (t === '_blank') return 'new';
    if (t === '' || t === '_self') return window === window.top ? 'top' : 'frame';
    if (t === '_top') return 'top';
    if (t === '_parent') return window === window.top || window.parent === window.top ? 'top' : 'frame';
    return 'frame';
  }
  function send(t, kind, address) {
    var m = moves(t);
    var own = t === '' || t === '_self' || (window === window.top && (t === '_top' || t === '_parent'));
    var same = own && kind === 'link' && address.indexOf('#') >= 0 && unhash(address) === unhash(location.href);
    post(['act', m, same ? '1' : '0', kind, address].join('\n'));
  }
  function report(e) {
    if (!e.isTrusted) return;
    var path = e.composedPath();
    for (var i = 0; i < path.length; i++) {
      var el = path[i];
      if (!(el instanceof Element)) continue;
      var tag = el.localName, type = (el.getAttribute('type') || '').toLowerCase();
      if ((tag === 'a' || tag === 'area') && el.hasAttribute('href')) {
        return send(targetOf(el, 'target'), 'link', new URL(el.getAttribute('href'), document.baseURI).href);
      }
      var submits = (tag === 'button' && (type === '' || type === 'submit')) ||
                    (tag === 'input' && (type === 'submit' || type === 'image'));
      if (submits) { pressed = el; return; }
    }
  }
  var pressed = null;
  function sent(e) {
    var el = pressed;
    pressed = null;
    if (!e.isTrusted || e.defaultPrevented || !el || e.submitter !== el || el.form !== e.target) return;
    var f = e.target;
    var method = (el.getAttribute('formmethod') || f.getAttribute('method') || 'get').toLowerCase();
    if (method === 'dialog') return;
    if (method !== 'post') method = 'get';
    var action = el.getAttribute('formaction') || f.getAttribute('action') || '';
    var t = el.hasAttribute('formtarget') ? targetOf(el, 'formtarget') : targetOf(f, 'target');
    send(t, method, action ? new URL(action, document.baseURI).href : location.href);
  }
  window.addEventListener('click', function (e) { pressed = null; report(e); }, true);
  window.addEventListener('auxclick', report, true);
  window.addEventListener('submit', sent, false);
})();)";

  // UI thread: `text` told to the user in a bar of the window, above the page,
  // until the user closes it or a newer one takes its place.
  void show_notice(const std::string& text) {
    if (!notice_) {
      notice_ = gtk_info_bar_new();
      gtk_info_bar_set_message_type(GTK_INFO_BAR(notice_), GTK_MESSAGE_WARNING);
      gtk_info_bar_set_show_close_button(GTK_INFO_BAR(notice_), TRUE);
      GtkWidget* label = gtk_label_new("");
      gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
      gtk_label_set_xalign(GTK_LABEL(label), 0);
      gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(notice_))), label);
      g_object_set_data(G_OBJECT(notice_), "ostrel-label", label);
      g_signal_connect(notice_, "response", G_CALLBACK(+[](GtkInfoBar* bar, gint, gpointer) {
                         gtk_widget_hide(GTK_WIDGET(bar));
                       }),
                       nullptr);
      // Packed after the view, from the end: just above it.
      gtk_box_pack_end(GTK_BOX(box_), notice_, FALSE, FALSE, 0);
    }
    gtk_label_set_text(GTK_LABEL(g_object_get_data(G_OBJECT(notice_), "ostrel-label")), text.c_str());
    gtk_widget_show_all(notice_);
  }

 public:
  // Whether a download of a window with a grant may go on: one the user asked
  // for with a click, or one that the granted page shown now started itself
  // (the engine names the document it comes from: the request's referrer, or
  // the origin a blob address carries). Any other, a foreign frame's say, is not.
  bool download_allowed(WebKitDownload* download) const {
    WebKitURIRequest* req = webkit_download_get_request(download);
    const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
    const std::string target = uri ? uri : "";
    if (policy_.started_by_user(target)) return true;
    if (!serves_bridge(url())) return false;
    std::string from;
    if (ascii_lowercase(target.substr(0, 5)) == "blob:") {
      from = target.substr(5);
    } else if (SoupMessageHeaders* headers = req ? webkit_uri_request_get_http_headers(req) : nullptr) {
      if (const char* referrer = soup_message_headers_get_one(headers, "Referer")) from = referrer;
    }
    return !from.empty() && serves_bridge(from);
  }

  // UI thread: a download began from this view; a navigation of the user's
  // that became one (a link to a file) leaves no page to wait for.
  void download_began(std::string_view uri) {
    policy_.download_began(uri);
    apply_navigation_effects();
  }

 private:
  // A message of the relay. One that no page holding the bridge could have
  // sent, or longer than any message, is dropped before its text is made.
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    auto* w = static_cast<GtkShellWindow*>(self);
    if (w->bridge_key().empty()) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!value || !jsc_value_is_string(value) || !within_message_bound(value)) return;
    char* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    w->app_.handle_page_message(w->shared_from_this(), message);
  }

  // Whether the string `value` may be a message: its length, in UTF-16 code
  // units, is never more than its length in UTF-8 bytes.
  static bool within_message_bound(JSCValue* value) {
    JSCValue* length = jsc_value_object_get_property(value, "length");
    const bool within = jsc_value_is_number(length) && jsc_value_to_double(length) <= double(AppCore::kMaxPageMessage);
    g_object_unref(length);
    return within;
  }

  // A window keeps one kind of content: application windows stay on the
  // application's pages, remote windows never load them. So the origin taken
  // from the committed address cannot change kind while a page's messages are
  // still on their way.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self) {
    auto* w = static_cast<GtkShellWindow*>(self);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      WebKitURIResponse* response = webkit_response_policy_decision_get_response(rd);
      const char* uri = response ? webkit_uri_response_get_uri(response) : nullptr;
      if (!webkit_response_policy_decision_is_main_frame_main_resource(rd)) {
        w->note_frame_page(uri ? uri : "");
        w->policy_.frame_response(uri ? uri : "");
        w->apply_navigation_effects();
        return FALSE;
      }
      return w->decide_page(uri ? uri : "", decision) ? TRUE : FALSE;
    }
    const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && !new_window) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    const std::string target = uri ? uri : "";
    const std::string scheme = ascii_lowercase(target.substr(0, target.find(':')));
    const bool allowed = w->config_.external ? scheme != kAppScheme : AppCore::origin_of(target).local;
    if (!allowed) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (w->guards_top()) return w->decide_navigation(target, action, decision, new_window) ? TRUE : FALSE;
    w->policy_.note(target, webkit_navigation_action_is_user_gesture(action));
    return FALSE;
  }

  // ---- the page's dialogs ----
  //
  // alert, confirm, prompt and the leave-page question, drawn by the program
  // with French buttons, modal to this window alone; the page waits for the
  // answer. (WebKit's own are drawn inside the view, titled with the page's
  // address in the session's language, and a non-resizable window grows to
  // fit them for good.) The application's own pages speak as the program:
  // their dialogs carry its name. A remote page's dialog says whose it is:
  // titled with the origin of the page shown, never with the program's name.
  // WebKit does not say which frame asks: while the page shown holds, or has
  // held, a frame of another origin than its own, none of its dialogs shows
  // (each is answered as dismissed), as such a frame would speak in the
  // page's name. No dialog holds the program's own pages: one open when the
  // program shows a page is closed as dismissed, and one asked while that
  // page is on its way is answered at once (dismissed; the leave-page
  // question, left).
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
    auto* w = static_cast<GtkShellWindow*>(self);
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    const bool leave = type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM;
    if (w->policy_.program_page_on_its_way()) {
      answer_script_dialog(dialog, leave, nullptr);
      return TRUE;
    }
    const std::string message =
        leave ? "Quitter cette page ? Ce que vous y avez saisi sera perdu." : webkit_script_dialog_get_message(dialog);
    std::string title = w->app_.context().config.product_name, text = message, secondary;
    if (w->config_.external) {
      const std::optional<std::string> origin = origin_text(w->url());
      if (!origin || w->foreign_frames_) {
        answer_script_dialog(dialog, false, nullptr);
        return TRUE;
      }
      title = *origin;
      text = leave ? "Quitter la page " + *origin + " ?" : "La page " + *origin + " dit :";
      secondary = leave ? "Ce que vous y avez saisi sera perdu." : message;
    }
    GtkWidget* box = gtk_message_dialog_new(w->win_, GTK_DIALOG_DESTROY_WITH_PARENT,
                                            type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
                                            GTK_BUTTONS_NONE, "%s", text.c_str());
    if (!secondary.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", secondary.c_str());
    gtk_window_set_title(GTK_WINDOW(box), title.c_str());
    place_dialog(GTK_WINDOW(box), w->win_);
    // Modal to this window alone: the program's other windows stay usable.
    if (!gtk_window_has_group(w->win_)) {
      GtkWindowGroup* group = gtk_window_group_new();
      gtk_window_group_add_window(group, w->win_);
      g_object_unref(group);
    }
    gtk_window_group_add_window(gtk_window_get_group(w->win_), GTK_WINDOW(box));
    gtk_window_set_modal(GTK_WINDOW(box), TRUE);
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT) gtk_dialog_add_button(GTK_DIALOG(box), "Annuler", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(box), leave ? "Quitter la page" : "OK", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
      GtkWidget* entry = gtk_entry_new();
      gtk_entry_set_text(GTK_ENTRY(entry), webkit_script_dialog_prompt_get_default_text(dialog));
      gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
      gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box))), entry);
      gtk_widget_show(entry);
      g_object_set_data(G_OBJECT(box), "ostrel-entry", entry);
    }
    // The page's dialog stays open until the answer; the box holds it until then.
    g_object_set_data_full(G_OBJECT(box), "ostrel-script-dialog", webkit_script_dialog_ref(dialog),
                           [](gpointer d) { webkit_script_dialog_unref(static_cast<WebKitScriptDialog*>(d)); });
    g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* box, gint response, gpointer) {
                       auto* d = static_cast<WebKitScriptDialog*>(g_object_get_data(G_OBJECT(box), "ostrel-script-dialog"));
                       auto* entry = static_cast<GtkEntry*>(g_object_get_data(G_OBJECT(box), "ostrel-entry"));
                       answer_script_dialog(d, response == GTK_RESPONSE_OK, entry ? gtk_entry_get_text(entry) : nullptr);
                       webkit_script_dialog_close(d);
                       gtk_widget_destroy(GTK_WIDGET(box));
                     }),
                     nullptr);
    // The window knows its dialog while it is open.
    using WindowOf = std::weak_ptr<GtkShellWindow>;
    w->page_dialog_ = box;
    g_object_set_data_full(G_OBJECT(box), "ostrel-window", new WindowOf(w->weak_from_this()),
                           [](gpointer p) { delete static_cast<WindowOf*>(p); });
    g_signal_connect(box, "destroy", G_CALLBACK(+[](GtkWidget* box, gpointer) {
                       auto* of = static_cast<WindowOf*>(g_object_get_data(G_OBJECT(box), "ostrel-window"));
                       if (auto w = of ? of->lock() : nullptr; w && w->page_dialog_ == box) w->page_dialog_ = nullptr;
                     }),
                     nullptr);
    gtk_widget_show(box);
    return TRUE;
  }

  // Answers a page's dialog: its OK when `ok` (a prompt's answer: `text`),
  // else dismissed (a confirm's false, a prompt's null).
  static void answer_script_dialog(WebKitScriptDialog* d, bool ok, const char* text) {
    switch (webkit_script_dialog_get_dialog_type(d)) {
      case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM: webkit_script_dialog_confirm_set_confirmed(d, ok); break;
      case WEBKIT_SCRIPT_DIALOG_PROMPT:
        // Left unset, the page's prompt answers null.
        if (ok && text) webkit_script_dialog_prompt_set_text(d, text);
        break;
      default: break;
    }
  }

  // UI thread: the page's dialog now open, if any, closed as dismissed.
  void close_page_dialog() {
    if (page_dialog_) gtk_dialog_response(GTK_DIALOG(page_dialog_), GTK_RESPONSE_CANCEL);
  }

  // UI thread: a frame's page has arrived from `uri`. One of another origin
  // than the top's is noted until the top's next page. An about: page has
  // the origin of the frame that made it, whose own page came before.
  void note_frame_page(std::string_view uri) {
    if (ascii_lowercase(std::string(uri.substr(0, 6))) == "about:") return;
    const std::optional<std::string> frame = origin_text(uri), top = origin_text(url());
    if (!frame || !top || *frame != *top) foreign_frames_ = true;
  }

  // The origin of `uri` as a browser writes it ("https://host:port"); none
  // when it has none of its own (data:, about:, an address that does not parse).
  static std::optional<std::string> origin_text(std::string_view uri) {
    std::string address(uri);
    if (ascii_lowercase(address.substr(0, 5)) == "blob:") address.erase(0, 5);
    WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(address.c_str());
    if (!origin) return std::nullopt;
    std::optional<std::string> out;
    gchar* text = webkit_security_origin_get_protocol(origin) ? webkit_security_origin_to_string(origin) : nullptr;
    if (text && std::string_view(text) != "null") out = text;
    g_free(text);
    webkit_security_origin_unref(origin);
    return out;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* w = static_cast<GtkShellWindow*>(self);
    if (event == WEBKIT_LOAD_STARTED) w->policy_.top_load_started();
    if (event == WEBKIT_LOAD_COMMITTED) {
      w->foreign_frames_ = false;
      w->refresh_url();
      // The key drawn for this page's response, if it may hold the bridge at
      // the address it committed with; a page that had no response of its own
      // (about:blank) holds no key the window accepts.
      std::string key = std::exchange(w->pending_key_, std::string());
      if (!w->serves_bridge(w->url())) key.clear();
      w->page_changed(std::move(key));
      w->policy_.top_load_committed();
    }
    if (event == WEBKIT_LOAD_FINISHED) w->policy_.top_load_finished();
    w->apply_navigation_effects();
  }

  // The top's address changed: without a load, a place in the page or the
  // page's own history moved it.
  static void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer self) {
    auto* w = static_cast<GtkShellWindow*>(self);
    if (webkit_web_view_is_loading(view)) return;
    const char* uri = webkit_web_view_get_uri(view);
    w->policy_.top_same_document(uri ? uri : "");
    w->apply_navigation_effects();
  }

  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer self) {
    auto* w = static_cast<GtkShellWindow*>(self);
    w->policy_.top_load_failed(g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED));
    w->apply_navigation_effects();
    return FALSE;
  }

  // The user's press of a button or of a key on the view: the act the user
  // made before is over (the page reports the new one, if any, as it handles it).
  static gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer self) {
    static_cast<GtkShellWindow*>(self)->policy_.user_input();
    return FALSE;
  }
  static gboolean on_key_press(GtkWidget*, GdkEventKey*, gpointer self) {
    static_cast<GtkShellWindow*>(self)->policy_.user_input();
    return FALSE;
  }

  // The address of the page now shown, taken when its load commits.
  void refresh_url() {
    const char* uri = webkit_web_view_get_uri(view_);
    std::lock_guard lock(mu_);
    url_ = uri ? uri : "";
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    return static_cast<GtkShellWindow*>(self)->request_close() ? TRUE : FALSE;
  }
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState* e, gpointer self) {
    auto* w = static_cast<GtkShellWindow*>(self);
    w->minimized_ = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    w->fullscreen_ = (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
  }
  static void on_active(GObject*, GParamSpec*, gpointer self) {
    auto* w = static_cast<GtkShellWindow*>(self);
    w->focused_ = gtk_window_is_active(w->win_);
  }

  GtkApp& app_;
  GtkApp::Impl& impl_;
  WindowOptions config_;
  GtkWindow* win_ = nullptr;
  GtkWidget* box_ = nullptr;
  GtkWidget* menubar_ = nullptr;
  GtkAccelGroup* accel_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::atomic<bool> visible_{false}, minimized_{false}, focused_{false};
  bool fullscreen_ = false;
  mutable std::mutex mu_;
  std::string title_;
  std::string url_;
  std::string pending_key_;  // UI thread: the key of the page whose response came last
  // UI thread: the top's navigations, the user's acts and the program's pages.
  NavigationPolicy policy_{[this](std::string_view url) { return serves_bridge(std::string(url)); }};
  GtkWidget* notice_ = nullptr;  // the bar telling the user what could not be done
  GtkWidget* page_dialog_ = nullptr;  // UI thread: the page's dialog now open
  bool foreign_frames_ = false;  // UI thread: a frame of another origin had a page since the top's commit
  std::shared_ptr<GtkShellWindow> keep_alive_;

  friend class GtkApp;
};

// The GtkApp's protected members are reached through this small bridge.
class GtkAppAccess {
 public:
  static void fire_window_event(GtkApp& app, WindowEvent& e);
  static void fire_menu_event(GtkApp& app, const std::string& id);
  static void forget_window(GtkApp& app, const std::string& label);
};

void GtkShellWindow::app_fire_menu(const std::string& id) { GtkAppAccess::fire_menu_event(app_, id); }

bool GtkShellWindow::request_close() {
  WindowEvent ev{label(), WindowEvent::Kind::CloseRequested};
  GtkAppAccess::fire_window_event(app_, ev);
  return ev.close_prevented;
}

void GtkShellWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkShellWindow*>(self);
  w->win_ = nullptr;
  w->view_ = nullptr;
  const std::string label = w->label();
  WindowEvent ev{label, WindowEvent::Kind::Destroyed};
  GtkApp& app = w->app_;
  GtkAppAccess::forget_window(app, label);
  GtkAppAccess::fire_window_event(app, ev);
}

// ---- menus ----

void GtkApp::Impl::update_item_widget(GtkWidget* widget, const MenuItem& item) {
  gtk_widget_set_sensitive(widget, item.enabled());
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
  if (GTK_IS_LABEL(child)) {
    gtk_label_set_text(GTK_LABEL(child), item.text().c_str());
  } else if (GTK_IS_BOX(child)) {
    GList* kids = gtk_container_get_children(GTK_CONTAINER(child));
    for (GList* k = kids; k; k = k->next) {
      GtkWidget* kid = GTK_WIDGET(k->data);
      if (GTK_IS_LABEL(kid)) gtk_label_set_text(GTK_LABEL(kid), item.text().c_str());
      if (GTK_IS_IMAGE(kid)) {
        auto icon = item.icon();
        GdkPixbuf* pb = icon ? pixbuf_of(*icon) : nullptr;
        if (pb) {
          GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pb, 20, 20, GDK_INTERP_BILINEAR);
          gtk_image_set_from_pixbuf(GTK_IMAGE(kid), scaled);
          g_object_unref(scaled);
          g_object_unref(pb);
        } else {
          gtk_image_clear(GTK_IMAGE(kid));
        }
      }
    }
    g_list_free(kids);
  }
}

void GtkApp::Impl::track_item(const std::shared_ptr<MenuItem>& item, GtkWidget* widget) {
  MenuItem* key = item.get();
  item_widgets[key].push_back(widget);
  g_signal_connect(widget, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                     auto* impl = static_cast<GtkApp::Impl*>(g_object_get_data(G_OBJECT(w), "ostrel-impl"));
                     auto* k = static_cast<MenuItem*>(data);
                     if (!impl) return;
                     auto& list = impl->item_widgets[k];
                     list.erase(std::remove(list.begin(), list.end(), w), list.end());
                   }),
                   key);
  g_object_set_data(G_OBJECT(widget), "ostrel-impl", this);
  if (!observed.count(key)) {
    std::weak_ptr<MenuItem> weak = item;
    observed[key] = item->observe([this, weak] {
      post_to_gtk([this, weak] {
        auto it = weak.lock();
        if (!it) return;
        for (GtkWidget* w : item_widgets[it.get()]) update_item_widget(w, *it);
      });
    });
  }
}

GtkWidget* GtkApp::Impl::build_menu_shell(GtkWidget* shell, const Menu& menu, GtkShellWindow* window,
                                          GtkAccelGroup* accel,
                                          const std::function<void(const std::string&)>& on_item) {
  bool last_separator = true;  // no separator at the top
  for (const auto& e : menu.entries) {
    GtkWidget* w = nullptr;
    if (e.kind == MenuEntry::Kind::Item) {
      const auto& item = e.item;
      if (item->has_icon()) {
        w = gtk_menu_item_new();
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        gtk_container_add(GTK_CONTAINER(box), gtk_image_new());
        gtk_container_add(GTK_CONTAINER(box), gtk_label_new(""));
        gtk_container_add(GTK_CONTAINER(w), box);
      } else {
        w = gtk_menu_item_new_with_label("");
      }
      update_item_widget(w, *item);
      track_item(item, w);
      auto* cb = new std::function<void()>([on_item, id = item->id()] { on_item(id); });
      g_signal_connect_data(
          w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }),
          cb, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }, GConnectFlags(0));
      if (accel && item->accelerator()) {
        const Accelerator& a = *item->accelerator();
        const guint key = keyval_of(a.key);
        int mods = 0;
        if (a.ctrl) mods |= GDK_CONTROL_MASK;
        if (a.shift) mods |= GDK_SHIFT_MASK;
        if (a.alt) mods |= GDK_MOD1_MASK;
        if (a.super) mods |= GDK_SUPER_MASK;
        if (key) gtk_widget_add_accelerator(w, "activate", accel, key, GdkModifierType(mods), GTK_ACCEL_VISIBLE);
      }
      last_separator = false;
    } else if (e.kind == MenuEntry::Kind::Submenu) {
      w = gtk_menu_item_new_with_label(e.text.c_str());
      GtkWidget* sub = gtk_menu_new();
      build_menu_shell(sub, *e.submenu, window, accel, on_item);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
      last_separator = false;
    } else {
      // Predefined items: the macOS-only ones have no place on this desktop.
      if (e.predefined == Predefined::Services || e.predefined == Predefined::HideOthers ||
          e.predefined == Predefined::ShowAll) {
        continue;
      }
      if (e.predefined == Predefined::Separator) {
        if (last_separator) continue;
        w = gtk_separator_menu_item_new();
        last_separator = true;
      } else {
        w = gtk_menu_item_new_with_label(e.text.c_str());
        if (window) {
          auto weak = window->weak_from_this();
          auto* cb = new std::function<void()>([weak, kind = e.predefined, about = e.about] {
            if (auto win = weak.lock()) win->predefined(kind, about);
          });
          g_signal_connect_data(
              w, "activate",
              G_CALLBACK(+[](GtkMenuItem*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }), cb,
              [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }, GConnectFlags(0));
        } else {
          gtk_widget_set_sensitive(w, FALSE);
        }
        last_separator = false;
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), w);
  }
  return shell;
}

// ---- tray ----

// The tray icon: a StatusNotifierItem, or the legacy system tray where no host
// shows one (linux/status_notifier.hpp). A left click on the icon is reported
// as a left click released; menu items reach the tray's handler, then the
// application's.
class GtkShellTray : public Tray {
 public:
  GtkShellTray(GtkApp& app, TrayOptions options) : app_(app), options_(std::move(options)) {}

  Status create() {
    StatusNotifierTray::Handlers handlers;
    handlers.on_activate = [this] {
      if (!options_.on_icon_event) return;
      TrayIconEvent e;
      e.kind = TrayIconEvent::Kind::Click;
      e.button = TrayIconEvent::Button::Left;
      e.state = TrayIconEvent::State::Up;
      options_.on_icon_event(e);
    };
    handlers.on_item = [this](const std::string& id) {
      if (options_.on_menu_event) options_.on_menu_event(id);
      GtkAppAccess::fire_menu_event(app_, id);
    };
    handlers.post_ui = [](std::function<void()> fn) { post_to_gtk(std::move(fn)); };
    item_ = std::make_unique<StatusNotifierTray>(app_.context().config.identifier, options_.tooltip,
                                                 std::move(handlers));
    item_->set_icon(options_.icon);
    item_->set_menu(options_.menu);
    return {};
  }

  const std::string& id() const override { return options_.id; }
  Status set_icon(Image icon) override {
    ui([icon = std::move(icon)](GtkShellTray& t) { t.item_->set_icon(icon); });
    return {};
  }
  Status set_tooltip(std::string tooltip) override {
    ui([tooltip = std::move(tooltip)](GtkShellTray& t) { t.item_->set_tooltip(tooltip); });
    return {};
  }
  Status set_menu(std::shared_ptr<Menu> menu) override {
    ui([menu = std::move(menu)](GtkShellTray& t) {
      t.options_.menu = menu;
      t.item_->set_menu(menu);
    });
    return {};
  }

 private:
  template <class F>
  void ui(F fn) {
    if (is_ui_thread()) return fn(*this);
    // The tray lives as long as the application; it is never removed.
    post_to_gtk([this, fn] { fn(*this); });
  }

  GtkApp& app_;
  TrayOptions options_;
  std::unique_ptr<StatusNotifierTray> item_;
};

// ---- the application ----

void GtkAppAccess::fire_window_event(GtkApp& app, WindowEvent& e) { app.fire_window_event(e); }
void GtkAppAccess::fire_menu_event(GtkApp& app, const std::string& id) { app.fire_menu_event(id); }
void GtkAppAccess::forget_window(GtkApp& app, const std::string& label) { app.forget_window(label); }

namespace {

void serve_app_page(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<GtkApp*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  // Only the application's own origin is served.
  if (!uri || !AppCore::origin_of(uri).local) path = "/.not-served";
  if (path.empty() || path == "/") path = "/index.html";
  const manifest::Asset* asset = app->context().assets.find(path);
  if (!asset) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(asset->data, gssize(asset->size), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(asset->size));
  std::string type = asset->mime;
  if (type.rfind("text/", 0) == 0 || type == "application/json") type += "; charset=utf-8";
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (const auto csp = manifest::served_policy(app->context())) {
    soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
  }
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

std::string path_of_uri(const char* uri) {
  if (!uri) return {};
  if (char* p = g_filename_from_uri(uri, nullptr, nullptr)) {
    std::string s = p;
    g_free(p);
    return s;
  }
  return uri;
}


gboolean on_decide_destination(WebKitDownload* d, gchar* suggested, gpointer) {
  auto* h = static_cast<DownloadHandler*>(g_object_get_data(G_OBJECT(d), "ostrel-handler"));
  WebKitURIRequest* req = webkit_download_get_request(d);
  DownloadEvent ev{DownloadEvent::Kind::Requested, req ? webkit_uri_request_get_uri(req) : "",
                   suggested ? suggested : "", false};
  if (!(*h)(ev)) {
    webkit_download_cancel(d);
    return TRUE;
  }
  // A file the hook made for this download is written over: the view never
  // creates it anew, so no file of that name that was not the hook's is in its
  // way (refused to create, the view would remove what stands there).
  webkit_download_set_allow_overwrite(d, ev.reserved ? TRUE : FALSE);
  webkit_download_set_destination(d, file_uri(ev.destination).c_str());
  return TRUE;
}

void on_download_failed(WebKitDownload* d, GError*, gpointer) {
  g_object_set_data(G_OBJECT(d), "ostrel-failed", GINT_TO_POINTER(1));
}

void on_download_finished(WebKitDownload* d, gpointer) {
  auto* h = static_cast<DownloadHandler*>(g_object_get_data(G_OBJECT(d), "ostrel-handler"));
  WebKitURIRequest* req = webkit_download_get_request(d);
  DownloadEvent ev{DownloadEvent::Kind::Finished, req ? webkit_uri_request_get_uri(req) : "",
                   path_of_uri(webkit_download_get_destination(d)),
                   g_object_get_data(G_OBJECT(d), "ostrel-failed") == nullptr};
  (*h)(ev);
}

// A download started by a window with a download hook goes through that hook.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* self = static_cast<GtkApp*>(data);
  WebKitWebView* view = webkit_download_get_web_view(download);
  std::shared_ptr<GtkShellWindow> window;
  for (const auto& label : self->window_labels()) {
    auto w = std::static_pointer_cast<GtkShellWindow>(self->window(label));
    if (w && w->view() == view) window = w;
  }
  if (!window) return;
  if (WebKitURIRequest* req = webkit_download_get_request(download)) {
    if (const char* uri = webkit_uri_request_get_uri(req)) window->download_began(uri);
  }
  if (!window->config().on_download) return;
  if (window->config().bridge_pages && !window->download_allowed(download)) {
    webkit_download_cancel(download);
    return;
  }
  auto* handler = new DownloadHandler(window->config().on_download);
  g_object_set_data_full(G_OBJECT(download), "ostrel-handler", handler,
                         [](gpointer h) { delete static_cast<DownloadHandler*>(h); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(&on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(&on_download_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(&on_download_finished), nullptr);
}

}  // namespace

GtkApp::GtkApp(manifest::Context context, AppOptions options)
    : AppCore(std::move(context), std::move(options)), impl_(std::make_unique<Impl>()) {
  impl_->app = this;
}

GtkApp::~GtkApp() {
  {
    std::lock_guard lock(impl_->trays_mu);
    impl_->trays.clear();
  }
}

Result<std::unique_ptr<GtkApp>> GtkApp::build(manifest::Context context, AppOptions options) {
  if (!gtk_init_check(nullptr, nullptr)) return Error("impossible d'ouvrir l'affichage (GTK)");
  g_ui_thread = std::this_thread::get_id();
  g_set_prgname(context.config.identifier.c_str());
  g_set_application_name(context.config.product_name.c_str());
  notify_init(context.config.product_name.c_str());
  if (!options.plugins.notifier) options.plugins.notifier = make_gtk_notifier();
  std::shared_ptr<GtkDialogs> dialogs;
  if (!options.plugins.dialogs) options.plugins.dialogs = dialogs = std::make_shared<GtkDialogs>();
  std::unique_ptr<GtkApp> app(new GtkApp(std::move(context), std::move(options)));
  Impl& impl = *app->impl_;
  if (dialogs) {
    dialogs->find_windows_with([app = app.get()](const std::string& label) -> GtkWindow* {
      auto w = std::static_pointer_cast<GtkShellWindow>(app->window(label));
      return w ? w->gtk_window() : nullptr;
    });
  }

  if (Status s = app->start_services(); !s) return std::move(s).error();

  impl.web_context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(impl.web_context, std::string(kAppScheme).c_str(), &serve_app_page,
                                         app.get(), nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(impl.web_context);
  webkit_security_manager_register_uri_scheme_as_secure(sm, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, std::string(kAppScheme).c_str());
  g_signal_connect(impl.web_context, "download-started", G_CALLBACK(&on_download_started), app.get());

  if (const auto& icon = app->context().default_window_icon) {
    if (GdkPixbuf* pb = pixbuf_of(*icon)) {
      gtk_window_set_default_icon(pb);
      g_object_unref(pb);
    }
  }
  GtkSettings* settings = gtk_settings_get_default();
  gboolean dark = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
  impl.system_prefers_dark = dark;
  return app;
}

int GtkApp::run() {
  gtk_loop_starting();
  impl_->running = true;
  post_to_gtk([this] {
    if (Status s = create_configured_windows_and_setup(); !s) {
      std::fprintf(stderr, "Failed to setup app: %s\n", s.error().full().c_str());
      impl_->exit_code = 101;
      gtk_main_quit();
    }
  });
  gtk_main();
  gtk_loop_ended();
  impl_->running = false;
  return impl_->exit_code;
}

void GtkApp::post_ui(std::function<void()> fn) { post_to_gtk(std::move(fn)); }
bool GtkApp::on_ui_thread() const { return is_ui_thread(); }
std::shared_ptr<UiPoster> GtkApp::poster() const { return impl_->poster; }

Result<std::shared_ptr<CoreWindow>> GtkApp::make_window(const WindowOptions& config) {
  auto w = std::make_shared<GtkShellWindow>(*this, *impl_, config);
  w->create();
  return std::shared_ptr<CoreWindow>(w);
}

Status GtkApp::set_app_menu(std::shared_ptr<Menu> menu) {
  return on_ui_and_wait<Status>([&]() -> Status {
    impl_->app_menu = menu;
    for (const auto& label : window_labels()) {
      if (auto w = std::static_pointer_cast<GtkShellWindow>(window(label))) w->install_menu(menu);
    }
    return {};
  });
}

Result<std::shared_ptr<Tray>> GtkApp::create_tray(TrayOptions options) {
  return on_ui_and_wait<Result<std::shared_ptr<Tray>>>([&]() -> Result<std::shared_ptr<Tray>> {
    std::lock_guard lock(impl_->trays_mu);
    if (impl_->trays.count(options.id)) return Error("tray icon `" + options.id + "` already exists");
    auto tray = std::make_shared<GtkShellTray>(*this, options);
    if (Status s = tray->create(); !s) return std::move(s).error();
    impl_->trays[options.id] = tray;
    return std::shared_ptr<Tray>(tray);
  });
}

std::shared_ptr<Tray> GtkApp::tray_by_id(std::string_view id) {
  std::lock_guard lock(impl_->trays_mu);
  auto it = impl_->trays.find(id);
  return it == impl_->trays.end() ? nullptr : it->second;
}

void GtkApp::set_theme(Theme theme) {
  post_to_gtk([this, theme] {
    gboolean dark = theme == Theme::Dark ? TRUE : theme == Theme::Light ? FALSE : impl_->system_prefers_dark.value_or(FALSE);
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
  });
}

void GtkApp::exit(int code) {
  post_to_gtk([this, code] {
    impl_->exit_code = code;
    gtk_main_quit();
  });
}

}  // namespace ostrel::shell
