// Unicode text helpers on UTF-8 strings: validation, lossy repair, white-space
// trimming, lower-casing, and conversions to and from code points and UTF-16.
//
// Promises:
// - utf8_lossy replaces each maximal subpart of an ill-formed sequence by one
//   U+FFFD (the "maximal subparts" practice of the Unicode Standard), so the
//   same bytes give the same text as a lossy UTF-8 decoder of that practice.
// - trim_white_space removes characters of the Unicode White_Space property at
//   both ends; nothing inside is touched.
// - to_lower applies the full Unicode lower-case mapping of the root locale
//   (one character may become several, final sigma handled), no language rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Whether c has the Unicode White_Space property.
bool is_white_space(char32_t c);

// s without White_Space characters at its start, end, or both ends. Bytes that
// are not valid UTF-8 are never white space and stop the trimming.
std::string_view trim_white_space(std::string_view s);
std::string_view trim_white_space_start(std::string_view s);
std::string_view trim_white_space_end(std::string_view s);

// Whether s is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Checks UTF-8 that comes in pieces, a character possibly cut between two of
// them: feeding the pieces in order gives what is_valid_utf8 gives for their
// concatenation, wherever the cuts fall.
class Utf8Check {
 public:
  // False once the bytes fed so far cannot begin well-formed UTF-8; it stays false.
  bool feed(std::string_view piece);
  // True when everything fed was accepted and no character is left incomplete.
  bool whole() const { return need_ == 0 && !bad_; }

 private:
  unsigned char need_ = 0;               // continuation bytes still due
  unsigned char lo_ = 0x80, hi_ = 0xBF;  // the range of the next one
  bool bad_ = false;
};

// s with every ill-formed sequence replaced by U+FFFD (one per maximal subpart).
std::string utf8_lossy(std::string_view bytes);

// The full lower-case mapping of s. Ill-formed input is first repaired with
// utf8_lossy.
std::string to_lower(std::string_view s);

// Decodes the character starting at s[pos] and moves pos past it. An
// ill-formed sequence gives U+FFFD and moves pos past its maximal subpart
// (at least one byte). pos must be before the end of s.
char32_t next_code_point(std::string_view s, std::size_t& pos);

// The code points of s (ill-formed sequences as U+FFFD).
std::u32string to_code_points(std::string_view s);

// Appends the UTF-8 form of c (surrogates and values past U+10FFFF as U+FFFD).
void append_utf8(std::string& out, char32_t c);

// UTF-16 code units to UTF-8, each unpaired surrogate replaced by U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view units);

// UTF-8 to UTF-16 (ill-formed sequences as U+FFFD).
std::u16string utf8_to_utf16(std::string_view s);

}  // namespace ostrel
