// Decoding of reply bodies: label lookup, byte-order marks, UTF-8, UTF-16, windows-1252
// and x-user-defined by hand, the other legacy encodings through iconv.
#include "api/charset.hpp"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "text/ascii.hpp"

namespace ostrel {

namespace {

// Turns the raw bytes of a reply into UTF-8 text. decode_body_text takes the charset label out of
// the Content-Type through charset_of, maps it to a canonical name through encoding_for_label,
// lets a byte-order mark override that name, and otherwise leaves the choice of decoder to
// decode_with. The canonical names tie the tables together: decode_with and kIconvNames compare
// them exactly, case included, so a name changed in one place must change in the others. No state
// is kept between calls, and malformed bytes become U+FFFD in the output instead of an error.
struct LabelGroup {
  const char* name;
  // An initializer_list only points at its array. The arrays here live as long as the
  // namespace-scope table that is initialised with them; a LabelGroup assigned from a temporary
  // list would be left dangling.
  std::initializer_list<const char*> labels;
};

// The label table of the WHATWG Encoding Standard.
const LabelGroup kEncodings[] = {
    {"UTF-8", {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
    {"IBM866", {"866", "cp866", "csibm866", "ibm866"}},
    {"ISO-8859-2",
     {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "iso_8859-2:1987", "l2",
      "latin2"}},
    {"ISO-8859-3",
     {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3", "iso_8859-3:1988", "l3",
      "latin3"}},
    {"ISO-8859-4",
     {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4", "iso_8859-4:1988", "l4",
      "latin4"}},
    {"ISO-8859-5",
     {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595", "iso_8859-5",
      "iso_8859-5:1988"}},
    {"ISO-8859-6",
     {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114", "iso-8859-6",
      "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6", "iso_8859-6:1987"}},
    {"ISO-8859-7",
     {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126", "iso8859-7",
      "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
    {"ISO-8859-8",
     {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138", "iso8859-8",
      "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
    {"ISO-8859-8-I", {"csiso88598i", "iso-8859-8-i", "logical"}},
    {"ISO-8859-10", {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
    {"ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
    {"ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
    {"ISO-8859-15", {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
    {"ISO-8859-16", {"iso-8859-16"}},
    {"KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
    {"KOI8-U", {"koi8-ru", "koi8-u"}},
    {"macintosh", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
    {"windows-874", {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
    {"windows-1250", {"cp1250", "windows-1250", "x-cp1250"}},
    {"windows-1251", {"cp1251", "windows-1251", "x-cp1251"}},
    {"windows-1252",
     {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100",
      "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252",
      "x-cp1252"}},
    {"windows-1253", {"cp1253", "windows-1253", "x-cp1253"}},
    {"windows-1254",
     {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9", "iso_8859-9:1989",
      "l5", "latin5", "windows-1254", "x-cp1254"}},
    {"windows-1255", {"cp1255", "windows-1255", "x-cp1255"}},
    {"windows-1256", {"cp1256", "windows-1256", "x-cp1256"}},
    {"windows-1257", {"cp1257", "windows-1257", "x-cp1257"}},
    {"windows-1258", {"cp1258", "windows-1258", "x-cp1258"}},
    {"x-mac-cyrillic", {"x-mac-cyrillic", "x-mac-ukrainian"}},
    {"GBK",
     {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58", "x-gbk"}},
    {"gb18030", {"gb18030"}},
    {"Big5", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
    {"EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
    {"ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
    {"Shift_JIS",
     {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"}},
    {"EUC-KR",
     {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989", "ksc5601",
      "ksc_5601", "windows-949"}},
    {"replacement", {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr"}},
    {"UTF-16BE", {"unicodefffe", "utf-16be"}},
    {"UTF-16LE", {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
    {"x-user-defined", {"x-user-defined"}},
};

// The iconv names of the encodings decoded there.
const std::pair<const char*, const char*> kIconvNames[] = {
    {"IBM866", "IBM866"},           {"ISO-8859-2", "ISO-8859-2"},   {"ISO-8859-3", "ISO-8859-3"},
    {"ISO-8859-4", "ISO-8859-4"},   {"ISO-8859-5", "ISO-8859-5"},   {"ISO-8859-6", "ISO-8859-6"},
    {"ISO-8859-7", "ISO-8859-7"},   {"ISO-8859-8", "ISO-8859-8"},   {"ISO-8859-8-I", "ISO-8859-8"},
    {"ISO-8859-10", "ISO-8859-10"}, {"ISO-8859-13", "ISO-8859-13"}, {"ISO-8859-14", "ISO-8859-14"},
    {"ISO-8859-15", "ISO-8859-15"}, {"ISO-8859-16", "ISO-8859-16"}, {"KOI8-R", "KOI8-R"},
    {"KOI8-U", "KOI8-U"},           {"macintosh", "MACINTOSH"},     {"windows-874", "CP874"},
    {"windows-1250", "CP1250"},     {"windows-1251", "CP1251"},     {"windows-1253", "CP1253"},
    {"windows-1254", "CP1254"},     {"windows-1255", "CP1255"},     {"windows-1256", "CP1256"},
    {"windows-1257", "CP1257"},     {"windows-1258", "CP1258"},     {"x-mac-cyrillic", "MAC-CYRILLIC"},
    {"GBK", "GB18030"},             {"gb18030", "GB18030"},         {"Big5", "BIG5-HKSCS"},
    {"EUC-JP", "EUC-JP"},           {"ISO-2022-JP", "ISO-2022-JP"}, {"Shift_JIS", "CP932"},
    {"EUC-KR", "CP949"},
};

// U+FFFD already encoded as its three UTF-8 bytes, so decoders append it without going through
// put_utf8.
const char kReplacement[] = "\xEF\xBF\xBD";

// Appends one code point in its shortest UTF-8 form. There is no check here: callers pass values
// up to 0x10FFFF that are not surrogates. For example 0x20AC takes the three-byte branch and gives
// 0xE2 0x82 0xAC.
void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The UTF-8 decoder of the Encoding Standard: each maximal invalid subpart is one U+FFFD.
std::string decode_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::uint32_t cp = 0;
  // needed is the number of continuation bytes the lead byte calls for, and 0 means that a new
  // character starts; seen counts those already taken.
  int needed = 0, seen = 0;
  // The range allowed for the next continuation byte. Some lead bytes narrow it for the byte right
  // after them.
  unsigned lower = 0x80, upper = 0xBF;
  for (std::size_t i = 0; i < in.size();) {
    unsigned b = static_cast<unsigned char>(in[i]);
    if (needed == 0) {
      ++i;
      if (b < 0x80) {
        out.push_back(static_cast<char>(b));
      } else if (b >= 0xC2 && b <= 0xDF) {
        // 0xC0 and 0xC1 fall to the error branch, because they could only begin overlong forms of
        // ASCII characters.
        needed = 1;
        cp = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        // After 0xE0 a second byte below 0xA0 would be an overlong form of a code point under
        // 0x800.
        if (b == 0xE0) lower = 0xA0;
        // After 0xED a second byte above 0x9F would encode a surrogate, 0xD800 to 0xDFFF.
        if (b == 0xED) upper = 0x9F;
        needed = 2;
        cp = b & 0xF;
      } else if (b >= 0xF0 && b <= 0xF4) {
        // The same two limits for four bytes: below 0x90 after 0xF0 is overlong, and above 0x8F
        // after 0xF4 passes 0x10FFFF.
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
        cp = b & 0x7;
      } else {
        out += kReplacement;
      }
      continue;
    }
    // i is not advanced on this path, yet the loop still moves on, since needed is 0 on the next
    // pass and the byte is then consumed. The bytes 0xE2 0x82 0x41 give one U+FFFD and then "A".
    if (b < lower || b > upper) {
      // Invalid continuation: the sequence so far is one error; the byte is looked at again.
      cp = 0;
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      out += kReplacement;
      continue;
    }
    // The narrowed range holds for the second byte only; later continuation bytes get the full
    // range back.
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    ++seen;
    ++i;
    if (seen == needed) {
      put_utf8(out, cp);
      cp = 0;
      needed = seen = 0;
    }
  }
  // Input that stops inside a sequence counts as one error, however many of its bytes had arrived.
  if (needed != 0) out += kReplacement;
  return out;
}

// Reads two bytes at a time and keeps a high surrogate in lead until the next unit shows whether
// it forms a pair. The units 0xD83D 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
std::string decode_utf16(std::string_view in, bool big_endian) {
  std::string out;
  out.reserve(in.size());
  std::optional<std::uint32_t> lead;
  std::size_t i = 0;
  for (; i + 1 < in.size(); i += 2) {
    unsigned a = static_cast<unsigned char>(in[i]), b = static_cast<unsigned char>(in[i + 1]);
    std::uint32_t unit = big_endian ? (a << 8 | b) : (b << 8 | a);
    if (lead) {
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        put_utf8(out, 0x10000 + ((*lead - 0xD800) << 10) + (unit - 0xDC00));
        lead.reset();
        continue;
      }
      // The waiting surrogate had no partner. The current unit is not dropped with it: it goes on
      // to the checks below and may itself be a new lead.
      out += kReplacement;
      lead.reset();
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out += kReplacement;
    } else {
      put_utf8(out, unit);
    }
  }
  // A pending lead and an odd last byte together still give a single U+FFFD.
  if (lead || i < in.size()) out += kReplacement;
  return out;
}

// windows-1252: ISO-8859-1 with printable characters in 0x80..0x9F.
const std::uint16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Bytes outside 0x80..0x9F are their own code points. Inside that range the table decides, and a
// byte without a printable character there, such as 0x81, maps to the control code of the same
// value, so nothing becomes U+FFFD.
std::string decode_cp1252(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 4);
  for (unsigned char b : in) {
    if (b >= 0x80 && b < 0xA0) put_utf8(out, kCp1252High[b - 0x80]);
    else put_utf8(out, b);
  }
  return out;
}

// The high half moves to private-use code points, 0x80 to 0xF780 and 0xFF to 0xF7FF, so the
// original byte can be recovered from the text.
std::string decode_user_defined(std::string_view in) {
  std::string out;
  for (unsigned char b : in) put_utf8(out, b < 0x80 ? b : 0xF780 + (b - 0x80));
  return out;
}

std::string decode_iconv(std::string_view in, const char* from) {
  iconv_t cd = iconv_open("UTF-8", from);
  // An encoding that the platform's iconv does not offer is read as UTF-8, so the caller gets text
  // in either case.
  if (cd == reinterpret_cast<iconv_t>(-1)) return decode_utf8(in);
  std::string out;
  char buf[4096];
  // iconv takes a non-const pointer by its signature but does not write to the input.
  char* src = const_cast<char*>(in.data());
  std::size_t left = in.size();
  while (left > 0) {
    char* dst = buf;
    std::size_t room = sizeof buf;
    std::size_t rc = iconv(cd, &src, &left, &dst, &room);
    // Appended before the result is looked at, because iconv may have converted a good part of the
    // input before it stopped at an error.
    out.append(buf, static_cast<std::size_t>(dst - buf));
    if (rc != static_cast<std::size_t>(-1)) continue;
    // The buffer was full. It has just been emptied into out, and src and left already stand after
    // the converted part, so the next pass carries on from there.
    if (errno == E2BIG) continue;
    if (errno == EILSEQ) {
      // One malformed byte: a replacement character, then go on after it.
      out += kReplacement;
      ++src;
      --left;
      // Puts the converter back into its initial shift state, so the bytes after the bad one are
      // not read in a state left over from before it.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      continue;
    }
    // EINVAL: an incomplete sequence at the end.
    out += kReplacement;
    break;
  }
  // Flush a stateful encoder's final shift sequence.
  char* dst = buf;
  std::size_t room = sizeof buf;
  // A null input with an output buffer asks iconv to write out whatever it still holds. This also
  // runs after the break above.
  iconv(cd, nullptr, nullptr, &dst, &room);
  out.append(buf, static_cast<std::size_t>(dst - buf));
  iconv_close(cd);
  return out;
}

bool is_ascii_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool is_token(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  // Cuts off controls, space, DEL and every byte from 0x80 up; the loop then removes the
  // separators of the header grammar.
  if (u <= 0x20 || u >= 0x7f) return false;
  for (char d : std::string_view("()<>@,;:\\\"/[]?=")) {
    if (c == d) return false;
  }
  return true;
}

}  // namespace

// The trimmed, lowercased label must equal a table entry as a whole, so " UTF8 " gives "UTF-8" but
// "utf8x" gives none.
std::optional<std::string> encoding_for_label(std::string_view label) {
  while (!label.empty() && is_ascii_ws(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_ws(label.back())) label.remove_suffix(1);
  std::string key;
  for (char c : label) key.push_back(ascii_lower(c));
  for (const auto& g : kEncodings) {
    for (const char* l : g.labels) {
      if (key == l) return std::string(g.name);
    }
  }
  return std::nullopt;
}

std::optional<std::string> charset_of(std::string_view ct) {
  // The whole value is checked before parsing, so one control or non-ASCII byte anywhere, even in
  // an unrelated parameter, makes the header unusable.
  for (char c : ct) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u >= 0x7f)) return std::nullopt;
  }
  std::size_t i = 0;
  auto skip_ws = [&] {
    while (i < ct.size() && (ct[i] == ' ' || ct[i] == '\t')) ++i;
  };
  skip_ws();
  // type "/" subtype, both tokens
  std::size_t s = i;
  while (i < ct.size() && is_token(ct[i])) ++i;
  if (i == s || i >= ct.size() || ct[i] != '/') return std::nullopt;
  ++i;
  s = i;
  while (i < ct.size() && is_token(ct[i])) ++i;
  if (i == s) return std::nullopt;
  std::optional<std::string> charset;
  for (;;) {
    skip_ws();
    if (i >= ct.size()) break;
    if (ct[i] != ';') return std::nullopt;
    ++i;
    skip_ws();
    // A semicolon with nothing after it is accepted, as in "text/html;".
    if (i >= ct.size()) break;
    s = i;
    while (i < ct.size() && is_token(ct[i])) ++i;
    std::string name;
    for (char c : ct.substr(s, i - s)) name.push_back(ascii_lower(c));
    // No blank may stand before the equals sign: "text/html; charset =utf-8" yields none for the
    // whole value, even if a good charset came earlier.
    if (name.empty() || i >= ct.size() || ct[i] != '=') return std::nullopt;
    ++i;
    std::string value;
    if (i < ct.size() && ct[i] == '"') {
      ++i;
      bool closed = false;
      while (i < ct.size()) {
        char c = ct[i++];
        // A backslash takes the next character literally, so an escaped quote does not close the
        // string.
        if (c == '\\' && i < ct.size()) {
          value.push_back(ct[i++]);
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value.push_back(c);
        }
      }
      if (!closed) return std::nullopt;
    } else {
      s = i;
      while (i < ct.size() && is_token(ct[i])) ++i;
      // An empty unquoted value is refused, while a quoted empty string passes as an empty value.
      if (i == s) return std::nullopt;
      value = std::string(ct.substr(s, i - s));
    }
    // The first charset wins, but the loop goes on, since a malformed later parameter still voids
    // the result. The value keeps its case; encoding_for_label lowers it.
    if (name == "charset" && !charset) charset = value;
  }
  return charset;
}

std::string decode_with(std::string_view bytes, std::string_view encoding) {
  if (encoding == "UTF-8") return decode_utf8(bytes);
  if (encoding == "UTF-16LE") return decode_utf16(bytes, false);
  if (encoding == "UTF-16BE") return decode_utf16(bytes, true);
  if (encoding == "windows-1252") return decode_cp1252(bytes);
  if (encoding == "x-user-defined") return decode_user_defined(bytes);
  // The encodings grouped under this name are not decoded at all: a body of any length becomes one
  // U+FFFD, and an empty one stays empty.
  if (encoding == "replacement") return bytes.empty() ? std::string() : std::string(kReplacement);
  for (const auto& [name, iconv_name] : kIconvNames) {
    if (encoding == name) return decode_iconv(bytes, iconv_name);
  }
  return decode_utf8(bytes);
}

std::string decode_body_text(std::string_view bytes, std::optional<std::string_view> content_type) {
  std::string encoding = "UTF-8";
  if (content_type) {
    if (auto cs = charset_of(*content_type)) {
      // An unknown label leaves the UTF-8 default in place.
      if (auto e = encoding_for_label(*cs)) encoding = *e;
    }
  }
  // The marks are tested before the label is used, so a body labelled latin1 that begins with 0xEF
  // 0xBB 0xBF is still read as UTF-8. None of the three marks is a prefix of another, so their
  // order does not matter.
  if (bytes.starts_with("\xEF\xBB\xBF")) return decode_utf8(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), false);
  if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), true);
  return decode_with(bytes, encoding);
}

}  // namespace ostrel
