/*
 * Splits, checks, joins and encodes server paths purely as text, without touching a file system.
 * The rule for a single segment lives in is_plain_server_name, and splitting, normalising and the
 * normal-form test all rest on it. The join, prefix and encoding functions validate nothing and
 * take their input as it comes.
 */
#include "text/server_path.hpp"

#include "text/url.hpp"

namespace ostrel {

std::optional<std::vector<std::string_view>> split_server_path(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  // The segments are views into path, which must outlive them. The <= allows a last pass at start
  // == size, whose empty segment is skipped. "a//./b\c" gives a, b, c.
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(start, end - start);
    start = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (!is_plain_server_name(seg)) return std::nullopt;  // "..", a NUL or too long
    segments.push_back(seg);
  }
  return segments;
}

std::optional<std::string> normalize_server_path(std::string_view path) {
  auto segments = split_server_path(path);
  if (!segments) return std::nullopt;
  std::string out;
  // Each '/' written stands for at least one separator in path, so the result never outgrows this
  // reserve.
  out.reserve(path.size());
  for (std::string_view seg : *segments) {
    if (!out.empty()) out.push_back('/');
    out.append(seg);
  }
  return out;
}

bool is_plain_server_name(std::string_view name) {
  // One loop over the bytes: the scan asks this of every local name.
  if (name.empty() || name.size() > kMaxServerSegmentBytes || name == "." || name == "..") return false;
  for (const char c : name) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

bool is_normal_server_path(std::string_view path) {
  if (path.empty()) return true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    // A leading, trailing or doubled '/' yields an empty piece, which is refused: "a/" fails on
    // its second piece.
    if (!is_plain_server_name(path.substr(start, slash == std::string_view::npos ? slash : slash - start)))
      return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string join_server_path(std::string_view left, std::string_view right) {
  if (left.empty()) return std::string(right);
  if (right.empty()) return std::string(left);
  std::string out;
  out.reserve(left.size() + 1 + right.size());
  out.append(left);
  out.push_back('/');
  out.append(right);
  return out;
}

std::string_view trim_slashes(std::string_view path) {
  const std::size_t b = path.find_first_not_of('/');
  if (b == std::string_view::npos) return {};
  const std::size_t e = path.find_last_not_of('/');
  return path.substr(b, e - b + 1);
}

bool is_at_or_under(std::string_view path, std::string_view prefix) {
  if (path.size() < prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
  // The next byte must be a '/', so "docs" is not under "doc" while "doc/a" is.
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

std::string encode_server_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    // Encoding piece by piece keeps the separators out of the encoder: "a b/c" becomes "a%20b/c".
    out += percent_encode_segment(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    start = slash + 1;
  }
  return out;
}

}  // namespace ostrel
