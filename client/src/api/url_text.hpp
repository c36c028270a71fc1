// URL texts as the HTTP layer needs them: parse and serialise a request URL, its origin,
// a redirect target resolved against the URL that gave it, a query appended.
#pragma once

#include <string>
#include <string_view>

#include "support/error.hpp"

namespace ostrel {

// The URL in its serialised form (scheme and host lower-cased, default port dropped,
// an empty path as "/"), or the reason it is not an absolute http(s) URL with a host.
Result<std::string> normalize_url(std::string_view text);

// "scheme://host:port" of a serialised URL, the port always written.
std::string url_origin(std::string_view url);

// normalize_url(text) and its url_origin, from one parse.
struct RequestUrl {
  std::string url;
  std::string origin;
};
Result<RequestUrl> request_url(std::string_view text);

// `location` (absolute or relative) resolved against `base`, serialised.
Result<std::string> resolve_url(std::string_view base, std::string_view location);

// `url` with `query` appended ("?" or "&" as needed, before any fragment).
std::string append_query(std::string_view url, std::string_view query);

}  // namespace ostrel
