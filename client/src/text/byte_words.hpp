// Eight bytes at a time: tests over a word of text loaded from memory, for
// the loops that pass long runs of ordinary bytes (JSON strings, ASCII). Each
// answers exactly whether some byte of the word qualifies; which one is left
// to a byte loop over that word.
#pragma once

#include <cstdint>
#include <cstring>

namespace ostrel {

inline constexpr std::uint64_t kByteOnes = 0x0101010101010101u;
inline constexpr std::uint64_t kByteHighs = 0x8080808080808080u;

// The eight bytes at p, in memory order (no alignment needed).
inline std::uint64_t load_word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Whether some byte of the word equals b.
constexpr bool word_has_byte(std::uint64_t word, unsigned char b) {
  const std::uint64_t x = word ^ (kByteOnes * b);
  return ((x - kByteOnes) & ~x & kByteHighs) != 0;
}

// Whether some byte of the word is above ASCII.
constexpr bool word_has_high_byte(std::uint64_t word) { return (word & kByteHighs) != 0; }

}  // namespace ostrel
