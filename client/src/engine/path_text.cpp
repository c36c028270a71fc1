/*
 * Turns path bytes into UTF-8 text, for keys as well as for messages. The disk is never consulted:
 * relative_text compares paths as written, so links and `..` are not resolved.
 */
#include "engine/path_text.hpp"

#include "text/unicode.hpp"

namespace ostrel {

std::string path_text(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

std::string shown_path(std::string_view path) {
  std::string out;
  for (char c : utf8_lossy(path)) {
    // The unsigned cast keeps bytes of 0x80 and up out of this branch where char is signed; a
    // newline comes out as \x0a.
    if (static_cast<unsigned char>(c) < 0x20) {
      out += "\\x";
      const char* hex = "0123456789abcdef";
      out += hex[(static_cast<unsigned char>(c) >> 4) & 0xF];
      out += hex[static_cast<unsigned char>(c) & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> relative_text(const std::filesystem::path& root,
                                         const std::filesystem::path& entry) {
  auto r = root.begin();
  auto e = entry.begin();
  // A trailing slash gives an empty last segment; skipping it lets the root /a/ match /a/b, which
  // gives "b".
  auto skip_empty = [](std::filesystem::path::iterator& it, const std::filesystem::path::iterator& end) {
    while (it != end && it->empty()) ++it;
  };
  for (;;) {
    skip_empty(r, root.end());
    skip_empty(e, entry.end());
    if (r == root.end()) break;
    if (e == entry.end() || *r != *e) return std::nullopt;
    ++r;
    ++e;
  }
  std::string out;
  for (; e != entry.end(); ++e) {
    if (e->empty()) continue;
    if (!out.empty()) out.push_back('/');
    out += utf8_lossy(e->native());
  }
  return out;
}

}  // namespace ostrel
