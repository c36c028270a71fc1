#include "engine/partial_names.hpp"

#include "hash/blake3.hpp"
#include "text/unicode.hpp"

namespace ostrel {

namespace {

constexpr std::size_t kMaxName = 255;
constexpr std::string_view kPartSuffix = ".ostrel-part";
// Marks a shortened name: names ending in ".tmp" are never synced.
constexpr std::string_view kShortMark = ".tmp";
constexpr std::size_t kHashDigits = 32;

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

std::string partial_name(std::string_view target_name) {
  const std::string text = utf8_lossy(target_name);
  std::string out = ".";
  if (1 + text.size() + kPartSuffix.size() <= kMaxName) {
    out += text;
  } else {
    // A cut prefix (on a character boundary) keeps the name recognisable; the
    // hash of the whole name keeps it apart from every other target.
    std::size_t cut = kMaxName - 1 - 1 - kHashDigits - kShortMark.size() - kPartSuffix.size();
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    Blake3 h;
    h.update(target_name);
    out += text.substr(0, cut);
    out += '~';
    out += h.finalize_hex().substr(0, kHashDigits);
    out += kShortMark;
  }
  out += kPartSuffix;
  return out;
}

std::string displaced_name(std::string_view target_name) {
  std::string name(target_name);
  name += kPartSuffix;
  return partial_name(name);
}

bool may_be_displaced_name(std::string_view name) {
  return name.starts_with('.') && (ends_with(name, ".ostrel-part.ostrel-part") || ends_with(name, ".tmp.ostrel-part"));
}

}  // namespace ostrel
