/*
 * Turns a wildcard text into a flat list of tokens once, then tests labels against that list by
 * backtracking. compile scans left to right and stops at the first fault; matches starts the
 * recursive match_from at the first token and byte. They share only text_ and tokens_, which
 * compile fills at its very end, so a failed compile leaves the caller's pattern as it was.
 */
#include "manifest/pattern.hpp"

namespace ostrel::manifest {

namespace {
constexpr const char* kWildcards = "wildcards are either regular `*` or recursive `**`";
constexpr const char* kRecursive = "recursive wildcards must form a single path component";
constexpr const char* kRange = "invalid range pattern";
bool is_sep(char c) { return c == '/'; }
}  // namespace

std::string PatternError::to_string() const {
  return "Pattern syntax error near position " + std::to_string(pos) + ": " + msg;
}

bool Pattern::compile(std::string_view text, Pattern& out, PatternError& error) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (c == '?') {
      tokens.emplace_back(AnyChar{});
      ++i;
    } else if (c == '*') {
      const std::size_t start = i;
      while (i < n && text[i] == '*') ++i;
      const std::size_t count = i - start;
      if (count > 2) {
        // Points at the first star too many: in `a***` start is 1 and the fault is reported at 3.
        error = {start + 2, kWildcards};
        return false;
      }
      if (count == 1) {
        tokens.emplace_back(AnySequence{});
        continue;
      }
      // `**` must stand alone between separators (or the ends of the pattern).
      const bool left_ok = start == 0 || is_sep(text[start - 1]);
      if (!left_ok) {
        error = {start, kRecursive};
        return false;
      }
      if (i < n && !is_sep(text[i])) {
        error = {start, kRecursive};
        return false;
      }
      // A separator right after `**` belongs to the recursive match.
      if (i < n) ++i;
      // Repeated `**/**/` collapse into one.
      if (tokens.empty() || !std::holds_alternative<AnyRecursive>(tokens.back())) {
        tokens.emplace_back(AnyRecursive{});
      }
    } else if (c == '[') {
      // At least one member, so "[]]" has `]` as its member.
      std::size_t j = i + 1;
      bool negated = false;
      if (j < n && text[j] == '!') {
        negated = true;
        ++j;
      }
      const std::size_t body = j;
      if (j < n && text[j] == ']') ++j;  // a leading `]` is a member
      while (j < n && text[j] != ']') ++j;
      if (j >= n || j == body) {
        error = {i, kRange};
        return false;
      }
      Range r{negated, {}};
      std::string_view members = text.substr(body, j - body);
      for (std::size_t k = 0; k < members.size(); ++k) {
        // A `-` makes a span only with a member on both sides: `[a-f]` stores the pair (a, f),
        // while in `[a-]` the `-` is a plain member. A single member is stored as a pair with
        // equal ends, so matching needs one test for both.
        if (k + 2 < members.size() && members[k + 1] == '-') {
          unsigned char lo = static_cast<unsigned char>(members[k]);
          unsigned char hi = static_cast<unsigned char>(members[k + 2]);
          if (lo > hi) {
            error = {i, kRange};
            return false;
          }
          r.ranges.emplace_back(lo, hi);
          k += 2;
        } else {
          r.ranges.emplace_back(static_cast<unsigned char>(members[k]), static_cast<unsigned char>(members[k]));
        }
      }
      tokens.emplace_back(std::move(r));
      i = j + 1;
    } else if (c == ']') {
      error = {i, kRange};
      return false;
    } else {
      tokens.emplace_back(Char{c});
      ++i;
    }
  }
  out.text_ = std::string(text);
  out.tokens_ = std::move(tokens);
  return true;
}

bool Pattern::matches(std::string_view label) const { return match_from(0, label, 0); }

// True when the tokens from ti on consume exactly the bytes of s from si on. Single-byte tokens
// advance both indexes in the loop; only a run recurses.
bool Pattern::match_from(std::size_t ti, std::string_view s, std::size_t si) const {
  while (ti < tokens_.size()) {
    const Token& t = tokens_[ti];
    if (std::holds_alternative<AnySequence>(t) || std::holds_alternative<AnyRecursive>(t)) {
      // Labels have no path structure to honour: both forms take any run of bytes.
      for (std::size_t k = si; k <= s.size(); ++k) {
        // Tries the shortest run first: for `a*c` on `abc`, k = 1 fails at `b` and k = 2 succeeds.
        // k may reach s.size(), so a run at the end can be empty.
        if (match_from(ti + 1, s, k)) return true;
      }
      return false;
    }
    if (si >= s.size()) return false;
    const char c = s[si];
    const auto uc = static_cast<unsigned char>(c);
    if (const auto* ch = std::get_if<Char>(&t)) {
      if (ch->c != c) return false;
    } else if (const auto* r = std::get_if<Range>(&t)) {
      bool in = false;
      for (const auto& [lo, hi] : r->ranges) {
        if (uc >= lo && uc <= hi) in = true;
      }
      // Rejects a byte outside a plain set or inside a negated one. AnyChar has no branch, since
      // the length check above is its whole test.
      if (in == r->negated) return false;
    }
    ++ti;
    ++si;
  }
  // Leftover bytes mean no match, so `main` does not match the label `main2`.
  return si == s.size();
}

}  // namespace ostrel::manifest
