// A path inside a synced folder given by a page or the server, made safe to
// act on: relative, without "..", without a NUL, and reached without passing
// through a link below the folder's root (the item itself may be a link: it
// is then acted on as a link, never followed).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace ostrel::desktop {

// Whether `rel` is a relative path that stays inside its root by its text:
// not absolute (no leading "/" or "\", no drive letter), no ".." component
// (at "/" or "\"), no NUL.
bool stays_inside(std::string_view rel);

// Whether no folder between `root` and `root / rel` (both excluded) is a
// symbolic link. Missing components count as no link.
bool reached_without_links(const std::filesystem::path& root, std::string_view rel);

}  // namespace ostrel::desktop
