// Decoding a picture whose format is recognised from its first bytes: PNG,
// JPEG or WebP, into 8-bit RGBA.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/image.hpp"

namespace ostrel::desktop {

// None when the bytes are none of the three formats or do not decode.
std::optional<Image> decode_picture(std::span<const std::uint8_t> bytes);

}  // namespace ostrel::desktop
