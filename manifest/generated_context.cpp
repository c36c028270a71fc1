/*
 * Assembles the application context at start-up: configuration, version, access-control tables,
 * window icon and page scripts. generated_context calls the builders here, keeps their results in
 * locals and moves them into the caller's Context at the end. A missing or unreadable icon is only
 * logged, while a bad version, label pattern or missing script throws ContextError. served_policy
 * works on a filled Context and adds the script hashes gathered by Assets::from_embedded to the
 * configured policy.
 */
#include "manifest/generated_context.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

// These tables live at global scope, so they are declared outside the namespace. Their size is
// unknown here, which is why each comes with a count.
extern const ostrel::EmbeddedFile ostrel_manifest_icons[];
extern const unsigned long ostrel_manifest_icons_count;
extern const ostrel::EmbeddedFile ostrel_shell_scripts[];
extern const unsigned long ostrel_shell_scripts_count;

#ifndef OSTREL_UPDATER_ENDPOINT
#error "OSTREL_UPDATER_ENDPOINT must be set by the build"
#endif
#ifndef OSTREL_UPDATER_PUBKEY
#error "OSTREL_UPDATER_PUBKEY must be set by the build"
#endif

namespace ostrel::manifest {

std::string_view updater_endpoint() { return OSTREL_UPDATER_ENDPOINT; }
std::string_view updater_pubkey() { return OSTREL_UPDATER_PUBKEY; }

// Writes the form parse_semver reads: 1, 2, 3 with pre "beta.1" and build "5" gives
// "1.2.3-beta.1+5".
std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

// Cuts the optional tails off first, then reads the three numbers from what is left.
// "1.2.3-rc.1+b-7" yields build "b-7", then pre "rc.1", then 1, 2 and 3.
Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  // The '+' must be handled before the '-': build metadata may contain hyphens, and "1.0.0+a-b"
  // would otherwise be cut inside it.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
    if (v.build.empty()) return Error("empty identifier segment in build metadata");
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
    if (v.pre.empty()) return Error("empty identifier segment in pre-release identifier");
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  const char* names[] = {"major", "minor", "patch"};
  for (int i = 0; i < 3; ++i) {
    std::size_t end = i < 2 ? rest.find('.') : rest.size();
    if (end == std::string_view::npos) return Error(std::string("unexpected end of input while parsing ") + names[i + 1] + " version number");
    std::string_view num = rest.substr(0, end);
    if (num.empty()) return Error(std::string("empty string, expected a semver version"));
    // A lone "0" is valid, "01" is not.
    if (num.size() > 1 && num[0] == '0') return Error(std::string("invalid leading zero in ") + names[i] + " version number");
    std::uint64_t n = 0;
    for (char c : num) {
      // The cast matters because isdigit is undefined for negative values, which a plain char may
      // hold.
      if (!std::isdigit(static_cast<unsigned char>(c))) return Error(std::string("unexpected character in ") + names[i] + " version number");
      // Checked before multiplying: at or below this limit, n * 10 + 9 still fits in 64 bits, so
      // the next step cannot wrap around.
      if (n > (UINT64_MAX - 9) / 10) return Error(std::string("value of ") + names[i] + " version number exceeds u64::MAX");
      n = n * 10 + std::uint64_t(c - '0');
    }
    *parts[i] = n;
    rest = i < 2 ? rest.substr(end + 1) : std::string_view{};
  }
  return v;
}

// Compares the whole path exactly, case included, so the leading "/" is required. The pointer
// refers into `files` and is no longer valid once that vector reallocates or goes away. Null when
// no asset has the path.
const Asset* Assets::find(std::string_view path) const {
  for (const auto& a : files) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

// Suffixes are compared with case, so "a.JS" gets the fallback type. from_embedded recognises
// scripts by the exact text "text/javascript", so the two must change together.
std::string mime_for(std::string_view name) {
  auto ends = [&](std::string_view ext) {
    return name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext;
  };
  if (ends(".html") || ends(".htm")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

// The bytes are not copied: each Asset points at the embedded data, which must outlive the table.
Assets Assets::from_embedded(const EmbeddedFile* files, std::size_t count) {
  Assets a;
  for (std::size_t i = 0; i < count; ++i) {
    a.files.push_back(Asset{"/" + std::string(files[i].name), files[i].data, files[i].size, mime_for(files[i].name)});
    // Only scripts contribute hashes, since served_policy puts them into script-src. Styles and
    // pages are left out.
    if (a.files.back().mime == "text/javascript") a.csp_hashes.emplace_back(files[i].sha256);
  }
  return a;
}

namespace {
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

// No value when no policy is configured, and the configured text unchanged when there are no
// hashes. Otherwise the policy is split, extended and joined again: "default-src 'self'; img-src
// *" with the hash sha256-X becomes "default-src 'self'; img-src *; script-src 'self' 'sha256-X'".
std::optional<std::string> served_policy(const Context& ctx) {
  const auto& configured = ctx.config.security.csp;
  if (!configured) return std::nullopt;
  const auto& hashes = ctx.assets.csp_hashes;
  if (hashes.empty()) return configured;

  // Directives as (name, sources) in their written order.
  std::vector<std::pair<std::string, std::string>> directives;
  std::string_view rest = *configured;
  while (!rest.empty()) {
    std::size_t semi = rest.find(';');
    // Without a further semicolon substr takes the whole remainder. Empty pieces, as left by a
    // trailing ";" or by ";;", are dropped below.
    std::string_view one = trimmed(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    if (one.empty()) continue;
    std::size_t space = one.find_first_of(" \t");
    std::string_view name = one.substr(0, space);
    // A directive may stand without sources, such as "upgrade-insecure-requests". It is kept with
    // an empty list and written back as its bare name.
    std::string_view sources = space == std::string_view::npos ? std::string_view{} : trimmed(one.substr(space));
    directives.emplace_back(std::string(name), std::string(sources));
  }
  // Returns the first directive of that name, which is also the one browsers honour when a name is
  // repeated. The pointer is into the vector and does not survive an emplace_back.
  auto find = [&](std::string_view name) -> std::string* {
    for (auto& [n, s] : directives) {
      if (n == name) return &s;
    }
    return nullptr;
  };
  std::string* scripts = find("script-src");
  if (!scripts) {
    // Without default-src every script source is allowed; a script-src made
    // of hashes alone would forbid the page's own files.
    const std::string* fallback = find("default-src");
    if (!fallback) return configured;
    // An explicit script-src replaces default-src for scripts, so the fallback's sources are
    // carried over. They are copied first because growing the vector may move the string
    // `fallback` points to, and `scripts` is taken only after the insertion for the same reason.
    std::string copy = *fallback;
    directives.emplace_back("script-src", std::move(copy));
    scripts = &directives.back().second;
  }
  for (const auto& h : hashes) {
    if (h.empty()) continue;  // an asset table built without digests
    if (!scripts->empty()) *scripts += ' ';
    *scripts += "'" + h + "'";
  }
  // Directives keep their written order, with any new script-src last. Spacing around the
  // separators is normalised to "; ".
  std::string out;
  for (const auto& [n, s] : directives) {
    if (!out.empty()) out += "; ";
    out += n;
    if (!s.empty()) out += " " + s;
  }
  return out;
}

// Feeds both build_app_manifest and main_capability. The start-up grants come from
// granted_commands instead, so a new command that the main window may call has to be entered in
// both lists. The list is built on the first call and the reference stays valid for the rest of
// the run.
const std::vector<std::string>& app_command_names() {
  static const std::vector<std::string> names = {
      "add_exclude",     "add_folder",      "answer_device",   "check_update",     "compare_conflict",
      "default_device",  "get_permissions", "get_server_info", "get_view",         "home_dir",
      "install_update",  "local_stats",     "login",           "logout",           "mass_delete",
      "mirror_list",     "open_admin",      "open_browser",    "open_folder",      "open_mirror",
      "open_permission", "open_remote",     "open_web",        "pause",            "pick_folder",
      "remove_exclude",  "remove_folder",   "resolve_conflict", "resume",          "reveal_folder",
      "reveal_local",    "server_dirs",     "server_stats",    "set_app_prefs",    "set_autostart",
      "set_excludes",    "set_folder",      "set_synced",      "set_theme",        "setup_folder",
      "show_ignored",    "sync_folders",    "sync_now",        "update_check",     "update_download",
      "update_install",  "update_state"};
  return names;
}

namespace {
// Permission identifiers use dashes where commands use underscores: "get_view" becomes "get-view",
// and allow_permission then gives "allow-get-view".
std::string dashed(std::string_view command) {
  std::string s(command);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}
}  // namespace

std::string allow_permission(std::string_view command) { return "allow-" + dashed(command); }
std::string deny_permission(std::string_view command) { return "deny-" + dashed(command); }

// Gives every application command one allow and one deny permission, each covering just that
// command. The command itself keeps its underscores, because check compares it with the name the
// page calls. Being listed here grants nothing until a capability names the permission.
PermissionManifest build_app_manifest() {
  PermissionManifest m;
  for (const auto& c : app_command_names()) {
    Permission p;
    p.identifier = allow_permission(c);
    p.commands_allow = {c};
    m.permissions.emplace(p.identifier, p);
  }
  for (const auto& c : app_command_names()) {
    Permission p;
    p.identifier = deny_permission(c);
    p.commands_deny = {c};
    m.permissions.emplace(p.identifier, p);
  }
  return m;
}

// The allow ids are bare, so resolve_capability looks them up in the application's own manifest.
// The two ids with a colon need the manifests "core" and "deep-link" in the table.
Capability main_capability() {
  Capability cap;
  cap.identifier = "main-capability";
  cap.description = "Commands of the settings window";
  cap.local = true;
  cap.windows = {std::string(kMainLabel)};
  cap.permissions = {"core:default", "deep-link:default"};
  for (const auto& c : app_command_names()) {
    // set_folder has permissions in the manifest but is withheld from this window.
    // granted_commands omits it as well, so the start-up grants refuse it.
    if (c != "set_folder") cap.permissions.push_back(allow_permission(c));
  }
  return cap;
}

// Names in the final form that check looks up: application commands bare, the others as
// "plugin:facility|command". They are matched exactly, without wildcards, so each permitted
// command needs its own line.
const std::vector<std::string>& granted_commands() {
  static const std::vector<std::string> names = {
      "add_exclude",
      "add_folder",
      "answer_device",
      "check_update",
      "compare_conflict",
      "default_device",
      "get_permissions",
      "get_server_info",
      "get_view",
      "home_dir",
      "install_update",
      "local_stats",
      "login",
      "logout",
      "mass_delete",
      "mirror_list",
      "open_admin",
      "open_browser",
      "open_folder",
      "open_mirror",
      "open_permission",
      "open_remote",
      "open_web",
      "pause",
      "pick_folder",
      "plugin:app|bundle_type",
      "plugin:app|identifier",
      "plugin:app|name",
      "plugin:app|register_listener",
      "plugin:app|remove_listener",
      "plugin:app|shell_version",
      "plugin:app|supports_multiple_windows",
      "plugin:app|version",
      "plugin:deep-link|get_current",
      "plugin:event|emit",
      "plugin:event|emit_to",
      "plugin:event|listen",
      "plugin:event|unlisten",
      "plugin:image|from_bytes",
      "plugin:image|from_path",
      "plugin:image|new",
      "plugin:image|rgba",
      "plugin:image|size",
      "plugin:menu|append",
      "plugin:menu|create_default",
      "plugin:menu|get",
      "plugin:menu|insert",
      "plugin:menu|is_checked",
      "plugin:menu|is_enabled",
      "plugin:menu|items",
      "plugin:menu|new",
      "plugin:menu|popup",
      "plugin:menu|prepend",
      "plugin:menu|remove",
      "plugin:menu|remove_at",
      "plugin:menu|set_accelerator",
      "plugin:menu|set_as_app_menu",
      "plugin:menu|set_as_help_menu_for_nsapp",
      "plugin:menu|set_as_window_menu",
      "plugin:menu|set_as_windows_menu_for_nsapp",
      "plugin:menu|set_checked",
      "plugin:menu|set_enabled",
      "plugin:menu|set_icon",
      "plugin:menu|set_text",
      "plugin:menu|text",
      "plugin:path|basename",
      "plugin:path|dirname",
      "plugin:path|extname",
      "plugin:path|is_absolute",
      "plugin:path|join",
      "plugin:path|normalize",
      "plugin:path|resolve",
      "plugin:path|resolve_directory",
      "plugin:resources|close",
      "plugin:tray|get_by_id",
      "plugin:tray|new",
      "plugin:tray|remove_by_id",
      "plugin:tray|set_icon",
      "plugin:tray|set_icon_as_template",
      "plugin:tray|set_icon_with_as_template",
      "plugin:tray|set_menu",
      "plugin:tray|set_show_menu_on_left_click",
      "plugin:tray|set_temp_dir_path",
      "plugin:tray|set_title",
      "plugin:tray|set_tooltip",
      "plugin:tray|set_visible",
      "plugin:webview|get_all_webviews",
      "plugin:webview|internal_toggle_devtools",
      "plugin:webview|webview_position",
      "plugin:webview|webview_size",
      "plugin:window|activity_name",
      "plugin:window|available_monitors",
      "plugin:window|current_monitor",
      "plugin:window|cursor_position",
      "plugin:window|get_all_windows",
      "plugin:window|inner_position",
      "plugin:window|inner_size",
      "plugin:window|internal_toggle_maximize",
      "plugin:window|is_always_on_top",
      "plugin:window|is_closable",
      "plugin:window|is_decorated",
      "plugin:window|is_enabled",
      "plugin:window|is_focused",
      "plugin:window|is_fullscreen",
      "plugin:window|is_maximizable",
      "plugin:window|is_maximized",
      "plugin:window|is_minimizable",
      "plugin:window|is_minimized",
      "plugin:window|is_resizable",
      "plugin:window|is_visible",
      "plugin:window|monitor_from_point",
      "plugin:window|outer_position",
      "plugin:window|outer_size",
      "plugin:window|primary_monitor",
      "plugin:window|scale_factor",
      "plugin:window|scene_identifier",
      "plugin:window|theme",
      "plugin:window|title",
      "remove_exclude",
      "remove_folder",
      "resolve_conflict",
      "resume",
      "reveal_folder",
      "reveal_local",
      "server_dirs",
      "server_stats",
      "set_app_prefs",
      "set_autostart",
      "set_excludes",
      "set_synced",
      "set_theme",
      "setup_folder",
      "show_ignored",
      "sync_folders",
      "sync_now",
      "update_check",
      "update_download",
      "update_install",
      "update_state"
};
  return names;
}

// Gives each granted command a single entry for local content in a window matching kMainLabel.
// There are no web-view patterns, so the window label alone must match, and remote pages get
// nothing from these entries.
ResolvedCapability build_resolved_capability() {
  ResolvedCapability cap;
  for (const auto& name : granted_commands()) {
    Pattern main;
    PatternError error;
    // The label is a constant of the program, so a failure to compile it stops start-up instead of
    // being returned as a status.
    if (!Pattern::compile(kMainLabel, main, error)) throw ContextError(error.to_string());
    GrantEntry entry{ExecutionContext{}, {std::move(main)}, {}, std::nullopt};
    // A name listed twice keeps one entry, since the second replaces the first.
    cap.allowed_commands.insert_or_assign(name, std::vector<GrantEntry>{std::move(entry)});
  }
  // With the flag off, check would let through any command whose name has no '|', whatever the
  // list above says.
  cap.app_command_check = true;
  return cap;
}

// The program can run without this icon, so both failures are logged and give no value. The first
// file with the exact name decides: if it does not decode, the search ends there.
std::optional<Image> load_default_window_icon() {
  for (unsigned long i = 0; i < ostrel_manifest_icons_count; ++i) {
    if (std::string_view(ostrel_manifest_icons[i].name) != "icon-32.png") continue;
    auto image = decode_png({ostrel_manifest_icons[i].data, ostrel_manifest_icons[i].size});
    if (image) return std::move(image).value();
    spdlog::warn("failed to load the default window icon from the application icon resource: "
                 "Can not load Image from icon resources: {}",
                 image.error().full());
    return std::nullopt;
  }
  spdlog::warn("failed to load the default window icon from the application icon resource: "
               "Can not load Image from icon resources: no embedded icon icon-32.png");
  return std::nullopt;
}

namespace {

// Fields not set here keep the defaults of their structs, for instance no dev_url and an inactive
// bundle.
AppConfig build_config() {
  AppConfig c;
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersion);
  c.identifier = std::string(kIdentifier);

  WindowConfig w;
  w.label = std::string(kMainLabel);
  w.url = "index.html";
  w.title = std::string(kMainTitle);
  w.width = 560;
  w.height = 860;
  w.center = true;
  w.resizable = false;
  // The window starts hidden, while `create` keeps its default of true. It therefore exists early
  // but has to be shown explicitly.
  w.visible = false;

  c.security.csp = std::string(kCsp);
  c.windows.push_back(std::move(w));
  c.with_global_api = true;
  c.build.frontend_dist = "../ui";
  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};

  // The ordered JSON type keeps keys in insertion order, so the stored text is predictable. The
  // result has the shape {"desktop":{"schemes":[...]}} with one scheme in the array.
  nlohmann::ordered_json schemes = nlohmann::ordered_json::array({std::string(kDeepLinkScheme)});
  nlohmann::ordered_json desktop = nlohmann::ordered_json::object();
  desktop["schemes"] = std::move(schemes);
  nlohmann::ordered_json deep_link = nlohmann::ordered_json::object();
  deep_link["desktop"] = std::move(desktop);
  c.plugins.emplace("deep-link", deep_link.dump());

  nlohmann::ordered_json updater = nlohmann::ordered_json::object();
  // The endpoint is wrapped in an array even though there is only one. Endpoint and key are the
  // values fixed by the build.
  updater["endpoints"] = nlohmann::ordered_json::array({std::string(updater_endpoint())});
  updater["pubkey"] = std::string(updater_pubkey());
  c.plugins.emplace("updater", updater.dump());
  return c;
}

}  // namespace

// All parts are built in locals before `out` is touched, so a ContextError leaves the caller's
// object as it was.
void generated_context(Context& out, const Assets& assets) {
  AppConfig config = build_config();
  // Copies the table but not the file contents: the copied assets point at the same bytes.
  Assets own_assets = assets;
  std::optional<Image> icon = load_default_window_icon();

  auto version = parse_semver(kVersion);
  if (!version) throw ContextError(version.error().full());
  PackageInfo package{std::string(kProductName), std::move(version).value(), "", "",
                      std::string(kPackageName)};

  // The table must be complete before AccessControl takes it, because that class offers no way to
  // add a manifest later. Capabilities added at run time are resolved against this table.
  ManifestTable manifests;
  manifests.insert_or_assign(std::string(kAppManifest), build_app_manifest());
  build_stock_manifests(manifests);
  ResolvedCapability capability = build_resolved_capability();

  std::vector<std::string> scripts;
  // The core script interface first, then the six plugins' scripts.
  for (const char* name : {"bridge.js", "autostart.js", "deep-link.js", "dialog.js", "notification.js",
                           "opener.js", "updater.js"}) {
    // Injection order follows the list of names, not the order of the embedded table, hence one
    // search per name. A script that is not embedded stops start-up rather than leaving pages
    // without part of their interface.
    bool found = false;
    for (unsigned long i = 0; i < ostrel_shell_scripts_count; ++i) {
      if (std::string_view(ostrel_shell_scripts[i].name) == name) {
        scripts.emplace_back(ostrel_shell_scripts[i].text());
        found = true;
      }
    }
    if (!found) throw ContextError(std::string("missing page script ") + name);
  }

  out.config = std::move(config);
  out.package_info = std::move(package);
  // Cleared explicitly, as is the tray icon, so that a Context filled before does not keep old
  // images.
  out.app_icon.reset();
  out.default_window_icon = std::move(icon);
  out.tray_icon.reset();
  // AccessControl declares its own copy operations and so has no move assignment. This runs the
  // copy assignment, which replaces manifests and grants while `out` keeps its own mutex.
  out.acl = AccessControl(std::move(manifests), std::move(capability));
  out.assets = std::move(own_assets);
  out.global_scripts = std::move(scripts);
}

}  // namespace ostrel::manifest
