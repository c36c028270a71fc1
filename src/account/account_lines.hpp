// The account block of the tray menu: who is signed in (with the avatar), on
// which server, and how much of their space is used.
//
// One pass reads client.json and asks the server three times, one request
// after the other (/api/me, the avatar when there is one, /api/server/info);
// each item changes as soon as its value is known; a failure leaves the item
// as it was or shows the placeholder (see account_lines.cpp). Nothing is
// logged or reported; a refused session starts the remote-wipe check
// (on_refused_session). The loop runs a pass at once, then one every 600
// seconds from the end of a pass.
//
// The avatar is read within kAvatarByteCap bytes and decoded only when its
// header names at most kAvatarPixelCap pixels; beyond that, the placeholder.
// It is decoded on the blocking pool at about the size shown, and not again
// while the server sends the same bytes (the last picture's icon is kept).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "src/lib/host.hpp"

namespace ostrel::desktop {

Task<void> refresh_account(AppHandle app);
Task<void> account_loop(AppHandle app);
inline constexpr std::chrono::seconds kAccountPeriod{600};

// The French size text: "0 o", "1,5 Ko", "20 Go", ...
std::string format_size(std::int64_t bytes);

// "{login} · {host text}", the host text being the address after its first
// "://" up to a next "://".
std::string account_sub_line(const std::string& login, const std::string& server);

// The picture's width and height from its header (PNG, JPEG, WebP), without decoding it.
std::optional<std::pair<std::uint32_t, std::uint32_t>> picture_dimensions(std::span<const std::uint8_t> bytes);
// The avatar icon of downloaded bytes within the limits above.
Image account_avatar(std::span<const std::uint8_t> bytes);

inline constexpr std::size_t kAvatarByteCap = 16u << 20;
inline constexpr std::uint64_t kAvatarPixelCap = 64ull << 20;

}  // namespace ostrel::desktop
