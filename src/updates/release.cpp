/*
 * Turns a parsed JSON value into a checked ReleaseManifest and picks one platform's entry from it.
 * Version, date and URLs are validated while reading, and the first fault ends the reading with
 * its text, so a caller never receives a half-filled manifest. Versions are parsed into SemVer
 * values, and both the test for a newer release and the test for equal versions rest on one
 * ordering of them. Nothing here keeps changing state between calls.
 */
#include "src/updates/release.hpp"

#include <algorithm>
#include <charconv>

#include "text/url.hpp"

namespace ostrel::updates {

namespace {

using json = nlohmann::json;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// False for empty text, which is how parse_number refuses the empty middle part of "1..2".
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return !s.empty();
}

// Takes plain digits only: "0" passes, "01" does not, and a value above 2^64 - 1 is reported as
// too large instead of wrapping. `what` names the part in the error text.
Result<std::uint64_t> parse_number(std::string_view s, const char* what) {
  if (!all_digits(s)) return Error(std::string("invalid ") + what + " version number");
  if (s.size() > 1 && s[0] == '0') return Error(std::string("invalid leading zero in ") + what + " version number");
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return Error(std::string(what) + " version number is too large");
  return v;
}

// Splits at the dots and keeps the identifiers as text, so a numeric one may be of any length.
// With numeric_rules an all-digit identifier may not start with a zero: "01" is refused, "0a1" is
// not. Build metadata is read without that rule.
Result<std::vector<std::string>> parse_idents(std::string_view s, bool numeric_rules, const char* what) {
  std::vector<std::string> out;
  while (true) {
    std::size_t dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    // Catches a leading, trailing or doubled dot and also wholly empty text, so "1.0.0-" fails
    // here.
    if (id.empty()) return Error(std::string("empty identifier segment in ") + what);
    for (char c : id) {
      if (!is_ident_char(c)) return Error(std::string("unexpected character in ") + what);
    }
    if (numeric_rules && all_digits(id) && id.size() > 1 && id[0] == '0') {
      return Error(std::string("invalid leading zero in ") + what + " identifier");
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

// Numbers compare by value, a number is below a text, and texts compare byte by byte: 9 < 10 <
// "alpha", and "Z" < "a".
std::strong_ordering compare_ident(const std::string& a, const std::string& b) {
  const bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    // Without leading zeros (pre-release) a longer number is the larger; build
    // identifiers may have them, so compare their values first.
    std::string_view x = a, y = b;
    while (x.size() > 1 && x[0] == '0') x.remove_prefix(1);
    while (y.size() > 1 && y[0] == '0') y.remove_prefix(1);
    // With the zeros gone, more digits mean a larger number and equal lengths compare as text.
    // Nothing is converted to an integer, so nothing can overflow.
    if (x.size() != y.size()) return x.size() <=> y.size();
    if (auto c = x.compare(y); c != 0) return c <=> 0;
    // For equal values the one with more leading zeros is the greater, "07" above "7", so only
    // identical identifiers compare as equal.
    return a.size() <=> b.size();
  }
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

// The first differing pair decides. When one list begins the other, the shorter is the lesser:
// "alpha" < "alpha.1".
std::strong_ordering compare_idents(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (auto c = compare_ident(a[i], b[i]); c != 0) return c;
  }
  return a.size() <=> b.size();
}

// The month indexes the table, so it must already be known to be 1 to 12. 2000 has a leap day,
// 1900 has none.
int days_in_month(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last,
  // where it shifts no other month.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Division rounds toward zero, so 399 is taken off a
  // negative year first: year -1 belongs to era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March becomes month 0 and February month 11; adding -3 to an unsigned value wraps to the right
  // result. April is month 1 and starts at day (153 + 2) / 5 = 31, the length of March.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the count of days from 0000-03-01 to 1970-01-01. For 1970-01-01 itself the year is
  // 1969, era 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

Result<std::string> required_text(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return Error(std::string("missing field `") + key + "`");
  if (!it->is_string()) return Error(std::string("invalid type for `") + key + "`: expected a string");
  return it->get<std::string>();
}

Result<std::string> url_text(const json& obj) {
  auto text = required_text(obj, "url");
  if (!text) return text;
  auto url = parse_url(*text);
  if (!url) return Error("invalid value for `url`: " + url.error().message());
  return url->href();
}

Result<PlatformEntry> platform_entry(const json& v) {
  if (!v.is_object()) return Error("invalid type for a platform entry: expected a map");
  PlatformEntry e;
  auto url = url_text(v);
  if (!url) return std::move(url).error();
  auto sig = required_text(v, "signature");
  if (!sig) return std::move(sig).error();
  e.url = std::move(*url);
  e.signature = std::move(*sig);
  return e;
}

}  // namespace

std::string SemVer::text() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  // An empty list adds nothing, not even its lead character, so the text parses again.
  auto join = [&s](char lead, const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    s += lead;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i) s += '.';
      s += ids[i];
    }
  };
  join('-', pre);
  join('+', build);
  return s;
}

Result<SemVer> parse_semver(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  if (text.empty()) return Error("empty string, expected a semver version");
  SemVer v;
  std::string_view core = text;
  // The optionals tell "no separator" from "nothing after the separator"; the second still reaches
  // parse_idents and fails there.
  std::optional<std::string_view> pre, build;
  // '+' has to be looked for before '-', because build metadata may contain dashes: "1.2.3+a-b"
  // would otherwise be cut into "1.2.3+a" and "b".
  if (std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
  }
  if (std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
  }
  std::string_view parts[3];
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = core.find('.');
    if (i < 2 && dot == std::string_view::npos) return Error("unexpected end of input while parsing version");
    parts[i] = core.substr(0, i < 2 ? dot : std::string_view::npos);
    if (i < 2) core.remove_prefix(dot + 1);
  }
  static const char* names[] = {"major", "minor", "patch"};
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto n = parse_number(parts[i], names[i]);
    if (!n) return std::move(n).error();
    *fields[i] = *n;
  }
  if (pre) {
    auto ids = parse_idents(*pre, true, "pre-release");
    if (!ids) return std::move(ids).error();
    v.pre = std::move(*ids);
  }
  if (build) {
    auto ids = parse_idents(*build, false, "build metadata");
    if (!ids) return std::move(ids).error();
    v.build = std::move(*ids);
  }
  return v;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_idents(a.pre, b.pre); c != 0) return c;
  // SemVer precedence ignores build metadata, but it counts here: 1.0.0+2 is newer than 1.0.0+1,
  // and same_version tells them apart.
  return compare_idents(a.build, b.build);
}

bool is_newer(const SemVer& found, const SemVer& running) { return compare_semver(found, running) > 0; }

bool same_version(std::string_view signed_version, std::string_view announced) {
  auto a = parse_semver(signed_version);
  auto b = parse_semver(announced);
  // "v1.2.3" equals "1.2.3" this way. "v1.2" does not parse, so it is compared as text and differs
  // from "1.2".
  if (a && b) return compare_semver(*a, *b) == 0;
  return signed_version == announced;
}

// Reads the fields at fixed positions up to the seconds, then an optional fraction, then a
// required zone. The calendar ranges are tested last, so badly shaped text is reported as such
// even when its month is also out of range.
Result<std::int64_t> parse_rfc3339(std::string_view s) {
  const Error out_of_range("input is out of range");
  const Error invalid("input contains invalid characters");
  const Error too_short("premature end of input");
  // Reads exactly len digits and leaves `out` alone on failure. It checks the bounds itself, so it
  // may be asked about positions past the end.
  auto num = [&](std::size_t at, std::size_t len, int& out) -> bool {
    if (at + len > s.size()) return false;
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (!is_digit(s[i])) return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
  };
  auto at_is = [&](std::size_t i, std::string_view set) { return i < s.size() && set.find(s[i]) != std::string_view::npos; };
  int year, month, day, hour, minute, second;
  // 19 characters up to the seconds and at least one for the zone.
  if (s.size() < 20) return too_short;
  if (!num(0, 4, year) || !at_is(4, "-") || !num(5, 2, month) || !at_is(7, "-") || !num(8, 2, day) ||
      !at_is(10, "Tt ") || !num(11, 2, hour) || !at_is(13, ":") || !num(14, 2, minute) || !at_is(16, ":") ||
      !num(17, 2, second)) {
    return invalid;
  }
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    // The fraction's digits are checked but not kept, as the result has whole seconds. A dot
    // without a digit is refused.
    if (i == start) return invalid;
  }
  // A fraction can use up the rest of the text, which the length test at the top does not notice.
  if (i >= s.size()) return too_short;
  int offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    // A numeric offset takes six characters, as in "+02:00"; a malformed one counts as cut short
    // only when fewer are left.
    if (!num(i + 1, 2, oh) || !at_is(i + 3, ":") || !num(i + 4, 2, om)) return s.size() < i + 6 ? too_short : invalid;
    if (oh > 23 || om > 59) return out_of_range;
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return invalid;
  }
  if (i != s.size()) return Error("trailing input");
  // The month is tested before days_in_month uses it as an index. Second 60 is let through for
  // leap seconds.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60) {
    return out_of_range;
  }
  std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // A leap second counts as second 59. Local time is UTC plus the offset, so the offset is taken
  // off: 1970-01-01T02:00:00+02:00 gives 7200 - 7200 = 0.
  return days * 86400 + hour * 3600 + minute * 60 + std::min(second, 59) - offset;
}

Result<ReleaseManifest> release_from_json(const json& v) {
  if (!v.is_object()) return Error("invalid type: expected a map");
  ReleaseManifest m;

  auto version_it = v.find("version");
  // `name` stands in only for an absent `version`; a null or non-text `version` fails without
  // trying it.
  if (version_it == v.end()) version_it = v.find("name");
  if (version_it == v.end()) return Error("missing field `version`");
  if (!version_it->is_string()) return Error("invalid type for `version`: expected a string");
  auto version = parse_semver(version_it->get<std::string>());
  if (!version) return std::move(version).error();
  m.version = std::move(*version);

  // Null counts as absent for the notes, the date and the platforms, but not for the version.
  if (auto it = v.find("notes"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return Error("invalid type for `notes`: expected a string");
    m.notes = it->get<std::string>();
  }
  if (auto it = v.find("pub_date"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return Error("invalid type for `pub_date`: expected a string");
    auto date = parse_rfc3339(it->get<std::string>());
    if (!date) return Error("invalid value for `pub_date`: " + date.error().message());
    m.pub_date = *date;
  }
  if (auto it = v.find("platforms"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return Error("invalid type for `platforms`: expected a map");
    std::map<std::string, PlatformEntry> platforms;
    // Each entry has to be valid, also those for other systems: one bad URL fails the whole
    // manifest.
    for (auto p = it->begin(); p != it->end(); ++p) {
      auto entry = platform_entry(p.value());
      if (!entry) return std::move(entry).error();
      platforms.emplace(p.key(), std::move(*entry));
    }
    m.platforms = std::move(platforms);
    // The top-level pair is not read in this case. An empty `platforms` object ends here too, and
    // select_platform then finds no entry.
    return m;
  }
  // Absence is tested before url_text so that it gets its own message instead of the general one
  // for a missing field.
  if (v.find("url") == v.end()) return Error("the `url` field was not set on the updater response");
  auto url = url_text(v);
  if (!url) return std::move(url).error();
  if (v.find("signature") == v.end()) return Error("the `signature` field was not set on the updater response");
  auto sig = required_text(v, "signature");
  if (!sig) return std::move(sig).error();
  m.fallback = PlatformEntry{std::move(*url), std::move(*sig)};
  return m;
}

Result<PlatformEntry> select_platform(const ReleaseManifest& manifest, const std::vector<std::string>& keys) {
  if (!manifest.platforms) return manifest.fallback;
  // The order of `keys` decides, not the order of the map.
  for (const std::string& key : keys) {
    if (auto it = manifest.platforms->find(key); it != manifest.platforms->end()) return it->second;
  }
  std::string list = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) list += ", ";
    list += "\"" + keys[i] + "\"";
  }
  list += "]";
  return Error(" None of the fallback platforms `" + list + "` were found in the response `platforms` object");
}

const std::vector<std::string>& platform_keys() {
  // The package kind this build is made as comes first, then the bare system key.
  static const std::vector<std::string> keys = {"linux-x86_64-appimage", "linux-x86_64"};
  return keys;
}

}  // namespace ostrel::updates
