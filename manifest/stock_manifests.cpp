// The shell's own permission manifests: one per built-in facility and plugin.
//
// Each facility lists its commands; the default set of a facility names the
// commands a page may use without further grants (reading state, listening to
// events), while every command that changes a window, creates one, or hides,
// shows or ends the application stays outside the default sets.
#include <initializer_list>

#include "manifest/generated_context.hpp"

namespace ostrel::manifest {

namespace {

// One row of the table below. An initializer_list only refers to its elements; they last here
// because the rows are initialised in place in an object of static storage. A row filled later
// from a braced list would be left with dangling pointers.
struct Facility {
  const char* key;
  std::initializer_list<const char*> defaults;  // commands in the default set
  std::initializer_list<const char*> others;    // commands outside it
};

// The rows must stay in ascending key order, because build_stock_manifests places `core` by
// comparing keys as it walks them. Moving a command from the second list to the first adds it to
// the facility's default set, and for a `core:` facility to the core defaults as well. The same
// command may appear in several rows, as `new` does, since each row gets a manifest of its own.
const Facility kFacilities[] = {
    {"autostart", {"enable", "disable", "is_enabled"}, {}},
    {"core:app",
     {"version", "name", "identifier", "shell_version", "bundle_type", "supports_multiple_windows",
      "register_listener", "remove_listener"},
     {"app_show", "app_hide", "default_window_icon", "set_app_theme", "exit"}},
    {"core:event", {"listen", "unlisten", "emit", "emit_to"}, {}},
    {"core:image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}},
    {"core:menu",
     {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
      "set_as_app_menu", "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp",
      "text", "set_text", "is_enabled", "set_enabled", "is_checked", "set_checked", "set_accelerator",
      "set_icon"},
     {}},
    {"core:path",
     {"resolve_directory", "resolve", "normalize", "join", "basename", "dirname", "extname", "is_absolute"},
     {}},
    {"core:resources", {"close"}, {}},
    {"core:tray",
     {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
      "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
      "set_visible"},
     {}},
    {"core:webview",
     {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
     {"create_webview", "create_webview_window", "webview_close", "set_webview_size", "set_webview_position",
      "set_webview_focus", "set_webview_zoom", "print", "reparent", "clear_all_browsing_data"}},
    {"core:window",
     {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
      "inner_position", "inner_size", "is_always_on_top", "is_closable", "is_decorated", "is_enabled",
      "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
      "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
      "scale_factor", "scene_identifier", "theme", "title", "internal_toggle_maximize"},
     {"create", "close", "destroy", "set_title", "show", "hide", "set_focus", "minimize", "unminimize",
      "maximize", "unmaximize", "set_size", "set_min_size", "set_max_size", "set_position", "center",
      "set_resizable", "set_always_on_top", "set_fullscreen", "set_decorations", "start_dragging"}},
    {"deep-link", {"get_current"}, {"register", "unregister", "is_registered"}},
    {"dialog", {"open", "save", "message", "ask", "confirm"}, {}},
    {"notification",
     {"notify", "request_permission", "is_permission_granted"},
     {"register_action_types", "cancel", "get_pending", "get_active", "remove_active"}},
    {"opener", {"open_url", "reveal_item_in_dir"}, {"open_path"}},
    {"updater", {"check", "download", "install", "download_and_install"}, {}},
};

// Builds a permission that names one command on one side only: the flag picks the list that
// receives it, and the other stays as constructed.
Permission command_permission(std::string id, std::string command, bool allow) {
  Permission p;
  p.identifier = std::move(id);
  (allow ? p.commands_allow : p.commands_deny).push_back(std::move(command));
  return p;
}

// Gives each command both an allow and a deny permission, whichever list it comes from; the lists
// differ only in whether the allow one joins the default set. For `opener`, `open_path` gets
// `allow-open-path` and `deny-open-path`, but the default set holds just `allow-open-url` and
// `allow-reveal-item-in-dir`.
PermissionManifest facility_manifest(const Facility& f) {
  PermissionManifest m;
  PermissionSet def{"default", std::string("Default permissions of ") + f.key, {}};
  // Captures m and def by reference, so def may be moved into the manifest only after both loops
  // have run.
  auto add = [&](const char* command, bool in_default) {
    const std::string allow = allow_permission(command);
    const std::string deny = deny_permission(command);
    m.permissions.emplace(allow, command_permission(allow, command, true));
    m.permissions.emplace(deny, command_permission(deny, command, false));
    // The set stores the permission's identifier, not the command, so it must be the same string
    // used as the key above.
    if (in_default) def.permissions.push_back(allow);
  };
  for (const char* c : f.defaults) add(c, true);
  for (const char* c : f.others) add(c, false);
  m.default_set = std::move(def);
  return m;
}

}  // namespace

void build_stock_manifests(ManifestTable& table) {
  // `core` has only its default set, the union of the built-in facilities' defaults.
  PermissionManifest core;
  // Each entry is a facility's key followed by `:default`. The list is kept by hand: a new `core:`
  // row in kFacilities has no part in the core defaults until it is named here.
  core.default_set = PermissionSet{"default", "Default core permissions",
                                   {"core:app:default", "core:event:default", "core:image:default",
                                    "core:menu:default", "core:path:default", "core:resources:default",
                                    "core:tray:default", "core:webview:default", "core:window:default"}};
  // Inserted in ascending key order ("autostart" ... "updater").
  bool core_done = false;
  for (const Facility& f : kFacilities) {
    // `core` goes in just before the first key that sorts after it. "autostart" does not;
    // "core:app" does, being longer with the same start. The flag limits this to one insertion.
    // Without a row above "core" the entry would never be added.
    if (!core_done && std::string_view(f.key) > "core") {
      table.insert_or_assign("core", core);
      core_done = true;
    }
    // A key already in the table has its manifest replaced, so building twice into one table gives
    // the same entries.
    table.insert_or_assign(f.key, facility_manifest(f));
  }
}

}  // namespace ostrel::manifest
