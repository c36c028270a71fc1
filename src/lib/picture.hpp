// Decoding a picture whose format is recognised from its first bytes: PNG,
// JPEG or WebP, into 8-bit RGBA.
//
// With a `min_side`, a JPEG or WebP picture is scaled while it is decoded, to
// the smallest size its decoder gives whose shorter side still has at least
// min_side pixels (a picture smaller than that keeps its size); a PNG is
// decoded at its own size. A picture that does not decode whole (truncated,
// damaged data the decoder would fill in) gives none.
//
// The work of a decode is bounded by the picture's pixels. Every scan of a
// JPEG is a pass over all its blocks, and an empty one takes a hundred bytes:
// a JPEG gives none as soon as it reaches a scan past kMaxJpegScans. A PNG,
// interlaced or not (seven passes at most), and a WebP (one frame; an
// animation is refused) have no such repeat.
//
// Its memory too: a JPEG whose decoder would take more than kJpegMemoryCap
// (the coefficients of a progressive picture) gives none before taking it.
//
// Run by run_blocking(), a JPEG or PNG decode stops once the waiting task is
// aborted (the runtime's stop included), a JPEG at its next row, a PNG at its
// next few kilobytes of input, and throws that abort (see
// throw_blocking_cancelled): a picture cut short is no answer. A WebP decode
// is one call and runs to its end.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/image.hpp"

namespace ostrel::desktop {

// Far above what an encoder writes (a progressive JPEG has about ten).
inline constexpr int kMaxJpegScans = 100;

// The memory a JPEG's decoder may take. A progressive picture keeps all its
// coefficients, 2 bytes a sample at full size: this holds those of a 4000 ×
// 4000 picture, a hundred times the side the avatar is drawn at, with its three
// components at full resolution (96 MB), and its decoder's own tables.
inline constexpr long kJpegMemoryCap = 100l << 20;

// None when the bytes are none of the three formats or do not decode.
std::optional<Image> decode_picture(std::span<const std::uint8_t> bytes, std::uint32_t min_side = 0);

}  // namespace ostrel::desktop
