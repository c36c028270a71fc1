// Server paths: relative, '/'-separated texts inside the user's server space,
// the empty text being the whole space.
//
// Promises: normalize_server_path accepts '/' and '\' as separators, drops
// empty and "." segments, and refuses any path with a ".." segment, a NUL
// character, or a segment longer than 255 bytes, so that a normalised path
// never climbs out of the folder it is taken relative to. Its result has no
// leading, trailing or doubled '/'.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// Longest segment, in bytes of UTF-8, that a server path may hold.
inline constexpr std::size_t kMaxServerSegmentBytes = 255;

// The segments of path split at every '/' and '\', without empty and "."
// segments; none when a segment is "..", holds a NUL or is too long.
std::optional<std::vector<std::string_view>> split_server_path(std::string_view path);

// The segments of split_server_path joined with '/'; none when invalid.
std::optional<std::string> normalize_server_path(std::string_view path);

// Whether name stands as it is as one segment of a server path: not empty, not
// "." or "..", without '/', '\' or NUL, at most kMaxServerSegmentBytes bytes.
bool is_plain_server_name(std::string_view name);

// Whether normalize_server_path gives path back unchanged: the empty text, or
// plain names joined with '/'.
bool is_normal_server_path(std::string_view path);

// left + "/" + right, or just the other side when one of them is empty.
std::string join_server_path(std::string_view left, std::string_view right);

// path without every '/' at both ends (nothing else removed).
std::string_view trim_slashes(std::string_view path);

// Whether path equals prefix or begins with prefix followed by '/'.
bool is_at_or_under(std::string_view path, std::string_view prefix);

// path for a URL: split at every '/' (empty segments kept), each segment
// percent-encoded (letters, digits and "-._~" kept), joined with '/' again.
std::string encode_server_path(std::string_view path);

}  // namespace ostrel
