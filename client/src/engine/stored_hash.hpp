// The content hash of a file's base version, as the state keeps it.
//
// Nearly every hash is a BLAKE3 digest written as 64 lower-case hexadecimal
// digits: those are kept as their 32 bytes, which for a folder of a hundred
// thousand files saves several megabytes next to 64-character strings. Any
// other text (a hand-edited state file, say) is kept exactly as it came, so
// the value always reads back as the text it was made from.
//
// A value is 32 bytes and no more, as each file's record in the state holds
// one: the digest itself, or, for any other text, a pointer to that text with
// a mark in the last eight bytes. The one digest in 2^64 whose last eight
// bytes are that mark is kept as its text instead; it reads back the same and
// compares equal to itself, and only misses the digest's shortcuts
// (is_digest() is false for it).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace ostrel {

class StoredHash {
 public:
  StoredHash() noexcept { set_text(nullptr); }
  StoredHash(std::string_view text);  // NOLINT(google-explicit-constructor): a hash is its text
  StoredHash(const std::string& text) : StoredHash(std::string_view(text)) {}  // NOLINT
  StoredHash(const char* text) : StoredHash(std::string_view(text)) {}         // NOLINT
  // The digest of these 32 bytes (its text: their 64 lower-case hexadecimal digits).
  explicit StoredHash(const std::array<std::uint8_t, 32>& digest);
  StoredHash(const StoredHash& other);
  StoredHash(StoredHash&& other) noexcept;
  StoredHash& operator=(const StoredHash& other);
  StoredHash& operator=(StoredHash&& other) noexcept;
  ~StoredHash();

  // The text the value was made from.
  std::string str() const;
  operator std::string() const { return str(); }  // NOLINT(google-explicit-constructor)
  // Appends that text to out.
  void append_to(std::string& out) const;
  // Writes that text (size() bytes) at out; returns its end.
  char* write_to(char* out) const;
  std::size_t size() const {
    if (is_digest()) return 64;
    const std::string* t = text();
    return t ? t->size() : 0;
  }
  // True when the value is kept as a digest: its text is then 64 lower-case
  // hexadecimal digits, which need no escaping anywhere.
  bool is_digest() const noexcept {
    std::uint64_t tail;
    std::memcpy(&tail, bytes_.data() + kTailAt, sizeof tail);
    return tail != kTextMark;
  }
  // The digest's 32 bytes when is_digest(), else null.
  const std::uint8_t* digest_bytes() const { return is_digest() ? bytes_.data() : nullptr; }

  friend bool operator==(const StoredHash& a, const StoredHash& b);
  friend bool operator==(const StoredHash& a, std::string_view b);
  friend bool operator==(const StoredHash& a, const std::string& b) { return a == std::string_view(b); }
  friend bool operator==(const StoredHash& a, const char* b) { return a == std::string_view(b); }

 private:
  static constexpr std::size_t kTailAt = 24;
  static constexpr std::uint64_t kTextMark = 0x7478657420736f21ull;

  // The text's owner (null for the empty text) when !is_digest().
  std::string* text() const noexcept {
    std::string* t;
    std::memcpy(&t, bytes_.data(), sizeof t);
    return t;
  }
  // Marks the value as a text held at t (owned), forgetting what it held.
  void set_text(std::string* t) noexcept {
    bytes_.fill(0);
    std::memcpy(bytes_.data(), &t, sizeof t);
    std::memcpy(bytes_.data() + kTailAt, &kTextMark, sizeof kTextMark);
  }
  // Keeps these 32 bytes as the digest, or as its text when they end in the mark.
  void set_digest(const std::array<std::uint8_t, 32>& digest);
  void clear() noexcept;

  // The digest, or the text's pointer in the first bytes and kTextMark in the last eight.
  alignas(std::string*) std::array<std::uint8_t, 32> bytes_;
};

static_assert(sizeof(StoredHash) == 32);

}  // namespace ostrel
