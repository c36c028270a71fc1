// RGBA images and PNG conversion, for window, tray and menu icons.
//
// An image is 8-bit red, green, blue, alpha, rows from the top. decode_png
// accepts any PNG (palette, grey, 16-bit, interlaced) and converts it; with
// `stopped`, it asks before each few kilobytes it reads and fails as soon as
// the answer is true.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "support/error.hpp"

namespace ostrel {

struct Image {
  std::vector<std::uint8_t> rgba;  // 4 bytes a pixel, rows top to bottom
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const Image&) const = default;
};

Result<Image> decode_png(std::span<const std::uint8_t> png, const std::function<bool()>& stopped = {});
Result<std::vector<std::uint8_t>> encode_png(const Image& image);

}  // namespace ostrel
