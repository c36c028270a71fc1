#include "src/desktop/share.hpp"

#include <system_error>

#include "config/client_config.hpp"
#include "config/folders.hpp"
#include "runtime/select.hpp"
#include "src/desktop/web_window.hpp"
#include "src/lib/status_pipeline.hpp"
#include "text/server_path.hpp"
#include "text/unicode.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables (a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::desktop {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTitle = "Ostrel";

// How often, and how long at most, a share looks whether the window has
// passed its hand-off page.
constexpr auto kSignInCheck = std::chrono::milliseconds(100);
constexpr int kSignInChecks = 300;

// Whether `path` names a "." or ".." component: matched by its text, such a
// path may read as below a root it lies outside of.
bool has_dot_component(const std::string& path) {
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string_view part = std::string_view(path).substr(at, end - at);
    if (part == "." || part == "..") return true;
    at = end + 1;
  }
  return false;
}

// The item's names below `root` joined with "/"; none when `root` does not hold it.
std::optional<std::string> relative_below(const ResolvedPath& root, const ResolvedPath& item) {
  if (root.canonical != item.canonical) return std::nullopt;
  if (!item.canonical && has_dot_component(item.path.native())) return std::nullopt;
  const std::string root_text = root.path.native(), item_text = item.path.native();
  const auto root_parts = path_components(root_text);
  const auto item_parts = path_components(item_text);
  if (!components_start(root_parts, item_parts)) return std::nullopt;
  std::string rel;
  for (std::size_t i = root_parts.size(); i < item_parts.size(); ++i) {
    if (!rel.empty()) rel += '/';
    rel += utf8_lossy(item_parts[i]);
  }
  return rel;
}

}  // namespace

ResolvedPath resolve_path(const fs::path& path) {
  std::error_code ec;
  fs::path c = fs::canonical(path, ec);
  if (ec) return {path, false};
  return {std::move(c), true};
}

ShareAnswer share_page_for(const ResolvedPath& item, const std::vector<ShareRoot>& roots) {
  for (const auto& r : roots) {
    auto rel = relative_below(r.root, item);
    if (!rel) continue;
    const std::string full = join_server_path(r.remote, *rel);
    if (full.empty()) return ShareRefusal{kShareWholeSpace};
    const auto slash = full.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : full.substr(0, slash);
    return SharePage{"/files/?path=" + url_encode(parent) + "&share=" + url_encode(full)};
  }
  return ShareRefusal{kShareNotInFolder};
}

Task<void> share_task(AppHandle app, std::string path) {
  auto config = load_config();
  if (!config) {
    notify_user(app, kTitle, kShareNotSignedIn);
    co_return;
  }
  std::vector<ShareRoot> roots;
  for (const auto& f : config->folders) roots.push_back({resolve_path(f.local), f.remote});
  const ShareAnswer answer = share_page_for(resolve_path(path), roots);
  if (const auto* refusal = std::get_if<ShareRefusal>(&answer)) {
    notify_user(app, kTitle, refusal->message);
    co_return;
  }
  const std::string page = std::get<SharePage>(answer).address;
  const std::string server = trimmed_server(config->server);

  // One share at a time, each to its end: a share started while another one
  // opens the window goes on once that one's page is there.
  auto turn = co_await app->host.share_queue.lock();
  if (!app->app().window(kWebLabel)) {
    // The window made now opens on this share's page.
    Status opened = co_await open_web_window(app, page);
    if (!opened) notify_user(app, kTitle, opened.error().message());
    co_return;
  }
  auto w = app->app().window(kWebLabel);
  if (!w) co_return;
  // The window still signing in (another share's, or any opener's): its
  // session first, else this page would go out unsigned.
  const std::string hand_off = server + "/auth/handoff";
  for (int i = 0; i < kSignInChecks && w->url().starts_with(hand_off); ++i)
    co_await sleep_for(*app->clock, kSignInCheck);
  // An open window goes to the page as it is, without signing in again.
  (void)w->load_page(server_page_address(server, page));
  (void)w->show();
  (void)w->set_focus();
}

void share_path(const AppHandle& app, const std::string& path) { spawn_detached(app, share_task(app, path)); }

}  // namespace ostrel::desktop
