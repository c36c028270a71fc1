/*
 * Converts hash text to the 32-byte form and back, and manages the heap string behind a text that
 * does not fit it. Text and raw digests both pass through set_digest, so equal texts end up in the
 * same form, which equality relies on. Copies duplicate an owned string, moves hand it over, and
 * clear frees it before a value is overwritten or destroyed.
 */
#include "engine/stored_hash.hpp"

#include <algorithm>
#include <memory>
#include <utility>

namespace ostrel {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The value of each lower-case hexadecimal digit; 0x10 marks every other byte
// (upper case too: it would not read back the same).
constexpr std::array<std::uint8_t, 256> kHexValue = [] {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = 0x10;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'a' + 10);
  return t;
}();

// The 32 bytes as 64 lower-case hexadecimal digits at out; returns their end.
char* write_hex(const std::array<std::uint8_t, 32>& bytes, char* out) {
  for (std::uint8_t b : bytes) {
    *out++ = kHexDigits[b >> 4];
    *out++ = kHexDigits[b & 15];
  }
  return out;
}

}  // namespace

StoredHash::StoredHash(std::string_view text) {
  set_text(nullptr);
  if (text.size() == 64) {
    // Decoded without a branch per digit; one mark anywhere spoils the lot.
    std::array<std::uint8_t, 32> bytes;
    std::uint8_t marks = 0;
    for (std::size_t i = 0; i < 32; ++i) {
      const std::uint8_t hi = kHexValue[static_cast<unsigned char>(text[2 * i])];
      const std::uint8_t lo = kHexValue[static_cast<unsigned char>(text[2 * i + 1])];
      // A digit's value fits the low four bits, so bit 4 of marks is set only by a non-digit: "3f"
      // gives 3 and 15, packed as 0x3f, while "3F" sets the mark and the text is kept as a string.
      marks |= hi | lo;
      bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    if ((marks & 0x10) == 0) {
      set_digest(bytes);
      return;
    }
  }
  if (!text.empty()) set_text(new std::string(text));
}

StoredHash::StoredHash(const std::array<std::uint8_t, 32>& digest) {
  set_text(nullptr);
  set_digest(digest);
}

// Overwrites bytes_ without freeing, so the value must own no string when this is called.
void StoredHash::set_digest(const std::array<std::uint8_t, 32>& digest) {
  std::uint64_t tail;
  std::memcpy(&tail, digest.data() + kTailAt, sizeof tail);
  if (tail != kTextMark) {
    bytes_ = digest;
    return;
  }
  auto text = std::make_unique<std::string>(64, '\0');
  write_hex(digest, text->data());
  set_text(text.release());
}

StoredHash::StoredHash(const StoredHash& other) {
  set_text(nullptr);
  if (other.is_digest())
    bytes_ = other.bytes_;
  else if (const std::string* t = other.text())
    set_text(new std::string(*t));
}

StoredHash::StoredHash(StoredHash&& other) noexcept : bytes_(other.bytes_) {
  if (!other.is_digest()) other.set_text(nullptr);
}

StoredHash& StoredHash::operator=(const StoredHash& other) {
  if (this != &other) {
    // Copied first: if the allocation throws, this value is unchanged.
    StoredHash copy(other);
    *this = std::move(copy);
  }
  return *this;
}

StoredHash& StoredHash::operator=(StoredHash&& other) noexcept {
  // On self-assignment, clear would delete the very string about to be taken.
  if (this != &other) {
    clear();
    bytes_ = other.bytes_;
    // Two values must not own one string, so the source becomes the empty text; a digest source
    // keeps its value.
    if (!other.is_digest()) other.set_text(nullptr);
  }
  return *this;
}

StoredHash::~StoredHash() { clear(); }

void StoredHash::clear() noexcept {
  if (!is_digest()) delete text();
  set_text(nullptr);
}

char* StoredHash::write_to(char* out) const {
  if (is_digest()) return write_hex(bytes_, out);
  if (const std::string* t = text()) out = std::copy(t->begin(), t->end(), out);
  return out;
}

void StoredHash::append_to(std::string& out) const {
  const std::size_t at = out.size();
  // Grows by exactly size(), the count write_to then fills.
  out.resize(at + size());
  write_to(out.data() + at);
}

std::string StoredHash::str() const {
  std::string s;
  append_to(s);
  return s;
}

bool operator==(const StoredHash& a, const StoredHash& b) {
  const bool digest = a.is_digest();
  // Different forms mean different texts, so no conversion is needed.
  if (digest != b.is_digest()) return false;
  if (digest) return a.bytes_ == b.bytes_;
  const std::string* ta = a.text();
  const std::string* tb = b.text();
  // A null pointer compares as the empty text.
  return std::string_view(ta ? *ta : std::string_view()) == std::string_view(tb ? *tb : std::string_view());
}

bool operator==(const StoredHash& a, std::string_view b) { return a == StoredHash(b); }

}  // namespace ostrel
