// The window `web`: the server's own web interface, opened already signed in
// through a one-time hand-off code, with a run-time grant that lets the
// server's pages call eight of the application's commands.
//
// open_web_window never navigates a window that exists: it only shows,
// restores and focuses it. Callers that want another page there first call
// go_to_page. A window made by another call while this one waited for its
// hand-off code counts as existing (no failure). The hand-off code is never
// logged.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/acl.hpp"
#include "src/lib/commands.hpp"
#include "src/lib/host.hpp"

namespace ostrel::desktop {

inline constexpr std::string_view kWebLabel = "web";

// Percent-encodes every byte but A–Z, a–z, 0–9, "-", ".", "_" and "/".
std::string url_encode(std::string_view text);

// The server address with every trailing "/" removed.
std::string trimmed_server(std::string_view server);

// The eight commands the server's pages may call, in the grant's order.
const std::vector<std::string>& web_window_commands();

// The run-time grant "web-remote-{server}" for the pages "{server}/*" of the window `web`.
manifest::Capability web_grant(std::string_view server);

// "{server}/auth/handoff?code={code}&next={url_encode(page)}".
std::string handoff_address(std::string_view server, std::string_view code, std::string_view page);

// The address of `page` (a path from "/") on `server`: the server's address,
// its own path kept ("https://host/sub" + "/files/"), then the page.
std::string server_page_address(std::string_view server, std::string_view page);
// Shows server_page_address for the configured server in the window `web`
// (load_page) when both exist; failures ignored.
void go_to_page(const AppHandle& app, std::string_view page);

// Downloads folder, else the profile folder, else ".".
std::filesystem::path download_folder();

Task<Status> open_web_window(AppHandle app, std::string page);

// Whether a call from `origin` may use the window's grant now: local pages
// always; remote pages only below the server configured at this moment.
bool web_call_allowed(const manifest::CallOrigin& origin);

// Wraps the registered bodies of the eight commands so that a remote page's
// call is refused unless it comes from the server configured now (a grant
// added for a former server stays in the access table but serves nothing).
void guard_web_window_commands(CommandBodies& bodies);

}  // namespace ostrel::desktop
