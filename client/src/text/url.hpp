// URLs as the WHATWG URL Standard defines them: parsing (absolute, or relative
// to a base), serialisation, and the percent-encodings used to build request
// paths and query strings.
//
// Promises:
// - parse_url follows the standard's basic URL parser (UTF-8 encoding, no state
//   override): scheme lower-cased, special schemes (http, https, ws, wss, ftp,
//   file) with their default port dropped, hosts parsed as domain (UTS #46
//   to ASCII, non-transitional), IPv4 or IPv6, opaque hosts for other schemes,
//   dot segments removed, each component percent-encoded with its set.
// - A failure is an Error whose message names the problem and whose payload is
//   the UrlParseError value.
// - Url::href() is the standard's serialisation; parsing it again gives it back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace ostrel {

enum class UrlParseError {
  relative_url_without_base,        // "relative URL without a base"
  relative_url_with_opaque_base,    // "relative URL with a cannot-be-a-base base"
  empty_host,                       // "empty host"
  invalid_port,                     // "invalid port number"
  invalid_ipv4,                     // "invalid IPv4 address"
  invalid_ipv6,                     // "invalid IPv6 address"
  invalid_domain_character,         // "invalid domain character"
  invalid_international_domain,     // "invalid international domain name"
};

// The English text of a parse error, as above.
const char* url_parse_error_text(UrlParseError e);

enum class HostKind { none, domain, ipv4, ipv6, opaque, empty };

struct Url {
  std::string scheme;    // lower case, without the ':'
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  HostKind host_kind = HostKind::none;
  std::string host;      // serialised host: "example.com", "10.0.0.1", "[::1]", or ""
  std::optional<std::uint16_t> port;  // absent when none was given or it is the scheme's default
  bool opaque_path = false;           // e.g. mailto:x; then path holds one element
  std::vector<std::string> path;      // percent-encoded segments
  std::optional<std::string> query;     // percent-encoded, without the '?'
  std::optional<std::string> fragment;  // percent-encoded, without the '#'

  bool is_special() const;
  bool has_host() const { return host_kind != HostKind::none; }
  // The port, or the scheme's default port when it has one.
  std::optional<std::uint16_t> port_or_default() const;

  // The whole URL in its serialised form.
  std::string href() const;
  // "/a/b" (or the opaque path); "" only for a URL without host and path.
  std::string pathname() const;
  // host[:port], as in the serialisation.
  std::string host_port() const;
};

// Parses input as an absolute URL, or as a reference resolved against base.
// Leading and trailing C0 controls and spaces, and every tab and line break,
// are ignored as the standard says. Ill-formed UTF-8 is read with U+FFFD.
Result<Url> parse_url(std::string_view input, const Url* base = nullptr);

// Resolves a relative reference (or an absolute URL) against base.
Result<Url> join_url(const Url& base, std::string_view reference);

// The scheme's default port: 80 http/ws, 443 https/wss, 21 ftp; none otherwise.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// One path segment (or another single piece, such as a login) for a URL:
// ASCII letters, digits and "-._~" kept, every other byte of the UTF-8 form
// as '%' and two upper-case hexadecimal digits ('/' included).
std::string percent_encode_segment(std::string_view segment);

// "%" followed by two hexadecimal digits (either case) becomes that byte;
// everything else, a '%' without two digits after it included, is copied.
std::string percent_decode(std::string_view s);

// One name or value in application/x-www-form-urlencoded form: ASCII letters,
// digits and "*-._" kept, space as '+', every other byte as %XX (upper case).
std::string form_urlencode(std::string_view value);

// Pairs as a query string: name=value joined with '&', each side form-encoded.
std::string form_urlencode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

// Reads an application/x-www-form-urlencoded string: split at '&' (empty
// pieces skipped), each piece at its first '=' (none: empty value), '+' as a
// space, percent-decoded, and the bytes read as UTF-8 with U+FFFD for
// ill-formed sequences.
std::vector<std::pair<std::string, std::string>> form_urldecode(std::string_view query);

// Domain to ASCII as the URL parser applies it to a special URL's host (the
// input already percent-decoded): ASCII lower-casing, or UTS #46 processing
// for non-ASCII and "xn--" labels. Fails with invalid_international_domain.
Result<std::string> domain_to_ascii(std::string_view domain);

}  // namespace ostrel
