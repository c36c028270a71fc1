// Which paths of a synced folder take part in synchronisation, and the two small
// rules by which server paths are written.
//
// Three things keep a path out: the built-in names that are never synchronised
// (among them our own partial downloads), the user's exclusion patterns (each
// matched against one path segment) and the folder's unsynced sub-paths. The
// program's own configuration folder, when it lies inside a synced folder, is a
// fourth: it is never synchronised (it holds the token and the state files).
// Every comparison is exact and case-sensitive. All functions are pure except
// walk_filter, which only looks at the walk entry it is given.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

struct ExclusionRules {
  // Cleaned exclusion patterns (collect_patterns); matched against single names.
  std::vector<std::string> excludes;
  // Cleaned unsynced sub-paths, relative, `/`-separated.
  std::vector<std::string> unsynced;
  // Relative paths inside the synced folder that belong to the program itself
  // (the configuration folder) and are excluded like unsynced sub-paths.
  std::vector<std::string> reserved;
};

// The built-in list of names that are never synchronised.
bool is_builtin_ignored(std::string_view name);

// Whether the whole name matches the pattern: `?` one character, `*` any run of
// characters (`*` included); both taken as Unicode characters. One backtracking
// point, no recursion.
bool glob_match(std::string_view pattern, std::string_view name);

// Whether a relative `/`-separated path is outside synchronisation.
bool is_excluded(const ExclusionRules& rules, std::string_view path);

// The rules made ready for many checks in a row (a pass checks every path it
// knows): the common pattern shapes (a plain name, "*.ext", "name*") cost one
// comparison instead of a match. Its answers are those of is_excluded and of
// is_builtin_ignored plus the patterns; a text that is not valid UTF-8 goes
// the general way, since only valid UTF-8 compares the same by bytes and by
// characters. The rules must outlive the matcher.
class ExclusionMatcher {
 public:
  explicit ExclusionMatcher(const ExclusionRules& rules);
  // Whether a single name is kept out by the built-in list or a pattern.
  bool name_excluded(std::string_view name) const;
  // is_excluded(rules, path).
  bool path_excluded(std::string_view path) const;

 private:
  bool shaped_name_excluded(std::string_view valid_name) const;

  const ExclusionRules& rules_;
  bool shaped_ = true;  // every pattern is valid UTF-8
  std::vector<std::string> literal_, suffix_, prefix_, general_;
};

// Whether path equals one of the prefixes or lies below one of them.
bool is_under_any(const std::vector<std::string>& prefixes, std::string_view path);

// The filter of a local walk started at root: whether the entry at `entry`
// (depth 0 being the starting folder itself) is kept, and for a folder
// descended into.
bool walk_filter(const ExclusionRules& rules, const std::filesystem::path& root,
                 const std::filesystem::path& entry, int depth);

// Each text trimmed of Unicode white space, then of `/`, at both ends; empty
// results dropped; order and duplicates kept.
std::vector<std::string> collect_patterns(const std::vector<std::string>& texts);

// A server path split at `/` and `\`, empty and "." segments dropped, joined with
// `/`. None when a segment is "..", holds a NUL or is longer than 255 bytes.
std::optional<std::string> normalize_remote(std::string_view path);

// left + "/" + right, or the non-empty one of the two.
std::string join_remote(std::string_view left, std::string_view right);

}  // namespace ostrel
