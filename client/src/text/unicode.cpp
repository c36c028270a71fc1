// UTF-8 decoding follows the well-formed byte sequences table of the Unicode
// Standard; lower-casing uses ICU's full case mapping in the root locale.
#include "text/unicode.hpp"

#include "text/byte_words.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

namespace ostrel {
namespace {

inline bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// The bytes of a well-formed sequence that a lead byte starts (0 when b0
// starts none) and the range of its second byte, which rules out overlong
// forms, surrogates and values past U+10FFFF.
struct Lead {
  // The default range is that of any continuation byte; lead_of narrows it for four lead bytes.
  unsigned char length = 0;
  unsigned char lo = 0x80, hi = 0xBF;
};

Lead lead_of(unsigned char b0) {
  Lead l;
  // C0 and C1 could start only overlong forms of ASCII, and bytes above F4 only values past
  // U+10FFFF, so they keep length 0.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    l.length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    l.length = 3;
    // After E0, a second byte below A0 would encode a value under 0x800; after ED, one above 9F
    // would encode a surrogate.
    if (b0 == 0xE0) l.lo = 0xA0;
    if (b0 == 0xED) l.hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    l.length = 4;
    // After F0, a second byte below 90 would encode a value under 0x10000; after F4, one above 8F
    // would pass U+10FFFF.
    if (b0 == 0xF0) l.lo = 0x90;
    if (b0 == 0xF4) l.hi = 0x8F;
  }
  return l;
}

// Length of the well-formed sequence at s[pos], or 0 with `bad` set to the
// length of the maximal subpart to replace.
std::size_t sequence_length(std::string_view s, std::size_t pos, std::size_t& bad) {
  // The caller guarantees pos < s.size().
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return 1;
  const Lead lead = lead_of(b0);
  if (lead.length == 0) {
    bad = 1;
    return 0;
  }
  for (std::size_t i = 1; i < lead.length; ++i) {
    // The text ends inside the character: the i bytes present form one bad unit.
    if (pos + i >= s.size()) {
      bad = i;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[pos + i]);
    const bool ok = i == 1 ? (b >= lead.lo && b <= lead.hi) : is_cont(b);
    if (!ok) {
      // The offending byte is left out of the bad unit and read afresh. E2 82 41 fails at i = 2,
      // so two bytes are replaced and 41 still comes out as 'A'.
      bad = i;
      return 0;
    }
  }
  return lead.length;
}

// Checks nothing: len must be a non-zero result of sequence_length at the same pos. E2 82 AC gives
// 0x2000 | 0x80 | 0x2C = U+20AC.
char32_t decode_valid(std::string_view s, std::size_t pos, std::size_t len) {
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[pos + i])); };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

// The set is Unicode's White_Space property, so the zero width space U+200B is not in it.
bool is_white_space(char32_t c) {
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D: case 0x0020:
    case 0x0085: case 0x00A0: case 0x1680:
    case 0x2000: case 0x2001: case 0x2002: case 0x2003: case 0x2004: case 0x2005:
    case 0x2006: case 0x2007: case 0x2008: case 0x2009: case 0x200A:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return false;
  }
}

std::string_view trim_white_space_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t bad = 0;
    const std::size_t len = sequence_length(s, pos, bad);
    // A malformed sequence ends the trimming and stays in the result.
    if (len == 0 || !is_white_space(decode_valid(s, pos, len))) break;
    pos += len;
  }
  return s.substr(pos);
}

std::string_view trim_white_space_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Find the start of the last character: at most three continuation bytes back.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_cont(static_cast<unsigned char>(s[start]))) --start;
    std::size_t bad = 0;
    const std::size_t len = sequence_length(s, start, bad);
    // start + len falls short of end when stray continuation bytes follow a complete character.
    // For 20 80 the walk back lands on the space, whose length is 1 while 2 bytes are spanned, so
    // nothing is trimmed.
    if (len == 0 || start + len != end || !is_white_space(decode_valid(s, start, len))) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim_white_space(std::string_view s) { return trim_white_space_end(trim_white_space_start(s)); }

bool Utf8Check::feed(std::string_view piece) {
  // Failure is permanent: once a bad byte was seen, later pieces are refused unread.
  if (bad_) return false;
  // need counts the continuation bytes still due, and lo and hi bound the next one. The loop works
  // on local copies, stored back only on success; after a failure bad_ alone decides.
  unsigned need = need_;
  unsigned char lo = lo_, hi = hi_;
  const char* p = piece.data();
  const char* const end = p + piece.size();
  while (p < end) {
    // Between characters, ASCII is taken eight bytes at a time.
    if (need == 0) {
      while (end - p >= 8 && !word_has_high_byte(load_word(p))) p += 8;
      // The eight-byte steps may have used up the piece exactly, and the read below would then
      // pass its end.
      if (p == end) break;
    }
    const auto c = static_cast<unsigned char>(*p++);
    if (need == 0) {
      if (c < 0x80) continue;
      const Lead lead = lead_of(c);
      if (lead.length == 0) {
        bad_ = true;
        return false;
      }
      need = lead.length - 1u;
      lo = lead.lo;
      hi = lead.hi;
    } else {
      if (c < lo || c > hi) {
        bad_ = true;
        return false;
      }
      // Only the second byte of a character has a narrowed range; the following ones take any
      // continuation byte.
      lo = 0x80;
      hi = 0xBF;
      --need;
    }
  }
  // Kept for the next call, so a character may be split between pieces: E2 alone leaves need_ at
  // 2, and 82 AC in the next piece completes it.
  need_ = static_cast<unsigned char>(need);
  lo_ = lo;
  hi_ = hi;
  return true;
}

bool is_valid_utf8(std::string_view s) {
  Utf8Check check;
  // feed() also accepts a text that stops inside a character, hence the second question.
  return check.feed(s) && check.whole();
}

// Needs pos < s.size(). pos moves by at least one byte even on malformed input, so loops that call
// this until the end do finish.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
  std::size_t bad = 0;
  const std::size_t len = sequence_length(s, pos, bad);
  if (len == 0) {
    pos += bad;
    return kReplacementChar;
  }
  const char32_t c = decode_valid(s, pos, len);
  pos += len;
  return c;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t len = sequence_length(bytes, pos, bad);
    if (len == 0) {
      // U+FFFD in UTF-8. Its three bytes may replace a single bad one, so the result can outgrow
      // the reserve.
      out += "\xEF\xBF\xBD";
      pos += bad;
    } else {
      out.append(bytes.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

std::u32string to_code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) out.push_back(next_code_point(s, pos));
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values past U+10FFFF have no UTF-8 form; E000 to 10FFFF pass through unchanged.
  if (c >= 0xD800 && (c <= 0xDFFF || c > 0x10FFFF)) c = kReplacementChar;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string utf16_to_utf8_lossy(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t u = units[i];
    // The bounds test comes before units[i + 1] is read, so a high surrogate at the very end
    // counts as a lone one.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The extra ++i skips the second
      // half of the pair.
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else {
      append_utf8(out, u);  // a lone surrogate becomes U+FFFD here
    }
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const char32_t c = next_code_point(s, pos);
    // next_code_point never returns a surrogate, so a single unit written here cannot be mistaken
    // for half a pair.
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      // The reverse split: U+1F600 less 0x10000 is 0xF600, whose upper bits 0x3D give D83D and
      // lower ten bits 0x200 give DE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
  }
  return out;
}

std::string to_lower(std::string_view s) {
  // Pure ASCII needs neither ICU nor the UTF-8 repair and keeps its length.
  if (is_ascii(s)) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  // Malformed bytes become U+FFFD before the case mapping, so even the fallback below returns
  // valid UTF-8 and not the raw input.
  const std::string valid = utf8_lossy(s);
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(valid.size()));
  UErrorCode err = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())), sink,
                            nullptr, err);
  if (U_FAILURE(err)) return valid;  // only on memory exhaustion; keep the text as it is
  return out;
}

}  // namespace ostrel
