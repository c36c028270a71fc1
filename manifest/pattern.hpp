// Wildcard patterns matched against window and web-view labels.
//
// The syntax is that of file-name patterns: `*` is any run of characters, `?`
// one character, `[abc]` / `[a-z]` one character of the set, `[!abc]` one
// character outside it, and `**` a whole path component. A pattern matches the
// whole label, byte by byte and case-sensitively. Compiling reports the byte
// position of the fault and its reason.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ostrel::manifest {

struct PatternError {
  std::size_t pos = 0;
  std::string msg;
  std::string to_string() const;  // "Pattern syntax error near position {pos}: {msg}"
};

class Pattern {
 public:
  // Compiles `text`; on failure fills `error` and returns false.
  static bool compile(std::string_view text, Pattern& out, PatternError& error);

  const std::string& text() const { return text_; }
  bool matches(std::string_view label) const;

 private:
  struct Char { char c; };
  struct AnyChar {};
  struct AnySequence {};
  struct AnyRecursive {};
  struct Range { bool negated; std::vector<std::pair<unsigned char, unsigned char>> ranges; };
  using Token = std::variant<Char, AnyChar, AnySequence, AnyRecursive, Range>;

  bool match_from(std::size_t ti, std::string_view s, std::size_t si) const;

  std::string text_;
  std::vector<Token> tokens_;
};

}  // namespace ostrel::manifest
