// Wire helpers of the test server: URL pieces, server paths, globs, and the JSON
// forms of the records the client reads (compact, keys in declaration order).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/test_server.hpp"

namespace ostrel::test_server {

using Json = nlohmann::ordered_json;

// Percent-decoding of a URL path piece (`+` stays `+`); nullopt on a bad escape.
std::optional<std::string> percent_decode(std::string_view s);
// application/x-www-form-urlencoded pairs (`+` is a space); bad escapes are kept as sent.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view q);
std::optional<std::string> query_value(std::string_view q, std::string_view name);

bool valid_utf8(std::string_view s);
// A server path: relative, `/`-separated, no empty, "." or ".." segment, no NUL,
// segments of at most 255 bytes, valid UTF-8. The empty path is the root.
bool valid_server_path(std::string_view p);
std::string parent_of(const std::string& path);  // "" for a top-level path
std::string name_of(const std::string& path);

// `*` matches any run of characters; everything else matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

std::string dump(const Json& j);  // compact; invalid UTF-8 replaced, never throws
Json entry_json(const EntryInfo& e);
EntryInfo entry_from_json(const Json& j);
Json api_error(std::string_view code, std::string_view message);
// The value, or null.
template <class T>
Json opt_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

std::string base64_decode(std::string_view in);
std::string base64_encode(std::string_view in);
std::string random_hex(std::size_t bytes);

std::int64_t now_ms();
std::int64_t now_s();

}  // namespace ostrel::test_server
