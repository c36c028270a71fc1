/*
 * Gathers what the settings page shows into one ViewSnapshot, writes it as JSON and emits it as
 * `view`. The setters for the theme, the device question and the available update store their
 * value first and then send a whole rebuilt view, because build_snapshot reads the stored values,
 * not their arguments. Host locks are held for short scopes, since build_snapshot takes several of
 * them itself.
 */
#include "src/lib/view.hpp"

#include <cstdlib>

#include "config/excludes.hpp"
#include "json/json.hpp"
#include "text/unicode.hpp"

namespace ostrel::desktop {

namespace fs = std::filesystem;

std::optional<fs::path> profile_folder() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return fs::path(home);
}

// A profile folder already named `Ostrel` is kept, so the name is not doubled: `/home/u` gives
// `/home/u/Ostrel`, `/home/u/Ostrel/` comes back unchanged, and no profile gives `./Ostrel`.
std::string suggested_folder(const std::optional<fs::path>& profile) {
  fs::path base = profile ? *profile : fs::path(".");
  fs::path last = base.filename();
  if (last.empty()) last = base.parent_path().filename();  // a trailing separator
  if (last == "Ostrel") return utf8_lossy(base.native());
  return utf8_lossy((base / "Ostrel").native());
}

// Rows follow the configuration's order. A folder without a status yet keeps an empty state and 0
// pending, and a status whose folder is no longer configured is left out. The statuses are copied
// so that the lock is not held while the rows are built.
std::vector<FolderRow> folder_rows(const AppHandle& app, const std::optional<ClientConfig>& config) {
  std::map<std::string, FolderStatus> statuses;
  {
    auto lk = app->host.folder_status.lock();
    statuses = lk->by_folder;
  }
  std::vector<FolderRow> rows;
  if (!config) return rows;
  for (const SyncFolder& f : config->folders) {
    FolderRow row;
    row.id = f.id;
    row.local = utf8_lossy(f.local.native());
    row.remote = f.remote;
    if (auto it = statuses.find(f.id); it != statuses.end()) {
      row.state = it->second.state;
      row.pending = it->second.pending;
      row.last_error = it->second.last_error;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

ViewSnapshot build_snapshot(const AppHandle& app) {
  ViewSnapshot v;
  auto loaded = load_config();
  std::optional<ClientConfig> config;
  if (loaded) config = std::move(loaded).value();

  v.snapshot = app->host.last_status.copy();

  v.saved = app->services.load_login_prefs();
  // The credential store is asked only when the user chose to be remembered; otherwise
  // has_password stays false.
  if (v.saved.remember) v.has_password = app->services.has_saved_password(v.saved.server, v.saved.login);

  if (config) {
    v.connected = true;
    v.server = config->server;
    v.login = config->login;
    v.device_name = config->device_name;
    if (!config->folders.empty()) {
      v.local = utf8_lossy(config->folders.front().local.native());
      v.remote = config->folders.front().remote;
    }
  }
  v.folders = folder_rows(app, config);

  auto enabled = app->app().autostart().is_enabled();
  v.autostart = enabled.ok() && *enabled;

  v.show_in_dock = app->services.load_app_prefs().show_in_dock;
  v.notifications = app->services.load_app_prefs().notifications;
  v.auto_update = app->services.load_app_prefs().auto_update;
  v.theme = app->services.load_app_prefs().theme;

  if (config) v.paused_since = config->paused_since;
  v.suggested = suggested_folder(profile_folder());

  v.excludes = config ? config->excludes : default_excludes();
  // Labels are pushed in the order of the patterns, so entry i of exclude_labels describes entry i
  // of excludes.
  for (const auto& p : v.excludes) v.exclude_labels.push_back(exclude_label(p));

  {
    // Both locks are held together until the end of this scope, available_update first; other code
    // that needs both must take them in the same order.
    auto update = app->host.available_update.lock();
    v.update_available = *update;
    auto question = app->host.pending_question.lock();
    if (*question) v.device_question_at = (*question)->question_at;
  }

  v.version = std::string(kAppVersion);
  v.is_mac = false;
  return v;
}

namespace {

// The state is written as null until the folder has reported one, so the key is present in each
// row.
void write_rows(json::Writer& w, const std::vector<FolderRow>& rows) {
  w.begin_array();
  for (const auto& r : rows) {
    w.begin_object();
    w.key("id").string(r.id);
    w.key("local").string(r.local);
    w.key("remote").string(r.remote);
    w.key("state");
    if (r.state) {
      w.string(to_string(*r.state));
    } else {
      w.null();
    }
    w.key("pending").i64(r.pending);
    w.key("last_error").optional_string(r.last_error);
    w.end_object();
  }
  w.end_array();
}

}  // namespace

std::string folder_rows_json(const std::vector<FolderRow>& rows) {
  json::Writer w;
  write_rows(w, rows);
  return std::move(w).take();
}

std::string view_to_json(const ViewSnapshot& v) {
  json::Writer w;
  w.begin_object();
  w.key("connected").boolean(v.connected);
  w.key("server").string(v.server);
  w.key("login").string(v.login);
  w.key("device_name").string(v.device_name);
  w.key("local").optional_string(v.local);
  w.key("remote").string(v.remote);
  w.key("folders");
  write_rows(w, v.folders);
  w.key("autostart").boolean(v.autostart);
  w.key("show_in_dock").boolean(v.show_in_dock);
  w.key("notifications").boolean(v.notifications);
  w.key("auto_update").boolean(v.auto_update);
  w.key("theme").string(v.theme);
  w.key("is_mac").boolean(v.is_mac);
  w.key("snapshot");
  if (v.snapshot) {
    write_folder_status(w, *v.snapshot);
  } else {
    w.null();
  }
  w.key("version").string(v.version);
  w.key("saved").begin_object();
  w.key("server").string(v.saved.server);
  w.key("login").string(v.saved.login);
  w.key("device").string(v.saved.device);
  w.key("remember").boolean(v.saved.remember);
  w.end_object();
  w.key("has_password").boolean(v.has_password);
  w.key("paused_since").optional_i64(v.paused_since);
  w.key("suggested").string(v.suggested);
  w.key("excludes").string_array(v.excludes);
  w.key("exclude_labels").string_array(v.exclude_labels);
  w.key("update_available").optional_string(v.update_available);
  w.key("device_question_at").optional_i64(v.device_question_at);
  w.end_object();
  return std::move(w).take();
}

Status emit_view(const AppHandle& app, const ViewSnapshot& snapshot) {
  return app->app().emit("view", view_to_json(snapshot));
}

// The theme is embedded as a quoted JSON string, which the script reads as a string literal.
// `light` and `dark` are stored and set on the document; another name, such as `system`, removes
// both the stored value and the attribute. The event comes last, so that its listeners find the
// new theme in place.
std::string theme_init_script(const std::string& theme) {
  std::string literal = json::is_valid_utf8(theme) ? json::quoted(theme) : std::string();
  return "try{var t=" + literal +
         ";if(t===\"light\"||t===\"dark\"){localStorage.setItem(\"ostrel-theme\",t);"
         "document.documentElement.setAttribute(\"data-theme\",t);}else{localStorage.removeItem(\"ostrel-theme\");"
         "document.documentElement.removeAttribute(\"data-theme\");}"
         "window.dispatchEvent(new Event(\"ostrel-theme\"));}catch(e){}";
}

// A theme other than `dark` or `light` becomes System for the shell and clears the page's own
// setting in the script, so the two agree. The `web` window may not exist.
void refresh_view(const AppHandle& app) {
  const std::string theme = app->services.load_app_prefs().theme;
  shell::Theme t = theme == "dark" ? shell::Theme::Dark : theme == "light" ? shell::Theme::Light : shell::Theme::System;
  app->app().set_theme(t);
  if (auto web = app->app().window("web")) (void)web->eval(theme_init_script(theme));
  (void)emit_view(app, build_snapshot(app));
}

// Unknown names and the current theme are ignored without a write or an event. Saving must come
// before refresh_view, which loads the theme from the preferences again.
void apply_theme(const AppHandle& app, const std::string& theme) {
  if (theme != "dark" && theme != "light" && theme != "system") return;
  AppPrefs prefs = app->services.load_app_prefs();
  if (prefs.theme == theme) return;
  prefs.theme = theme;
  app->services.save_app_prefs(prefs);
  refresh_view(app);
}

void set_pending_device(const AppHandle& app, std::optional<DeviceQuestion> question) {
  bool changed;
  {
    auto lk = app->host.pending_question.lock();
    // Compared before the move, which empties the argument of its meaning. The notices loop calls
    // this on its passes, and an unchanged question must not send another view.
    changed = *lk != question;
    *lk = std::move(question);
  }
  if (changed) (void)emit_view(app, build_snapshot(app));
}

void set_update_available(const AppHandle& app, std::optional<std::string> version) {
  // Stored before the view is rebuilt, which reads it from Host. The menu item may be absent; the
  // view is then still sent.
  app->host.available_update.set(version);
  {
    auto item = app->host.update_item.lock();
    if (*item) {
      if (version) {
        (*item)->set_text("Mise à jour " + *version + " disponible…");
        (*item)->set_enabled(true);
      } else {
        (*item)->set_text("Ostrel est à jour (0.1.25)");
        (*item)->set_enabled(false);
      }
    }
  }
  (void)emit_view(app, build_snapshot(app));
}

}  // namespace ostrel::desktop
