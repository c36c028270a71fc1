#include "manifest/url_pattern.hpp"

#include <cctype>
#include <vector>

namespace ostrel::manifest {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int default_port(const std::string& scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  // Marks a scheme without a known default; such a URL still parses.
  return -1;
}

// Resolves "." and ".." segments (also their percent-encoded forms) of an absolute path.
std::string remove_dot_segments(std::string_view path) {
  if (path.empty()) return "";
  std::vector<std::string> out;
  bool dir = false;  // the result ends with "/" after a dot segment
  // Skips the leading "/", so a non-empty path must start with one; parse_url ensures this by
  // turning "\" into "/" first.
  std::size_t i = 1;
  while (true) {
    std::size_t j = path.find('/', i);
    std::string_view raw = path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    const std::string seg = lower(raw);
    if (seg == "." || seg == "%2e") {
      dir = true;
    } else if (seg == ".." || seg == ".%2e" || seg == "%2e." || seg == "%2e%2e") {
      // A ".." at the root has nothing to remove and is dropped: "/../a" gives "/a".
      if (!out.empty()) out.pop_back();
      dir = true;
    } else {
      out.emplace_back(raw);
      dir = false;
    }
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  std::string result;
  for (const auto& s : out) result += "/" + s;
  // Keeps a trailing dot segment a directory: "/a/b/.." leaves only "a" and gives "/a/", not "/a".
  if (dir || result.empty()) result += "/";
  return result;
}

}  // namespace

std::optional<UrlParts> parse_url(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view scheme = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  // Authority ends at the first "/", "?", "#" (or "\", which browsers read as "/").
  std::size_t end = rest.find_first_of("/?#\\");
  std::string_view authority = rest.substr(0, end);
  // substr with npos as its start would throw, so a URL that ends with its authority gets an empty
  // tail here.
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  // Drops user information up to the last "@": the authority "u@h:80" leaves "h:80".
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  UrlParts parts;
  parts.scheme = lower(scheme);
  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 host contains colons itself, so its port is looked for only after the "]".
  // The brackets stay part of the host.
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const std::size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return std::nullopt;
  parts.host = lower(host);
  while (!parts.host.empty() && parts.host.back() == '.') parts.host.pop_back();  // "h." is "h"
  if (parts.host.empty()) return std::nullopt;
  // An absent port and an empty one, as in "h:", both take the scheme's default, so "h" and
  // "h:443" are equal under https.
  if (port.empty()) {
    parts.port = default_port(parts.scheme);
  } else {
    // Five digits at most keep p at or below 99999, so the sum cannot overflow before the range
    // check.
    if (port.size() > 5) return std::nullopt;
    int p = 0;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      p = p * 10 + (c - '0');
    }
    if (p > 65535) return std::nullopt;
    parts.port = p;
  }
  std::size_t qf = tail.find_first_of("?#");
  std::string path(tail.substr(0, qf));
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  parts.path = remove_dot_segments(path);
  if (parts.path.empty()) parts.path = "/";
  return parts;
}

Result<RemotePattern> RemotePattern::parse(std::string_view pattern) {
  // The length test comes first because size() - 2 would wrap round for a shorter pattern.
  if (pattern.size() < 2 || pattern.substr(pattern.size() - 2) != "/*") {
    return Error("remote URL pattern must end with \"/*\": " + std::string(pattern));
  }
  auto base = parse_url(pattern.substr(0, pattern.size() - 2));
  if (!base || (base->scheme != "http" && base->scheme != "https")) {
    return Error("remote URL pattern is not an http(s) address: " + std::string(pattern));
  }
  RemotePattern p;
  p.source_ = std::string(pattern);
  // The base path is stored without trailing slashes, so a pattern for a whole host has an empty
  // one; matches adds the single "/" back.
  p.base_ = std::move(*base);
  while (!p.base_.path.empty() && p.base_.path.back() == '/') p.base_.path.pop_back();
  return p;
}

bool RemotePattern::matches(std::string_view page_url) const {
  auto page = parse_url(page_url);
  if (!page) return false;
  if (page->scheme != base_.scheme || page->host != base_.host || page->port != base_.port) return false;
  // The added "/" makes the match end at a segment boundary: base "/app" accepts "/app/" and
  // "/app/x" but neither "/app" nor "/apple". An empty base gives "/", which every parsed path
  // starts with.
  const std::string prefix = base_.path + "/";
  return page->path.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace ostrel::manifest
