/*
 * Decides which names and paths stay out of synchronisation, and cleans the texts that the rules
 * are made of. A path is split at `/` and each segment is tested against the built-in names and
 * the patterns, then the whole path is looked up in the unsynced and reserved sub-trees. The free
 * functions test the patterns one by one with the glob matcher, while ExclusionMatcher sorts them
 * by shape once and must give the same answers. A local walk tests only the entry's own name,
 * since an excluded folder is not descended into.
 */
#include "engine/exclusions.hpp"

#include <array>

#include "engine/path_text.hpp"
#include "text/server_path.hpp"
#include "text/unicode.hpp"

namespace ostrel {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  // The size test comes first: with a longer suffix the unsigned subtraction would wrap and substr
  // would throw.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

bool matches_any_pattern(const std::vector<std::string>& patterns, std::string_view name) {
  for (const auto& p : patterns) {
    if (glob_match(p, name)) return true;
  }
  return false;
}

}  // namespace

bool is_builtin_ignored(std::string_view name) {
  static constexpr std::array<std::string_view, 5> whole = {
      std::string_view("Icon\r", 5), ".DS_Store", "Thumbs.db", ".localized", "desktop.ini"};
  for (auto w : whole) {
    if (name == w) return true;
  }
  return starts_with(name, "~$") || starts_with(name, ".~lock.") || ends_with(name, ".ostrel-part") ||
         ends_with(name, ".tmp");
}

namespace {

// The matcher over any two sequences of characters.
template <class Seq>
bool glob_match_seq(const Seq& pattern, const Seq& name) {
  // Greedy scan that remembers only the last `*`. On a mismatch that star takes one more character
  // and the scan resumes just after it. With "a*bc" against "abbc", the star first takes nothing,
  // `c` fails on the second `b`, then the star takes the first `b` and the rest matches.
  std::size_t p = 0, n = 0;
  bool star = false;
  std::size_t star_p = 0, star_n = 0;
  while (n < name.size()) {
    // A `*` of the pattern is always a wildcard, even against a `*` of the
    // name: it stands for any run of characters, one holding `*` included.
    if (p < pattern.size() && pattern[p] == '*') {
      star = true;
      star_p = p;
      star_n = n;
      ++p;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (star) {
      p = star_p + 1;
      ++star_n;
      n = star_n;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The name is used up here, so the pattern matches only if nothing but stars was left of it.
  return p == pattern.size();
}

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view name) {
  // Plain ASCII texts are their own characters; anything else is decoded first
  // so that `?` stands for one whole character.
  if (is_ascii(pattern) && is_ascii(name)) return glob_match_seq(pattern, name);
  return glob_match_seq(to_code_points(pattern), to_code_points(name));
}

bool is_under_any(const std::vector<std::string>& prefixes, std::string_view path) {
  for (const auto& p : prefixes) {
    if (path == p) return true;
    // The `/` test keeps "doc" from covering "docs/a", while "doc/a" is covered.
    if (path.size() > p.size() && starts_with(path, p) && path[p.size()] == '/') return true;
  }
  return false;
}

namespace {

// Whether a segment of path is excluded by name_excluded, or path lies in an
// unsynced or reserved sub-tree.
template <class NameExcluded>
bool path_excluded_by(const ExclusionRules& rules, std::string_view path, const NameExcluded& name_excluded) {
  // Each segment counts, so a pattern "build" also excludes "src/build/x.o". A pattern holding `/`
  // matches no segment.
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view seg =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (name_excluded(seg)) return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return is_under_any(rules.unsynced, path) || is_under_any(rules.reserved, path);
}

}  // namespace

bool is_excluded(const ExclusionRules& rules, std::string_view path) {
  return path_excluded_by(rules, path, [&](std::string_view seg) {
    return is_builtin_ignored(seg) || matches_any_pattern(rules.excludes, seg);
  });
}

ExclusionMatcher::ExclusionMatcher(const ExclusionRules& rules) : rules_(rules) {
  for (const auto& p : rules.excludes) {
    // One invalid pattern turns the shortcuts off for every later check, whatever the other
    // patterns are.
    shaped_ = shaped_ && is_valid_utf8(p);
    const std::string_view v = p;
    const std::size_t wild = v.find_first_of("*?");
    // "notes" is literal, "*.bak" is kept as the suffix ".bak" and "tmp*" as the prefix "tmp". A
    // lone "*", "a*b" and "*a*" fit none of these shapes and go to the glob matcher.
    if (wild == std::string_view::npos) {
      literal_.push_back(p);
    } else if (v.size() > 1 && v[0] == '*' && v.find_first_of("*?", 1) == std::string_view::npos) {
      // Only a leading `*` leaves the start free; "?tail" asks for one more
      // character and goes the general way.
      suffix_.push_back(p.substr(1));
    } else if (v.size() > 1 && wild == v.size() - 1 && v[wild] == '*') {
      prefix_.push_back(p.substr(0, v.size() - 1));
    } else {
      general_.push_back(p);
    }
  }
}

bool ExclusionMatcher::shaped_name_excluded(std::string_view name) const {
  if (is_builtin_ignored(name)) return true;
  for (const auto& l : literal_) {
    if (name == l) return true;
  }
  for (const auto& s : suffix_) {
    if (ends_with(name, s)) return true;
  }
  for (const auto& p : prefix_) {
    if (starts_with(name, p)) return true;
  }
  for (const auto& g : general_) {
    if (glob_match(g, name)) return true;
  }
  return false;
}

bool ExclusionMatcher::name_excluded(std::string_view name) const {
  // The shape lists compare bytes, so both sides must be valid UTF-8 before they are used.
  if (!shaped_ || !is_valid_utf8(name)) return is_builtin_ignored(name) || matches_any_pattern(rules_.excludes, name);
  return shaped_name_excluded(name);
}

bool ExclusionMatcher::path_excluded(std::string_view path) const {
  // Validity is judged on the whole path: one invalid segment sends all of them the general way.
  if (!shaped_ || !is_valid_utf8(path)) return is_excluded(rules_, path);
  return path_excluded_by(rules_, path, [this](std::string_view seg) { return shaped_name_excluded(seg); });
}

bool walk_filter(const ExclusionRules& rules, const std::filesystem::path& root,
                 const std::filesystem::path& entry, int depth) {
  // The starting folder is kept whatever its name, otherwise a root called "x.tmp" would empty the
  // whole walk.
  if (depth == 0) return true;
  const std::string name = path_text(entry.filename());
  if (is_builtin_ignored(name) || matches_any_pattern(rules.excludes, name)) return false;
  // Without sub-trees to compare, the relative path need not be worked out for each entry.
  if (rules.unsynced.empty() && rules.reserved.empty()) return true;
  const auto rel = relative_text(root, entry);
  // An entry with no relative text cannot be compared with the sub-trees, so it is kept.
  if (!rel) return true;
  return !is_under_any(rules.unsynced, *rel) && !is_under_any(rules.reserved, *rel);
}

std::vector<std::string> collect_patterns(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) {
    // White space goes before the slashes: " /a/ " gives "a", but "/ a" keeps its inner space and
    // gives " a".
    std::string_view s = trim_white_space(t);
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    if (!s.empty()) out.emplace_back(s);
  }
  return out;
}

std::optional<std::string> normalize_remote(std::string_view path) { return normalize_server_path(path); }

std::string join_remote(std::string_view left, std::string_view right) { return join_server_path(left, right); }

}  // namespace ostrel
