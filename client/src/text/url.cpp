// The basic URL parser is a state machine over the input's code points, in the
// states and order of the URL Standard; host names go through ICU's UTS #46
// implementation with the options the standard asks for.
#include "text/url.hpp"

#include <array>
#include <cstdio>

#include <unicode/uidna.h>

#include "text/ascii.hpp"
#include "text/unicode.hpp"

namespace ostrel {
namespace {

// Lies above every Unicode code point, so a NUL or U+FFFD in the input can't be taken for the end.
constexpr char32_t kEof = 0xFFFFFFFFu;

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char32_t c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_alnum(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
// c must already be a hex digit: anything that is neither a decimal digit nor a lower-case letter
// is computed as if it were 'A' to 'F'.
int hex_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return static_cast<int>(c - 'A' + 10);
}

enum class EncodeSet { c0, fragment, query, special_query, path, userinfo, component, form };

// True when c must be percent-encoded under s. Control characters, DEL and everything above ASCII
// are encoded in all sets; the larger sets build on the smaller ones by recursion, so a character
// added to query also lands in path, userinfo, component and form. '%' first appears in component,
// which is why existing escapes in paths, queries and user info pass through unchanged.
bool in_set(char32_t c, EncodeSet s) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (s) {
    case EncodeSet::c0:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
      return in_set(c, EncodeSet::query) || c == '\'';
    case EncodeSet::path:
      return in_set(c, EncodeSet::query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
      return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
    case EncodeSet::component:
      return in_set(c, EncodeSet::userinfo) || (c >= '$' && c <= '&') || c == '+' || c == ',';
    case EncodeSet::form:
      return in_set(c, EncodeSet::component) || c == '!' || (c >= '\'' && c <= ')') || c == '~';
  }
  return true;
}

constexpr char kUpperHex[] = "0123456789ABCDEF";

void append_pct_byte(std::string& out, unsigned char b) {
  out.push_back('%');
  out.push_back(kUpperHex[b >> 4]);
  out.push_back(kUpperHex[b & 0x0F]);
}

// UTF-8 percent-encodes one code point with the given set.
void encode_cp(std::string& out, char32_t c, EncodeSet set) {
  // Shortcut for ASCII that stays literal. Everything else goes through its UTF-8 bytes, so U+00E9
  // becomes %C3%A9.
  if (c < 0x80 && !in_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  std::string bytes;
  append_utf8(bytes, c);
  for (char b : bytes) {
    const auto u = static_cast<unsigned char>(b);
    if (u < 0x80 && !in_set(u, set))
      out.push_back(b);
    else
      append_pct_byte(out, u);
  }
}

std::string encode_cps(std::u32string_view s, EncodeSet set) {
  std::string out;
  for (char32_t c : s) encode_cp(out, c, set);
  return out;
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Carries both the readable text and the enum value, so a caller can show the one and test the
// other.
Error url_error(UrlParseError e) { return Error::with(url_parse_error_text(e), e); }

// '%' is absent here, so an opaque host may keep its escapes; is_forbidden_domain_cp adds it for
// names that have already been percent-decoded.
bool is_forbidden_host_cp(char32_t c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_cp(char32_t c) {
  return is_forbidden_host_cp(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Accepts the '|' spelling as well. The path state rewrites it to ':', so paths that are already
// parsed are tested with the normalized variant below.
bool is_windows_drive_letter(std::u32string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}
// The letter must be a whole segment: "C:/x" and "C|" match, "C:x" does not.
bool starts_with_windows_drive_letter(std::u32string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char32_t c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}
// Lower-casing first covers both spellings of the escaped dot, so "%2E." and ".%2e" count as "..".
bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  const std::string l = ascii_lowercase(s);
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// ---- IPv4 ----------------------------------------------------------------

// The IPv4 number parser: decimal, 0x hexadecimal or 0 octal. Values beyond
// 2^32 are clamped (they fail later in every use).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  // An empty part is no number, unlike a bare "0x", which has lost its prefix by the later check
  // and counts as zero.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    // A leading zero selects octal, so "010" is 8 and "09" is rejected. A lone "0" stays decimal.
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    int d;
    if (radix == 16 && is_ascii_hex(c))
      d = hex_value(c);
    else if (radix == 10 && is_ascii_digit(c))
      d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7')
      d = c - '0';
    else
      return std::nullopt;
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // Clamping at 2^40 after each digit keeps the next multiplication by at most 16 far inside 64
    // bits, and the clamped value still exceeds the largest limit in parse_ipv4, 2^32.
    if (v > (std::uint64_t{1} << 40)) v = std::uint64_t{1} << 40;
  }
  return v;
}

// Gives at least one part, even for empty input, so callers may use back() unchecked. The parts
// are views into s and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether parse_host treats a name as IPv4. One trailing dot is ignored, so "1.2.3.4."
// still counts.
bool ends_in_a_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(static_cast<unsigned char>(c));
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return url_error(UrlParseError::invalid_ipv4);
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = parse_ipv4_number(p);
    if (!n) return url_error(UrlParseError::invalid_ipv4);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return url_error(UrlParseError::invalid_ipv4);
  // With n parts the last one has 5 - n bytes to fill. For "1.2.772" n is 3 and the limit is
  // 65536; 772 is 0x0304, so the address is 1.2.3.4.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return url_error(UrlParseError::invalid_ipv4);
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((ipv4 >> (8 * i)) & 0xFF);
    if (i) out.push_back('.');
  }
  return out;
}

// ---- IPv6 ----------------------------------------------------------------

Result<std::string> parse_ipv6(std::u32string_view in) {
  // All pieces start at zero. The move of the pieces after "::" relies on this, since it swaps
  // zeros into the gap.
  std::array<std::uint16_t, 8> a{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  // Reading past the end yields kEof, so the lookaheads below need no bounds checks.
  const auto c = [&](std::size_t i) { return i < in.size() ? in[i] : kEof; };
  const Error fail = url_error(UrlParseError::invalid_ipv6);

  if (c(p) == ':') {
    if (c(p + 1) != ':') return fail;
    p += 2;
    // compress remembers the index just after the zero piece that "::" stands for; -1 means no
    // "::" was seen. A second one fails because the gap would be ambiguous.
    compress = ++piece;
  }
  while (c(p) != kEof) {
    // Checked before a piece is read, so the writes to a[piece] below stay within the eight
    // elements.
    if (piece == 8) return fail;
    if (c(p) == ':') {
      if (compress != -1) return fail;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // Reads at most four digits. A fifth is neither '.', ':' nor the end, so it fails below.
    while (length < 4 && is_ascii_hex(c(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(c(p)));
      ++p;
      ++length;
    }
    if (c(p) == '.') {
      if (length == 0) return fail;
      // The digits just read as hexadecimal belong to a dotted IPv4 tail; step back and read them
      // again as decimal.
      p -= length;
      // The tail fills two pieces, so it can start at piece 6 at the latest.
      if (piece > 6) return fail;
      int numbers_seen = 0;
      while (c(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (c(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return fail;
        }
        if (!is_ascii_digit(c(p))) return fail;
        while (is_ascii_digit(c(p))) {
          const int number = static_cast<int>(c(p) - '0');
          // -1 marks an octet without digits yet. An octet that is already 0 may not take another
          // digit, which rejects leading zeros such as "01".
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return fail;
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return fail;
          ++p;
        }
        // Two octets share a piece: 1 and then 2 give 0x0001 and then 0x0102, after which piece
        // moves on.
        a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail;
      break;
    } else if (c(p) == ':') {
      ++p;
      // A single ':' must be followed by something, so "1:" fails. In "1::" the second colon is
      // still there and the loop handles it as the compression.
      if (c(p) == kEof) return fail;
    } else if (c(p) != kEof) {
      return fail;
    }
    a[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail;
  }

  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    // The strict comparison keeps the first of equally long runs, and best_len starting at 1
    // leaves a single zero piece written as "0".
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // After an earlier piece its own ':' is already written, so one more completes the "::"; at
      // the start both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", a[i]);
    out += buf;
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// ---- hosts ---------------------------------------------------------------

const UIDNA* uts46() {
  // Opened once, on first use, and kept for the rest of the process. If opening fails the null
  // stays cached, and domain_to_ascii reports an error for the names that need ICU.
  static const UIDNA* idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    const UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                         UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                     &err);
    return U_SUCCESS(err) ? p : nullptr;
  }();
  return idna;
}

struct ParsedHost {
  HostKind kind;
  std::string text;
};

// The order matters: brackets first, since an IPv6 literal contains ':' and would fail the other
// checks; then opaque hosts, which are neither decoded nor tested for IPv4; then domains.
Result<ParsedHost> parse_host(std::u32string_view in, bool is_opaque) {
  if (!in.empty() && in[0] == '[') {
    // A lone "[" fails here too, because its last character is not ']', so the size minus two
    // below can't wrap around.
    if (in.back() != ']') return url_error(UrlParseError::invalid_ipv6);
    auto v6 = parse_ipv6(in.substr(1, in.size() - 2));
    if (!v6) return std::move(v6).error();
    return ParsedHost{HostKind::ipv6, std::move(*v6)};
  }
  if (is_opaque) {
    for (char32_t c : in)
      if (is_forbidden_host_cp(c)) return url_error(UrlParseError::invalid_domain_character);
    return ParsedHost{HostKind::opaque, encode_cps(in, EncodeSet::c0)};
  }
  // Decoding comes before the domain mapping, so "ex%41mple" and "example" give the same host.
  const std::string domain = utf8_lossy(percent_decode(to_utf8(in)));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::move(ascii).error();
  // Tested on the mapped name, so characters that arise from percent-decoding or from the mapping
  // are caught as well, such as the '/' of "a%2Fb".
  for (char c : *ascii)
    if (is_forbidden_domain_cp(static_cast<unsigned char>(c))) return url_error(UrlParseError::invalid_domain_character);
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::move(v4).error();
    return ParsedHost{HostKind::ipv4, std::move(*v4)};
  }
  return ParsedHost{HostKind::domain, std::move(*ascii)};
}

// ---- the parser ----------------------------------------------------------

enum class State {
  scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative,
  relative_slash, special_authority_slashes, special_authority_ignore_slashes, authority, host,
  port, file, file_slash, file_host, path_start, path, opaque_path, query, fragment,
};

std::u32string preprocess(std::string_view input) {
  std::u32string s = to_code_points(input);
  std::size_t b = 0, e = s.size();
  while (b < e && s[b] <= 0x20) ++b;
  while (e > b && s[e - 1] <= 0x20) --e;
  std::u32string out;
  out.reserve(e - b);
  for (std::size_t i = b; i < e; ++i)
    if (s[i] != '\t' && s[i] != '\n' && s[i] != '\r') out.push_back(s[i]);
  return out;
}

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

// base may be null. The states that read it without a check, relative and relative_slash, are
// reached only after no_scheme or scheme has found a base.
Result<Url> basic_parse(std::string_view raw, const Url* base) {
  const std::u32string in = preprocess(raw);
  Url url;
  State state = State::scheme_start;
  std::u32string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;

  // Takes a signed index because the states may step p back to -1 before the loop increments it.
  const auto at = [&](std::ptrdiff_t i) -> char32_t {
    return i >= 0 && static_cast<std::size_t>(i) < in.size() ? in[static_cast<std::size_t>(i)] : kEof;
  };
  const auto remaining = [&](std::ptrdiff_t i) -> std::u32string_view {
    const auto from = static_cast<std::size_t>(i + 1);
    return from < in.size() ? std::u32string_view(in).substr(from) : std::u32string_view();
  };
  // '?' starts the query and '#' the fragment; true when `ch` was one of them.
  const auto start_query_or_fragment = [&](char32_t ch) {
    // The optional must hold a string before the state changes, since the query and fragment
    // states append through it unchecked. Engaging it also keeps a bare "?" distinct from no
    // query.
    if (ch == '?') {
      url.query = std::string();
      state = State::query;
      return true;
    }
    if (ch == '#') {
      url.fragment = std::string();
      state = State::fragment;
      return true;
    }
    return false;
  };
  const auto clear_host = [&] {
    url.host_kind = HostKind::empty;
    url.host.clear();
  };
  // Parses the buffer as the URL's host.
  const auto take_host = [&](bool is_opaque) -> Status {
    auto h = parse_host(buffer, is_opaque);
    if (!h) return std::move(h).error();
    url.host_kind = h->kind;
    url.host = std::move(h->text);
    return {};
  };
  const auto copy_base_authority = [&] {
    url.username = base->username;
    url.password = base->password;
    url.host_kind = base->host_kind;
    url.host = base->host;
    url.port = base->port;
  };

  // A state that wants the next state to see the same character steps p back, which cancels the
  // loop's increment.
  for (std::ptrdiff_t p = 0;; ++p) {
    const char32_t c = at(p);
    // Computed before the state runs. States that set url.scheme themselves must ask
    // url.is_special() again, as scheme and relative do.
    const bool special = url.is_special();
    // `c` ends the authority, the host, the port or a path segment.
    const auto at_part_end = [&] { return c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\'); };
    switch (state) {
      case State::scheme_start:
        if (is_ascii_alpha(c)) {
          buffer.push_back(ascii_lower(c));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --p;
        }
        break;

      case State::scheme:
        if (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(ascii_lower(c));
        } else if (c == ':') {
          url.scheme = to_utf8(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::file;
          } else if (url.is_special() && base && base->scheme == url.scheme) {
            state = State::special_relative_or_authority;
          } else if (url.is_special()) {
            state = State::special_authority_slashes;
          } else if (!remaining(p).empty() && remaining(p)[0] == '/') {
            state = State::path_or_authority;
            // Skips the first slash, so path_or_authority looks at the character after it.
            ++p;
          } else {
            url.opaque_path = true;
            // An opaque path is one single string: the opaque_path state appends to path[0] and
            // pathname() returns it without a leading slash.
            url.path.assign(1, std::string());
            state = State::opaque_path;
          }
        } else {
          buffer.clear();
          state = State::no_scheme;
          // What was read is no scheme, so start over from the first character: "foo/bar" is
          // collected up to the '/' and then read again as a relative reference.
          p = -1;
        }
        break;

      case State::no_scheme:
        // A base with an opaque path has no segments to resolve against, so a fragment is the one
        // reference it accepts.
        if (!base || (base->opaque_path && c != '#')) {
          return url_error(base ? UrlParseError::relative_url_with_opaque_base
                                : UrlParseError::relative_url_without_base);
        } else if (base->opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.opaque_path = true;
          url.path = base->path;
          url.query = base->query;
          url.fragment = std::string();
          state = State::fragment;
        } else if (base->scheme != "file") {
          state = State::relative;
          --p;
        } else {
          state = State::file;
          --p;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::relative:
        url.scheme = base->scheme;
        if (c == '/') {
          state = State::relative_slash;
        } else if (url.is_special() && c == '\\') {
          state = State::relative_slash;
        } else {
          copy_base_authority();
          url.path = base->path;
          url.query = base->query;
          if (!start_query_or_fragment(c) && c != kEof) {
            url.query.reset();
            shorten_path(url);
            state = State::path;
            --p;
          }
        }
        break;

      case State::relative_slash:
        // Two slashes start a new authority and leave only the scheme from the base. With one
        // slash the base's authority is kept and its path is not copied.
        if (special && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          copy_base_authority();
          state = State::path;
          --p;
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && at(p + 1) == '/')
          ++p;
        else
          --p;
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          // An earlier '@' turns out to belong to the user info, so it is put back in escaped
          // form: "a@b@h" gives the user name "a%40b" and the host "h".
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (char32_t cp : buffer) {
            // The first ':' divides name and password and is dropped. Later ones belong to the
            // password and are escaped as %3A.
            if (cp == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            encode_cp(password_token_seen ? url.password : url.username, cp, EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (at_part_end()) {
          if (at_sign_seen && buffer.empty()) return url_error(UrlParseError::empty_host);
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer.push_back(c);
        }
        break;

      case State::host:
        // Inside brackets ':' belongs to the IPv6 address and doesn't start the port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return url_error(UrlParseError::empty_host);
          if (auto st = take_host(!special); !st) return std::move(st).error();
          buffer.clear();
          state = State::port;
        } else if (at_part_end()) {
          --p;
          if (special && buffer.empty()) return url_error(UrlParseError::empty_host);
          if (buffer.empty()) {
            clear_host();
          } else if (auto st = take_host(!special); !st) {
            return std::move(st).error();
          }
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(c);
        }
        break;

      case State::port:
        if (is_ascii_digit(c)) {
          buffer.push_back(c);
        } else if (at_part_end()) {
          // A ':' without digits is accepted and leaves the port unset.
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char32_t d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Tested after every digit, so a long run of digits can't overflow the 32-bit value,
              // while leading zeros are harmless.
              if (port > 65535) return url_error(UrlParseError::invalid_port);
            }
            const auto def = default_port(url.scheme);
            if (def && *def == port)
              url.port.reset();
            else
              url.port = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return url_error(UrlParseError::invalid_port);
        }
        break;

      case State::file:
        // Set here as well because a relative reference arrives from no_scheme with the scheme
        // still empty.
        url.scheme = "file";
        clear_host();
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base && base->scheme == "file") {
          url.host_kind = base->host_kind;
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (!start_query_or_fragment(c) && c != kEof) {
            url.query.reset();
            // A reference that brings its own drive letter replaces the base path entirely instead
            // of its last segment.
            if (!starts_with_windows_drive_letter(std::u32string_view(in).substr(static_cast<std::size_t>(p))))
              shorten_path(url);
            else
              url.path.clear();
            state = State::path;
            --p;
          }
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base && base->scheme == "file") {
            url.host_kind = base->host_kind;
            url.host = base->host;
            if (!starts_with_windows_drive_letter(std::u32string_view(in).substr(static_cast<std::size_t>(p))) &&
                !base->path.empty() && is_normalized_windows_drive_letter(base->path[0]))
              url.path.push_back(base->path[0]);
          }
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            state = State::path;  // the buffer is the path's first segment
          } else if (buffer.empty()) {
            clear_host();
            state = State::path_start;
          } else {
            if (auto st = take_host(false); !st) return std::move(st).error();
            // "localhost" means the same as no host in a file URL and is stored as the empty host.
            if (url.host == "localhost") clear_host();
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case State::path_start:
        if (special) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (!start_query_or_fragment(c) && c != kEof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path:
        if (at_part_end()) {
          // The buffer already holds the segment percent-encoded.
          std::string seg = encode_cps(buffer, EncodeSet::path);
          const bool slash = c == '/' || (special && c == '\\');
          // The dot tests work on the encoded text: '%' is not in the path set, so "%2e" arrives
          // here unchanged. "/a/b/../c" pops "b" and gives "/a/c".
          if (is_double_dot(seg)) {
            shorten_path(url);
            // A dot segment at the end leaves an empty segment for the trailing slash: "/a/b/.."
            // gives "/a/" and "/a/." gives "/a/".
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(seg) && !slash) {
            url.path.emplace_back();
          } else if (!is_single_dot(seg)) {
            // Only the first segment of a file path can be a drive letter; "C|" is stored as "C:",
            // the form shorten_path recognises.
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) seg[1] = ':';
            url.path.push_back(std::move(seg));
          }
          buffer.clear();
          // After a slash or at the end this changes nothing: the state stays path and the next
          // segment starts with the cleared buffer.
          start_query_or_fragment(c);
        } else {
          buffer.push_back(c);
        }
        break;

      case State::opaque_path:
        if (!start_query_or_fragment(c) && c != kEof) encode_cp(url.path[0], c, EncodeSet::c0);
        break;

      case State::query:
        if (c == '#' || c == kEof) {
          *url.query += encode_cps(buffer, special ? EncodeSet::special_query : EncodeSet::query);
          buffer.clear();
          start_query_or_fragment(c);  // '#' or the end here
        } else {
          buffer.push_back(c);
        }
        break;

      case State::fragment:
        if (c != kEof) encode_cp(*url.fragment, c, EncodeSet::fragment);
        break;
    }
    // A state that stepped back at the end has p below the size, so the loop runs once more and
    // the next state sees the end too. Stopping on c alone would skip its final work, such as
    // storing the host or last segment.
    if (c == kEof && p >= static_cast<std::ptrdiff_t>(in.size())) break;
  }
  return url;
}

}  // namespace

const char* url_parse_error_text(UrlParseError e) {
  switch (e) {
    case UrlParseError::relative_url_without_base: return "relative URL without a base";
    case UrlParseError::relative_url_with_opaque_base: return "relative URL with a cannot-be-a-base base";
    case UrlParseError::empty_host: return "empty host";
    case UrlParseError::invalid_port: return "invalid port number";
    case UrlParseError::invalid_ipv4: return "invalid IPv4 address";
    case UrlParseError::invalid_ipv6: return "invalid IPv6 address";
    case UrlParseError::invalid_domain_character: return "invalid domain character";
    case UrlParseError::invalid_international_domain: return "invalid international domain name";
  }
  // Reached only for a value outside the enumerators; leaving out a default case lets compilers
  // warn when a new one isn't handled.
  return "invalid URL";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const { return is_special_scheme(scheme); }

// The parser drops default ports, so code that needs an actual port number should ask here;
// schemes without a default still give nothing.
std::optional<std::uint16_t> Url::port_or_default() const { return port ? port : default_port(scheme); }

std::string Url::pathname() const {
  if (opaque_path) return path.empty() ? std::string() : path[0];
  std::string out;
  for (const auto& seg : path) {
    out.push_back('/');
    out += seg;
  }
  return out;
}

// For a parsed URL the port appears only when it differs from the scheme's default, and an IPv6
// host already carries its brackets.
std::string Url::host_port() const {
  std::string out = host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (has_host()) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out.push_back('@');
    }
    // The user name and password were escaped during parsing, so they are written as stored;
    // escaping them again would turn '%' into "%25".
    out += host_port();
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    // Without a host, a path starting with an empty segment would print as "//..." and be read
    // back as an authority. With "/." in front, the segments "" and "x" print as "/.//x", which
    // parses to the same path.
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<Url> parse_url(std::string_view input, const Url* base) { return basic_parse(input, base); }

Result<Url> join_url(const Url& base, std::string_view reference) { return basic_parse(reference, &base); }

// Plain ASCII names without an "xn--" label are just lower-cased and skip ICU. Forbidden
// characters are not looked for here; parse_host does that on the result.
Result<std::string> domain_to_ascii(std::string_view domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  bool xn_label = false;
  if (ascii) {
    // OR-ing 0x20 lower-cases a letter, so "XN--" is found too. Such labels need ICU to check the
    // Punycode they carry.
    for (auto label : split_dots(domain))
      if (label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' && label[2] == '-' && label[3] == '-')
        xn_label = true;
  }
  std::string out;
  if (ascii && !xn_label) {
    out.assign(domain);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  } else {
    const UIDNA* idna = uts46();
    if (!idna) return url_error(UrlParseError::invalid_international_domain);
    std::string dest(domain.size() * 4 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode err = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      const int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), dest.data(),
                                               static_cast<int32_t>(dest.size()), &info, &err);
      // On overflow ICU returns the length it needs, so the second attempt gets a buffer of that
      // size plus one. A second overflow is reported as a failure.
      if (err == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        dest.assign(static_cast<std::size_t>(n) + 1, '\0');
        continue;
      }
      if (U_FAILURE(err)) return url_error(UrlParseError::invalid_international_domain);
      // Hyphen placement and DNS lengths are not checked for URLs.
      const std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                    UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
      if ((info.errors & ~ignored) != 0) return url_error(UrlParseError::invalid_international_domain);
      dest.resize(static_cast<std::size_t>(n));
      out = std::move(dest);
      break;
    }
  }
  // Covers an empty input as well as a name that the mapping reduces to nothing.
  if (out.empty()) return url_error(UrlParseError::invalid_international_domain);
  return out;
}

// Leaves only letters, digits and "-._~" as they are. '/' becomes %2F, so the value stays one
// segment, and '%' becomes %25, so text that is already encoded would be encoded twice.
std::string percent_encode_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out.push_back(ch);
    else
      append_pct_byte(out, c);
  }
  return out;
}

// A '%' without two hex digits after it is copied literally. Decoding happens once, so "%2541"
// gives "%41". The result may be ill-formed UTF-8; callers that need text pass it through
// utf8_lossy.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_ascii_hex(static_cast<unsigned char>(s[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(s[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(s[i + 2]))));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A literal '+' is in the form set and becomes %2B, which keeps it apart from the '+' that stands
// for a space.
std::string form_urlencode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ')
      out.push_back('+');
    else if (c < 0x80 && !in_set(c, EncodeSet::form))
      out.push_back(ch);
    else
      append_pct_byte(out, c);
  }
  return out;
}

std::string form_urlencode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Works as a test for the first pair because each pair writes at least its '='.
    if (!out.empty()) out.push_back('&');
    out += form_urlencode(name);
    out.push_back('=');
    out += form_urlencode(value);
  }
  return out;
}

// Order and duplicates are kept. Empty pieces, as in "a=1&&b=2", are skipped, and a name without
// '=' gets an empty value. Only the first '=' divides, so "a=b=c" gives the value "b=c".
std::vector<std::pair<std::string, std::string>> form_urldecode(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto decode = [](std::string_view s) {
    std::string plus(s);
    // Must come before the percent-decoding; afterwards a '+' that came from %2B would be turned
    // into a space as well.
    for (char& c : plus)
      if (c == '+') c = ' ';
    return utf8_lossy(percent_decode(plus));
  };
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view piece = query.substr(start, amp - start);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos)
        out.emplace_back(decode(piece), std::string());
      else
        out.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
    }
    // When no '&' is left, amp is the query's size, so start passes it and the loop ends.
    start = amp + 1;
  }
  return out;
}

}  // namespace ostrel
