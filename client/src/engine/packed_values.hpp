// Integers and texts packed into bytes, as the pass's tables keep their values
// behind their paths (PackedPathTable): an integer takes one byte for each
// seven bits it needs, so that sizes, times and versions take a few bytes
// instead of eight. Readers trust the bytes: they read only what a writer of
// this header wrote.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::packed {

// Seven bits a byte, least significant first, the high bit set on every byte
// but the last.
inline void put_unsigned(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

inline std::uint64_t get_unsigned(const unsigned char*& p) {
  std::uint64_t v = 0;
  for (unsigned shift = 0;; shift += 7) {
    const unsigned char b = *p++;
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return v;
  }
}

// A signed value as an unsigned one that is small when the value is near 0,
// either side (0, -1, 1, -2... become 0, 1, 2, 3...).
inline void put_signed(std::string& out, std::int64_t v) {
  put_unsigned(out, (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
}

inline std::int64_t get_signed(const unsigned char*& p) {
  const std::uint64_t u = get_unsigned(p);
  return static_cast<std::int64_t>((u >> 1) ^ (~(u & 1) + 1));
}

// Its length, then its bytes.
inline void put_text(std::string& out, std::string_view text) {
  put_unsigned(out, text.size());
  out.append(text);
}

inline std::string_view get_text(const unsigned char*& p) {
  const std::size_t n = get_unsigned(p);
  const std::string_view text(reinterpret_cast<const char*>(p), n);
  p += n;
  return text;
}

}  // namespace ostrel::packed
