/*
 * Turns requests for a server page into an opening of the web window or a launch of the system
 * browser. The commands read their arguments, build a page path where needed and convert the
 * resulting Status into a reply with null_or. open_in_browser goes from the stored configuration
 * to an API client, then to a hand-off code and an address, and returns what the system opener
 * answers.
 */
#include "src/desktop/openers.hpp"

#include "api/api_client.hpp"
#include "api/endpoints.hpp"
#include "config/client_config.hpp"
#include "src/desktop/web_window.hpp"
#include "src/folders/folder_replies.hpp"
#include "src/lib/opener_answers.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables (a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::desktop {

namespace {

// Both arguments are checked first, so a bad request returns its error before the window is
// touched.
Task<Result<std::string>> open_remote_command(AppHandle app, shell::Invocation inv) {
  auto path = inv.text("path");
  if (!path) co_return std::move(path).error();
  auto is_dir = inv.boolean("isDir");
  if (!is_dir) co_return std::move(is_dir).error();
  const std::string page = remote_folder_page(*path, *is_dir);
  go_to_page(app, page);
  co_return null_or(co_await open_web_window(app, page));
}

Task<Result<std::string>> open_admin_command(AppHandle app, shell::Invocation) {
  go_to_page(app, "/admin/");
  co_return null_or(co_await open_web_window(app, "/admin/"));
}

Task<Result<std::string>> open_web_command(AppHandle app, shell::Invocation) {
  co_return null_or(co_await open_web_window(app, "/files/"));
}

Task<Result<std::string>> open_browser_command(AppHandle app, shell::Invocation) {
  co_return null_or(co_await open_in_browser(app));
}

}  // namespace

// Slashes are stripped at both ends before the split, so a trailing one cannot pass for the parent
// separator. Before encoding, the folder "/docs/2024/" gives "docs/2024", the file "/docs/a.txt"
// gives "docs", and the file "a.txt" gives an empty folder, hence "/files/?path=".
std::string remote_folder_page(std::string_view path, bool is_dir) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string_view folder = path;
  if (!is_dir) {
    auto slash = path.find_last_of('/');
    folder = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
  }
  return "/files/?path=" + url_encode(folder);
}

Task<Status> open_in_browser(AppHandle app) {
  auto config = load_config();
  if (!config) co_return Error(kNotConnected);
  auto api = http_client(config->server, config->token);
  if (!api) co_return std::move(api).error();
  const std::string server = trimmed_server(config->server);
  // A failed hand-off does not end the task, unlike a missing configuration or a client that
  // cannot be made.
  auto code = co_await auth_handoff(*api);
  // Without a code the browser shows the server's own sign-in when it has no session.
  const std::string address =
      code ? server + "/auth/handoff?code=" + *code + "&next=/files/" : server_page_address(server, "/files/");
  co_return co_await opener_open_url(app, address);
}

void register_opener_commands(CommandBodies& bodies) {
  register_async_command(bodies, "open_remote", open_remote_command);
  register_async_command(bodies, "open_admin", open_admin_command);
  register_async_command(bodies, "open_web", open_web_command);
  register_async_command(bodies, "open_browser", open_browser_command);
}

}  // namespace ostrel::desktop
