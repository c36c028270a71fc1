// Downloads from the window `web`: every file lands in one folder (resolved
// when the window is created) under a name that takes nothing already there.
//
// The name comes from the web view's proposal, else from the address's last
// path segment, percent-decoded and reduced to a plain file name; the free-name
// test looks at the entry itself (a link, even a dangling one, is taken), and
// the web view is told never to overwrite.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/shell.hpp"
#include "src/lib/host.hpp"

namespace ostrel::desktop {

inline constexpr std::string_view kDefaultDownloadName = "ostrel-telechargement";

// The plain file name for a download (steps up to the stem/extension split).
// A name holding a control character once decoded (a NUL, say) is unusable,
// like an empty one: the default name.
std::string download_name(std::string_view proposed, std::string_view url);

// The first free path in `folder` for `name`: "{stem} ({n}){ext}", n from 2.
// The search ends at n = 9999 whatever the folder holds; that last name is then
// given even if taken, and the web view, which never overwrites, fails the
// download.
std::filesystem::path free_download_path(const std::filesystem::path& folder, const std::string& name);

// One download event; always "go on".
bool download_handler(const AppHandle& app, const std::filesystem::path& folder, shell::DownloadEvent& event);

// The window's hook over download_handler (holds the handle weakly).
shell::DownloadHandler make_download_handler(const AppHandle& app, std::filesystem::path folder);

}  // namespace ostrel::desktop
