// ASCII case: the case rules of protocol text (header names, URL schemes,
// encoding labels, level names), where only A-Z and a-z are letters and every
// other byte or code point is left as it is, whatever the process's locale.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// c with A-Z turned into a-z; any other value unchanged (char, char32_t, ...).
template <class C>
constexpr C ascii_lower(C c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<C>(c - 'A' + 'a') : c;
}

// s with A-Z turned into a-z.
inline std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Whether a and b are equal once A-Z are taken as a-z.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace ostrel
