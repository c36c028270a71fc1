#include "src/lib/second_launch.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "text/url.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables inlined here
// (operator new and delete of the frame are a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::desktop {

std::optional<std::string> share_path_from_link(const std::string& text) {
  auto url = parse_url(text);
  if (!url || url->scheme != "ostrel") return std::nullopt;
  if (!url->query) return std::nullopt;
  for (auto& [name, value] : form_urldecode(*url->query)) {
    if (name == "path") return value;
  }
  return std::nullopt;
}

void on_deep_link_urls(const AppHandle& app, const std::string& payload_json) {
  nlohmann::json urls;
  try {
    urls = nlohmann::json::parse(payload_json);
  } catch (const std::exception&) {
    return;
  }
  if (!urls.is_array()) return;
  for (const auto& u : urls) {
    if (!u.is_string()) continue;
    if (auto path = share_path_from_link(u.get<std::string>())) app->services.share_path(app, *path);
  }
}

namespace {

// Whether the deep-link service has delivered `args[at]` to the deep-link
// listener, which shares its path: it does so for a launch of exactly the
// program and one link of a registered scheme.
bool delivered_as_deep_link(const AppHandle& app, const std::vector<std::string>& args, std::size_t at) {
  if (args.size() != 2 || at != 1) return false;
  const auto url = parse_url(args[at]);
  if (!url) return false;
  for (const auto& scheme : app->app().deep_link_schemes())
    if (scheme == url->scheme) return true;
  return false;
}

// A path of the later launch's command line, relative to the folder that
// launch ran in (this process runs elsewhere); as given when it is absolute or
// that folder is unknown.
std::string launch_path(const shell::LaunchMessage& launch, const std::string& path) {
  const std::filesystem::path given(path);
  if (given.is_absolute() || launch.cwd.empty()) return path;
  return (std::filesystem::path(launch.cwd) / given).string();
}

}  // namespace

void on_second_instance(const AppHandle& app, const shell::LaunchMessage& launch) {
  const auto& args = launch.args;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--share") continue;
    if (i + 1 < args.size()) {
      app->services.share_path(app, launch_path(launch, args[i + 1]));
      return;
    }
    break;
  }
  // A link: shared once, by the deep-link listener when the deep-link service
  // has delivered it already.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (auto path = share_path_from_link(args[i])) {
      if (!delivered_as_deep_link(app, args, i)) app->services.share_path(app, *path);
      return;
    }
  }
  for (const auto& a : args) {
    if (a == "--mirror") {
      spawn_detached(app, app->services.mirror_launch_task(app));
      return;
    }
  }
  show_main_window(app);
}

}  // namespace ostrel::desktop
