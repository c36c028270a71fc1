#include "engine/stored_hash.hpp"

#include <algorithm>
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

}  // namespace

StoredHash::StoredHash(std::string_view text) : text_(nullptr), is_digest_(false) {
  if (text.size() == 64) {
    // Decoded without a branch per digit; one mark anywhere spoils the lot.
    std::array<std::uint8_t, 32> bytes;
    std::uint8_t marks = 0;
    for (std::size_t i = 0; i < 32; ++i) {
      const std::uint8_t hi = kHexValue[static_cast<unsigned char>(text[2 * i])];
      const std::uint8_t lo = kHexValue[static_cast<unsigned char>(text[2 * i + 1])];
      marks |= hi | lo;
      bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    if ((marks & 0x10) == 0) {
      digest_ = bytes;
      is_digest_ = true;
      return;
    }
  }
  if (!text.empty()) text_ = new std::string(text);
}

StoredHash::StoredHash(const StoredHash& other) : text_(nullptr), is_digest_(other.is_digest_) {
  if (is_digest_)
    digest_ = other.digest_;
  else if (other.text_)
    text_ = new std::string(*other.text_);
}

StoredHash::StoredHash(StoredHash&& other) noexcept : text_(nullptr), is_digest_(other.is_digest_) {
  if (is_digest_) {
    digest_ = other.digest_;
  } else {
    text_ = std::exchange(other.text_, nullptr);
  }
}

StoredHash& StoredHash::operator=(const StoredHash& other) {
  if (this != &other) {
    StoredHash copy(other);
    *this = std::move(copy);
  }
  return *this;
}

StoredHash& StoredHash::operator=(StoredHash&& other) noexcept {
  if (this != &other) {
    clear();
    is_digest_ = other.is_digest_;
    if (is_digest_) {
      digest_ = other.digest_;
    } else {
      text_ = std::exchange(other.text_, nullptr);
    }
  }
  return *this;
}

StoredHash::~StoredHash() { clear(); }

void StoredHash::clear() noexcept {
  if (!is_digest_) delete text_;
  text_ = nullptr;
  is_digest_ = false;
}

char* StoredHash::write_to(char* out) const {
  if (is_digest_) {
    for (std::uint8_t b : digest_) {
      *out++ = kHexDigits[b >> 4];
      *out++ = kHexDigits[b & 15];
    }
  } else if (text_) {
    out = std::copy(text_->begin(), text_->end(), out);
  }
  return out;
}

void StoredHash::append_to(std::string& out) const {
  const std::size_t at = out.size();
  out.resize(at + size());
  write_to(out.data() + at);
}

std::string StoredHash::str() const {
  std::string s;
  append_to(s);
  return s;
}

bool operator==(const StoredHash& a, const StoredHash& b) {
  if (a.is_digest_ != b.is_digest_) return false;
  if (a.is_digest_) return a.digest_ == b.digest_;
  return std::string_view(a.text_ ? *a.text_ : std::string_view()) ==
         std::string_view(b.text_ ? *b.text_ : std::string_view());
}

bool operator==(const StoredHash& a, std::string_view b) { return a == StoredHash(b); }

}  // namespace ostrel
