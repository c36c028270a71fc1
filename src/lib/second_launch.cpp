#include "src/lib/second_launch.hpp"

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

void on_second_instance(const AppHandle& app, const shell::LaunchMessage& launch) {
  const auto& args = launch.args;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--share") continue;
    if (i + 1 < args.size()) {
      app->services.share_path(app, args[i + 1]);
      return;
    }
    break;
  }
  for (const auto& a : args) {
    if (auto path = share_path_from_link(a)) {
      app->services.share_path(app, *path);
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
