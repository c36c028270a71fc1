/*
 * Converts between the text on the wire and the server's values: header lookup, URL decoding, path
 * checks and splitting, fault globs, JSON, base64, random ids and clocks. A path from a URL needs
 * percent_decode first and valid_server_path after it, because decoding can bring in slashes, zero
 * bytes or broken UTF-8. entry_json and entry_from_json mirror each other. The functions keep no
 * shared state apart from a random generator per thread.
 */
#include "server/wire.hpp"

#include <chrono>
#include <random>

#include "server/http_server.hpp"
#include "text/ascii.hpp"

namespace ostrel::test_server {

namespace {

// Gives -1 for a character that is no hex digit, which the decoders below test before combining
// two digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An absent value is written as null rather than left out, so the key is there either way.
template <class T>
void put_opt(Json& j, const char* key, const std::optional<T>& v) {
  if (v) {
    j[key] = *v;
  } else {
    j[key] = nullptr;
  }
}

}  // namespace

// The pointer leads into `headers` and holds only while that vector is unchanged. Of repeated
// headers the first wins.
const std::string* Request::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (ascii_iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

const std::string* LoggedRequest::header(const std::string& name) const {
  for (const auto& h : headers) {
    if (ascii_iequals(h.first, name)) return &h.second;
  }
  return nullptr;
}

// Strict: one malformed escape refuses the whole text, so "a%2" and "%zz" give nullopt. A plus
// sign stays a plus, unlike in parse_query.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  // Lenient, unlike percent_decode: a malformed escape is kept as it stands, so "100%" remains
  // "100%".
  auto decode = [](std::string_view s) {
    std::string r;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        r += ' ';
      } else if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
        r += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
        i += 2;
      } else {
        r += s[i];
      }
    }
    return r;
  };
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    // Splitting comes before decoding, so an encoded & or = stays part of its value. Only the
    // first = counts: "a=b=c" gives "a" and "b=c".
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(decode(pair), "");
    } else {
      out.emplace_back(decode(pair.substr(0, eq)), decode(pair.substr(eq + 1)));
    }
  }
  return out;
}

// The first match wins. A name present without a value gives an empty string, not nullopt.
std::optional<std::string> query_value(std::string_view q, std::string_view name) {
  for (auto& [k, v] : parse_query(q)) {
    if (k == name) return v;
  }
  return std::nullopt;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The number of continuation bytes that must follow the lead byte.
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses what has the right shape but is not valid: overlong forms (C0 AF would decode to 2F,
    // a slash), surrogates, and values past the last code point.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// The empty path is the root. A leading, trailing or doubled slash makes an empty segment and is
// refused.
bool valid_server_path(std::string_view p) {
  if (p.empty()) return true;
  if (!valid_utf8(p)) return false;
  std::size_t start = 0;
  for (;;) {
    auto slash = p.find('/', start);
    std::string_view seg = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // The limit counts bytes, not characters: é takes two.
    if (seg.empty() || seg == "." || seg == ".." || seg.size() > 255) return false;
    if (seg.find('\0') != std::string_view::npos) return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// An entry at the top level has the empty path, the root, as its parent.
std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Greedy matching that returns only to the latest star. For "*ab" against "aab", the star first
// takes nothing, "a" matches, then "b" fails on the second "a"; the star takes one character more
// and "ab" matches the rest.
bool glob_match(std::string_view pat, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    // Tested before equality, so a star in the pattern is a wildcard even when the text has a star
    // there.
    if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pat.size() && pat[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

// Compact output. Invalid UTF-8 is replaced; the library's default would throw.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json entry_json(const EntryInfo& e) {
  Json j = Json::object();
  j["id"] = e.id;
  j["path"] = e.path;
  j["name"] = e.name;
  j["is_dir"] = e.is_dir;
  j["size"] = e.size;
  put_opt(j, "hash", e.hash);
  j["mtime"] = e.mtime;
  j["version"] = e.version;
  put_opt(j, "perms", e.perms);
  put_opt(j, "shared_by", e.shared_by);
  j["share_count"] = e.share_count;
  put_opt(j, "modified_by", e.modified_by);
  put_opt(j, "origin_via", e.origin_via);
  put_opt(j, "origin_device", e.origin_device);
  return j;
}

// at() throws when a required key is missing. The optional ones read null and absent alike, and a
// missing share_count becomes 0.
EntryInfo entry_from_json(const Json& j) {
  auto opt_s = [&](const char* k) -> std::optional<std::string> {
    if (!j.contains(k) || j[k].is_null()) return std::nullopt;
    return j[k].get<std::string>();
  };
  auto opt_i = [&](const char* k) -> std::optional<std::int64_t> {
    if (!j.contains(k) || j[k].is_null()) return std::nullopt;
    return j[k].get<std::int64_t>();
  };
  EntryInfo e;
  e.id = j.at("id").get<std::string>();
  e.path = j.at("path").get<std::string>();
  e.name = j.at("name").get<std::string>();
  e.is_dir = j.at("is_dir").get<bool>();
  e.size = j.at("size").get<std::int64_t>();
  e.hash = opt_s("hash");
  e.mtime = j.at("mtime").get<std::int64_t>();
  e.version = j.at("version").get<std::int64_t>();
  e.perms = opt_i("perms");
  e.shared_by = opt_s("shared_by");
  e.share_count = j.value("share_count", std::int64_t{0});
  e.modified_by = opt_s("modified_by");
  e.origin_via = opt_s("origin_via");
  e.origin_device = opt_s("origin_device");
  return e;
}

Json api_error(std::string_view code, std::string_view message) {
  Json j = Json::object();
  j["error"] = std::string(code);
  j["message"] = std::string(message);
  return j;
}

// Takes the standard and the URL alphabet. "TWE=" gives 19, 22, 4: after 12 bits "M" comes out,
// after 18 "a", and the last 2 bits are dropped.
std::string base64_decode(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = val(c);
    if (v < 0) continue;  // padding and white space
    // Older bits run off the top of the unsigned value harmlessly, since fewer than 8 are still
    // pending.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string base64_encode(std::string_view in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts stop bytes above 7F from being sign-extended over their neighbours.
    std::uint32_t n = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                      static_cast<unsigned char>(in[i + 2]);
    out += tbl[(n >> 18) & 63];
    out += tbl[(n >> 12) & 63];
    out += tbl[(n >> 6) & 63];
    out += tbl[n & 63];
  }
  // One or two bytes are left: "M" becomes "TQ==", "Ma" becomes "TWE=".
  if (i < in.size()) {
    std::uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += tbl[(n >> 18) & 63];
    out += tbl[(n >> 12) & 63];
    out += i + 1 < in.size() ? tbl[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Gives two characters per byte. Each thread has its own generator, so no lock is needed.
std::string random_hex(std::size_t bytes) {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    auto b = static_cast<unsigned>(gen() & 0xFF);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Wall-clock time, which can jump when the system clock is set.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t now_s() { return now_ms() / 1000; }

}  // namespace ostrel::test_server
