// Remote page patterns of run-time grants: which server pages may call commands.
//
// A pattern is written "{base}/*" where {base} is an absolute http(s) address,
// possibly with a path. A page matches when its scheme, host and port (the
// scheme's default port when none is written) equal the base's and its path,
// once dot segments are resolved, lies below the base path at a segment
// boundary: "https://h/app/*" takes "https://h/app/x" but not "https://h/apple".
// User information, query and fragment play no part.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace ostrel::manifest {

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 literals keep their brackets
  int port = -1;       // effective port; -1 when the scheme has no default and none is given
  std::string path;    // starts with "/" or is empty; dot segments resolved
};

// Parses an absolute hierarchical URL ("scheme://authority/path?query#fragment").
std::optional<UrlParts> parse_url(std::string_view url);

class RemotePattern {
 public:
  static Result<RemotePattern> parse(std::string_view pattern);

  const std::string& source() const { return source_; }
  bool matches(std::string_view page_url) const;

 private:
  std::string source_;
  UrlParts base_;
};

}  // namespace ostrel::manifest
