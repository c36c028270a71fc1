/*
 * Fills three account entries of a menu: who is signed in with their picture, which server, and
 * how much space is used. A loop repeats the refresh; each pass reads the configuration again,
 * asks the server for the profile, the picture and the usage in turn, and writes each result as
 * soon as it is known. Pictures are checked for size from their headers before being decoded off
 * the calling task, and the last icon is remembered by content hash. Failures end in a fallback
 * text or placeholder, or leave the earlier text in place.
 */
#include "src/account/account_lines.hpp"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <webp/decode.h>

#include "api/api_client.hpp"
#include "api/endpoints.hpp"
#include "config/client_config.hpp"
#include "hash/blake3.hpp"
#include "runtime/run_blocking_result.hpp"
#include "runtime/select.hpp"
#include "src/lib/setup.hpp"
#include "src/lib/status_pipeline.hpp"
#include "text/unicode.hpp"
#include "text/url.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables inlined here
// (operator new and delete of the frame are a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::desktop {

namespace {

// Ties go to the even digit: 2.5 with no decimals gives "2", and 3.5 gives "4".
std::string fixed(double v, int decimals) {
  // glibc's printf rounds the exact binary value to nearest, ties to even.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Reads big-endian, so 0x01 0x02 gives 258. There is no bounds check: callers must make sure that
// the bytes exist.
std::uint32_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 8) | b[at + 1];
}
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }

// Walks the segments from just after the two-byte start marker until a frame header gives the
// size. Truncated or malformed data gives nullopt.
std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_dimensions(std::span<const std::uint8_t> b) {
  std::size_t i = 2;
  while (i + 4 <= b.size()) {
    if (b[i] != 0xFF) return std::nullopt;
    const std::uint8_t marker = b[i + 1];
    // Extra 0xFF bytes may pad a marker, so step over one and look again.
    if (marker == 0xFF) {
      ++i;
      continue;
    }
    // These markers stand alone, with no length field to read.
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      i += 2;
      continue;
    }
    const std::uint32_t len = be16(b, i + 2);
    // The frame headers lie in C0 to CF, except C4, C8 and CC, which share the range but carry no
    // dimensions.
    const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      if (i + 9 > b.size()) return std::nullopt;
      // The height is stored before the width, hence offset 7 first.
      return std::make_pair(be16(b, i + 7), be16(b, i + 5));
    }
    // The length counts its own two bytes, so less than 2 is invalid. With 16, the next marker is
    // 18 bytes further on.
    if (len < 2) return std::nullopt;
    i += 2 + len;
  }
  return std::nullopt;
}

Image placeholder() { return avatar_icon(std::nullopt); }

// The last downloaded picture (the hash of its bytes) and its icon: the same
// bytes at the next refresh are not decoded again.
struct AvatarMemo {
  std::string hash;
  Image icon;
};

std::mutex avatar_memo_mutex;
std::optional<AvatarMemo> avatar_memo;  // under avatar_memo_mutex

// The icon of the bytes, decoded on the blocking pool unless they are the
// last ones decoded. A decode stopped by the abort of this task unwinds it
// from the wait (run_blocking_result passes the abort on): nothing is kept.
Task<Image> avatar_of(AppHandle app, std::string bytes) {
  std::string hash = blake3_hex(bytes);
  {
    // Held only for the comparison, and released before the co_await below, where the task may be
    // suspended.
    std::lock_guard lock(avatar_memo_mutex);
    if (avatar_memo && avatar_memo->hash == hash) co_return avatar_memo->icon;
  }
  // Named before the co_await (GCC 12, see runtime/runtime.hpp).
  auto decode = [bytes = std::move(bytes)] {
    return account_avatar(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  };
  auto icon = co_await run_blocking_result(app->runtime->blocking(), std::move(decode));
  // A failed decoding job is not remembered, so the same bytes are tried again at the next
  // refresh.
  if (!icon) co_return placeholder();
  {
    std::lock_guard lock(avatar_memo_mutex);
    avatar_memo.emplace();
    avatar_memo->hash = std::move(hash);
    avatar_memo->icon = *icon;
  }
  co_return std::move(icon).value();
}

}  // namespace

// Divides by 1024 up to the largest unit, with one decimal and a comma below 10: 1536 gives "1,5
// Ko" and 10240 gives "10 Ko".
std::string format_size(std::int64_t n) {
  if (n <= 1023) return fixed(static_cast<double>(n), 0) + " o";
  static const char* const units[] = {"o", "Ko", "Mo", "Go", "To"};
  double v = static_cast<double>(n) * (1.0 / 1024.0);
  int unit = 1;
  // Stops at the last unit, so larger values simply grow in "To".
  while (v >= 1024.0 && unit < 4) {
    v *= 1.0 / 1024.0;
    ++unit;
  }
  std::string text;
  if (v < 10.0) {
    text = fixed(v, 1);
    for (char& c : text)
      if (c == '.') c = ',';
  } else {
    text = fixed(v, 0);
  }
  return text + " " + units[unit];
}

std::string account_sub_line(const std::string& login, const std::string& server) {
  std::string_view host = server;
  if (auto at = host.find("://"); at != std::string_view::npos) {
    host.remove_prefix(at + 3);
    if (auto next = host.find("://"); next != std::string_view::npos) host = host.substr(0, next);
  }
  return login + " · " + std::string(host);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> picture_dimensions(std::span<const std::uint8_t> b) {
  static const std::uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // A PNG begins with 8 signature bytes, then the first chunk's 4-byte length and 4-byte type, so
  // width and height sit at 16 and 20 and 24 bytes are enough.
  if (b.size() >= 24 && std::equal(std::begin(png), std::end(png), b.begin()))
    return std::make_pair(be32(b, 16), be32(b, 20));
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return jpeg_dimensions(b);
  int w = 0, h = 0;
  if (b.size() >= 12 && WebPGetInfo(b.data(), b.size(), &w, &h) && w > 0 && h > 0)
    return std::make_pair(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
  return std::nullopt;
}

Image account_avatar(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kAvatarByteCap) return placeholder();
  auto dims = picture_dimensions(bytes);
  // Multiplied in 64 bits: 65536 by 65536 would wrap to 0 in 32 bits and pass the cap. An unknown
  // format has no dimensions and gets the placeholder.
  if (!dims || std::uint64_t{dims->first} * dims->second > kAvatarPixelCap) return placeholder();
  return avatar_icon(bytes);
}

Task<void> refresh_account(AppHandle app) {
  // 1. The items, copied out of their lock.
  std::optional<AccountItems> items = app->host.account_items.copy();
  if (!items) co_return;
  // 2. Signed out.
  auto config = load_config();
  // The configuration is loaded at every pass, so a sign-in or sign-out shows at the next refresh.
  if (!config) {
    items->web->set_text("Non connecté");
    items->web->set_icon(placeholder());
    items->sub->set_text("Ouvrez les réglages pour vous connecter");
    items->usage->set_text(" ");
    co_return;
  }
  // 3. Who, where.
  items->sub->set_text(account_sub_line(config->login, config->server));
  // 4. The client.
  auto client = http_client(config->server, config->token);
  if (!client) co_return;
  // 5. The name.
  auto me = co_await get_me(*client);
  // The refresh goes on after this: the login from the configuration is shown with a placeholder,
  // and the usage is still requested.
  if (!me && is_refused_session(me.error())) on_refused_session(app);
  if (!me) {
    items->web->set_text(config->login);
    items->web->set_icon(placeholder());
  } else {
    // A name made only of white space counts as missing, and the login is shown instead.
    const bool named = me->display_name && !trim_white_space(*me->display_name).empty();
    items->web->set_text(named ? *me->display_name : me->login);
    // 6. The picture.
    if (me->has_avatar) {
      HttpRequest req = api_request(*client, HttpMethod::Get, "/api/avatars/" + percent_encode_segment(me->login));
      auto sent = co_await send(std::move(req));
      // Stays empty if sending, the response check or the reading fails, so all three lead to the
      // same placeholder.
      std::optional<std::string> body;
      if (sent) {
        auto checked = co_await read_response(std::move(*sent));
        if (checked) {
          // The cap also bounds the download, not just the later decoding.
          auto bytes = co_await read_body(*checked, kAvatarByteCap);
          if (bytes) body = std::move(*bytes);
        }
      }
      if (body) {
        items->web->set_icon(co_await avatar_of(app, std::move(*body)));
      } else {
        items->web->set_icon(placeholder());
      }
    } else {
      items->web->set_icon(placeholder());
    }
  }
  // 7. The usage line.
  auto info = co_await get_server_info_call(*client);
  // On failure the usage line keeps the text it had.
  if (!info) co_return;
  if (info->quota_bytes) {
    items->usage->set_text(format_size(info->used_bytes) + " utilisés sur " + format_size(*info->quota_bytes));
  } else {
    items->usage->set_text(format_size(info->used_bytes) + " utilisés · espace illimité");
  }
}

// The first refresh is immediate, and the period is counted from the end of each one, so a slow
// server delays the next pass instead of overlapping it.
Task<void> account_loop(AppHandle app) {
  for (;;) {
    co_await refresh_account(app);
    co_await sleep_for(*app->clock, kAccountPeriod);
  }
}

}  // namespace ostrel::desktop
