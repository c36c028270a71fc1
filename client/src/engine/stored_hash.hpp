// The content hash of a file's base version, as the state keeps it.
//
// Nearly every hash is a BLAKE3 digest written as 64 lower-case hexadecimal
// digits: those are kept as their 32 bytes, which for a folder of a hundred
// thousand files saves several megabytes next to 64-character strings. Any
// other text (a hand-edited state file, say) is kept exactly as it came, so
// the value always reads back as the text it was made from.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel {

class StoredHash {
 public:
  StoredHash() noexcept : text_(nullptr), is_digest_(false) {}
  StoredHash(std::string_view text);  // NOLINT(google-explicit-constructor): a hash is its text
  StoredHash(const std::string& text) : StoredHash(std::string_view(text)) {}  // NOLINT
  StoredHash(const char* text) : StoredHash(std::string_view(text)) {}         // NOLINT
  // The digest of these 32 bytes (its text: their 64 lower-case hexadecimal digits).
  explicit StoredHash(const std::array<std::uint8_t, 32>& digest) noexcept : digest_(digest), is_digest_(true) {}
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
  std::size_t size() const { return is_digest_ ? 64 : text_ ? text_->size() : 0; }
  // True when the text is 64 lower-case hexadecimal digits (then it needs no
  // escaping anywhere).
  bool is_digest() const { return is_digest_; }
  // The digest's 32 bytes when is_digest(), else null.
  const std::uint8_t* digest_bytes() const { return is_digest_ ? digest_.data() : nullptr; }

  friend bool operator==(const StoredHash& a, const StoredHash& b);
  friend bool operator==(const StoredHash& a, std::string_view b);
  friend bool operator==(const StoredHash& a, const std::string& b) { return a == std::string_view(b); }
  friend bool operator==(const StoredHash& a, const char* b) { return a == std::string_view(b); }

 private:
  void clear() noexcept;

  union {
    std::array<std::uint8_t, 32> digest_;
    std::string* text_;  // owned; null for the empty text
  };
  bool is_digest_;
};

}  // namespace ostrel
