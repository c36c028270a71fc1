// A later launch of the program while this one runs: its arguments arrive
// here (after the deep-link service delivered a lone `ostrel` link) and decide
// what it asks for: share an item, open the mirror view, or bring the
// settings window forward. Also the deep-link listener and the rule that
// finds a path in a link of the program's scheme. A launch shares at most one
// item: a lone link already shared by the deep-link listener is not shared
// again here.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "src/lib/host.hpp"
#include "platform/single_instance.hpp"

namespace ostrel::desktop {

void on_second_instance(const AppHandle& app, const shell::LaunchMessage& launch);

// The `path` query value of an `ostrel` URL (possibly empty); none otherwise.
std::optional<std::string> share_path_from_link(const std::string& text);

// The listener of "deep-link://new-url": a JSON list of URL texts.
void on_deep_link_urls(const AppHandle& app, const std::string& payload_json);

}  // namespace ostrel::desktop
