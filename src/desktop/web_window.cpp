/*
 * Builds the addresses of the configured server's pages, opens them in one window and decides,
 * call by call, whether a page may run a command. Opening takes the host's lock, then goes through
 * configuration, grant, hand-off code and window creation, and a failure to load the
 * configuration, get the code or create the window ends it with an error. The grant is fixed once
 * added, while web_call_allowed reads the configuration again for each remote call, so a change of
 * server takes effect without touching the grant. guard_web_window_commands wraps only bodies
 * already in the maps, so registration has to come first.
 */
#include "src/desktop/web_window.hpp"


#include "api/api_client.hpp"
#include "api/endpoints.hpp"
#include "config/client_config.hpp"
#include "manifest/url_pattern.hpp"
#include "platform/known_folders.hpp"
#include "src/desktop/downloads.hpp"
#include "src/folders/folder_replies.hpp"
#include "src/lib/view.hpp"
#include "support/log.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables (a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::desktop {

namespace {

// The ranges are spelled out, so the locale plays no part. Bytes from 0x80 up fail every test,
// which makes a UTF-8 letter come out as one escape per byte.
bool kept_unencoded(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/';
}

// Takes the name by value because a coroutine's frame can outlive the caller's string. It gives
// the asynchronous guard, a plain lambda, a task to return.
Task<Result<std::string>> refused(std::string name) { co_return Error(manifest::not_allowed_message(name)); }

}  // namespace

std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, a byte such as 0xC3 is negative and the shift below would index before
    // kHex. As unsigned it gives kHex[12] and kHex[3], so "é" (C3 A9) becomes "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    if (kept_unencoded(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string trimmed_server(std::string_view server) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  return std::string(server);
}

// Both the grant and the guard read this list, so a name added here is granted and checked
// together. The vector is built on the first call and lives until the program ends, which keeps
// the returned reference valid.
const std::vector<std::string>& web_window_commands() {
  static const std::vector<std::string> commands = {
      "mirror_list", "set_synced", "sync_folders", "reveal_local",
      "sync_now",    "remove_exclude", "show_ignored", "set_theme",
  };
  return commands;
}

manifest::Capability web_grant(std::string_view server) {
  const std::string base = trimmed_server(server);
  manifest::Capability cap;
  cap.identifier = "web-remote-" + base;
  cap.description = "";
  cap.local = false;
  cap.remote_urls = {base + "/*"};
  cap.windows = {std::string(kWebLabel)};
  for (const auto& c : web_window_commands()) {
    // Permission names use hyphens where commands use underscores: "set_synced" becomes
    // "allow-set-synced".
    std::string p = "allow-" + c;
    for (char& ch : p)
      if (ch == '_') ch = '-';
    cap.permissions.push_back(std::move(p));
  }
  return cap;
}

// The server must come already trimmed, or the path would start with "//". Encoding the page keeps
// its own "?" and "&" inside the `next` parameter: "/files/?a=1" becomes "/files/%3Fa%3D1".
std::string handoff_address(std::string_view server, std::string_view code, std::string_view page) {
  return std::string(server) + "/auth/handoff?code=" + std::string(code) + "&next=" + url_encode(page);
}

// No slash is added and nothing is encoded, so the page must start with "/" and already be in URL
// form.
std::string server_page_address(std::string_view server, std::string_view page) {
  return trimmed_server(server) + std::string(page);
}

void go_to_page(const AppHandle& app, std::string_view page) {
  auto w = app->app().window(kWebLabel);
  if (!w) return;
  auto config = try_load_config();
  if (config) (void)w->load_page(server_page_address(config->server, page));
}

std::filesystem::path download_folder() {
  if (auto d = shell::known_folder(shell::KnownFolder::Downloads)) return *d;
  if (auto p = shell::known_folder(shell::KnownFolder::Profile)) return *p;
  return ".";
}

namespace {

void bring_forward(shell::Window& w) {
  (void)w.show();
  (void)w.unminimize();
  (void)w.set_focus();
}

}  // namespace

// The lock stays in the coroutine's frame until it returns, so it also covers the wait for the
// hand-off code. The page counts only when the window has to be created.
Task<Status> open_web_window(AppHandle app, std::string page) {
  shell::App& shell = app->app();
  // One opening at a time, so that two calls never both create the window.
  auto opening = co_await app->host.web_window_opening.lock();
  // 1. An open window is only brought forward, on whatever page it shows.
  if (auto w = shell.window(kWebLabel)) {
    bring_forward(*w);
    co_return Status{};
  }
  // 2-3. The configured server.
  auto config = load_config();
  // Whatever kept the configuration from loading, the caller gets the same "not connected" error.
  if (!config) co_return Error(kNotConnected);
  const std::string server = trimmed_server(config->server);

  // 4. The grant of that server's pages.
  if (Status added = shell.add_capability(web_grant(server)); !added)
    log::debug(kLogTarget, "capacité de l'explorateur : {}", added.error().message());

  // 5-6. A one-time code for the web session.
  auto api = http_client(config->server, config->token);
  if (!api) co_return std::move(api).error();
  auto code = co_await auth_handoff(*api);
  if (!code) co_return std::move(code).error();

  // 7. The hand-off page, which goes on to `page`.
  std::string address = handoff_address(server, *code, page);
  // The parsed result is dropped: this only stops a malformed address before a window is made for
  // it.
  if (!manifest::parse_url(address)) co_return Error("adresse invalide pour l'explorateur");

  // 8-10. The window.
  shell::WindowOptions options;
  options.label = std::string(kWebLabel);
  options.url = std::move(address);
  options.external = true;
  options.title = "Explorateur — Ostrel";
  options.width = 1200;
  options.height = 800;
  options.min_width = 720;
  options.min_height = 480;
  options.init_scripts = {theme_init_script(app->services.load_app_prefs().theme)};
  options.on_download = make_download_handler(app, download_folder());
  // Only the configured server's pages hold the bridge; the window shows no
  // other page (one the user clicked for goes to the system browser), so a
  // frame cannot take the window away.
  options.bridge_pages = [](const std::string& url) { return web_call_allowed(manifest::CallOrigin::remote(url)); };
  auto made = shell.create_window(std::move(options));
  if (!made) co_return std::move(made).error();
  co_return Status{};
}

// Local pages are answered before the configuration is read, so they work with no server set. For
// a remote page, a configuration that cannot be loaded or a server that gives no valid pattern
// means refusal.
bool web_call_allowed(const manifest::CallOrigin& origin) {
  if (origin.local) return true;
  auto config = try_load_config();
  if (!config) return false;
  auto pattern = manifest::RemotePattern::parse(trimmed_server(config->server) + "/*");
  return pattern && pattern->matches(origin.url);
}

void guard_web_window_commands(CommandBodies& bodies) {
  for (const auto& name : web_window_commands()) {
    if (auto it = bodies.sync.find(name); it != bodies.sync.end()) {
      // The capture copies the registered body before the assignment replaces it, so the wrapper
      // calls the former body and not itself.
      it->second = [inner = it->second, name](const AppHandle& app, const shell::Invocation& inv) -> Result<std::string> {
        if (!web_call_allowed(inv.origin())) return Error(manifest::not_allowed_message(name));
        return inner(app, inv);
      };
    }
    if (auto it = bodies.async.find(name); it != bodies.async.end()) {
      // The origin is checked when the command is called, before the inner task exists, so a
      // refused call never reaches the body.
      it->second = [inner = it->second, name](AppHandle app, shell::Invocation inv) -> Task<Result<std::string>> {
        if (!web_call_allowed(inv.origin())) return refused(name);
        return inner(std::move(app), std::move(inv));
      };
    }
  }
}

}  // namespace ostrel::desktop
