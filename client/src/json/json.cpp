/*
 * Reads JSON from a whole buffer or from pieces pulled on demand, and writes JSON into a string,
 * with error texts and places modelled on serde_json. The reader's typed calls skip whitespace,
 * look at one byte to choose a path, and go through peek() and bump(), which refill the input and
 * keep the line and column. Containers share one depth budget, taken by enter() and returned by
 * leave(). A failed pull looks like the end of input and is kept, so that it replaces later syntax
 * errors. The writer places commas and indentation from one flag per open container.
 */
#include "json/json.hpp"

#include "text/unicode.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace ostrel::json {

namespace {

// An error whose position is only known once the enclosing record has been
// closed (missing or repeated fields, a short array form). Never escapes the
// reader: read_record gives it its position.
struct Pending {
  std::string text;
};

// Takes an int so that the -1 peek() gives at the end of input counts as no whitespace, which is
// what stops skip_ws() there.
bool is_ws(int c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Returns 0 to 15, or -1 for a byte that is no hex digit; hex4() tests for that before it shifts
// the value in.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends cp as one to four bytes. Surrogates are not refused here, so parse_escape() has to
// combine or reject them first. Example: 0xE9 is below 0x800 and becomes 0xC0 | 3 = 0xC3, then
// 0x80 | 0x29 = 0xA9.
void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one code point of valid UTF-8 at s[i], advancing i.
std::uint32_t decode_utf8(std::string_view s, std::size_t& i) {
  // Nothing here checks the length or the continuation bytes: a text cut inside a character would
  // be read past its end. debug_quoted() may call it because parse_str() has already validated the
  // string.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    i += 1;
    return c;
  }
  if (c < 0xE0) {
    std::uint32_t cp = ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
    i += 2;
    return cp;
  }
  if (c < 0xF0) {
    std::uint32_t cp = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
    i += 3;
    return cp;
  }
  std::uint32_t cp = ((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) |
                     (b(i + 3) & 0x3Fu);
  i += 4;
  return cp;
}

// Characters that serde_json's messages (Rust's debug form of a string) show
// escaped as \u{..}: controls, format characters, combining marks, private
// use and the like.
bool shown_escaped(std::uint32_t cp) {
  // The ranges decide only how a string looks inside an error message; quoted JSON output does not
  // use them.
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || (cp >= 0x300 && cp <= 0x36F) ||
         (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF || (cp >= 0xFFF0 && cp <= 0xFFFB) ||
         cp == 0xFFFE || cp == 0xFFFF || (cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xE0000;
}

// A string as serde_json quotes it in type errors.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    std::uint32_t cp = decode_utf8(s, i);
    switch (cp) {
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (shown_escaped(cp)) {
      char buf[16];
      auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
      out += "\\u{";
      out.append(buf, r.ptr);
      out += '}';
    } else {
      // Copies the original bytes of the character from start to i, with no need to encode cp
      // again.
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

// A float as serde_json shows it: shortest round-trip digits in
// positional notation, with ".0" when there is no fractional part.
std::string float_text(double f) {
  // Needs a finite value, since the code below relies on an exponent being present; parse_number()
  // turns infinities into errors. The digits and the exponent are taken apart and laid out again.
  // Examples: 0.00025 gives digits 25 and exponent -4, so point is -3 and the text is "0." + "000"
  // + "25"; 1e21 gives point 22 and one digit, so 21 zeros and ".0" follow.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view es = sci.substr(epos + 1);
  // The integer form of from_chars accepts no leading plus, and would leave exp at 0 for "+21".
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  long point = static_cast<long>(exp) + 1;  // digits before the decimal point
  long k = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= k) {
    out += digits;
    out.append(static_cast<std::size_t>(point - k), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// Gives `a` for one name, `a` or `b` for two, and one of `a`, `b`, `c` for more. An empty list is
// handled by read_variant() before it gets here.
std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

// A syntax error at `p`, its message ending with the place.
Error syntax_error(std::string text, Position p) {
  // The full message is built before text is moved into the SyntaxError, which keeps the bare text
  // and the position apart for callers that want them.
  std::string msg = text + " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
  return Error::with(std::move(msg), SyntaxError{std::move(text), p});
}

template <class Int>
void append_integer(std::string& out, Int v) {
  // The longest results, the smallest int64 and the largest uint64, take 20 characters, so
  // to_chars cannot run out of room for 64-bit values.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

// The ostrel:: prefix is needed: without it the name would find this very function and recurse.
bool is_valid_utf8(std::string_view s) { return ostrel::is_valid_utf8(s); }

// ---------------------------------------------------------------- reader

Reader::Reader(std::string_view whole) : cur_(whole.data()), end_(whole.data() + whole.size()) {}

Reader::Reader(Pull pull) : pull_(std::move(pull)) {}

Reader::~Reader() = default;

// The byte steps below run for every byte read: their common case is inlined
// into the readers of this file, the refill kept out of line.
[[gnu::noinline]] bool Reader::fill() {
  // Called once the current piece is used up. A reader over a whole buffer has no pull_, so the
  // end of that buffer is final. After an error or the end, eof_ keeps pull_ from being called
  // again.
  if (!pull_ || eof_) return false;
  for (;;) {
    auto r = pull_();
    if (!r) {
      // The caller sees just an end of input; the real cause waits in io_error_, where at(),
      // error_here() and finish() look for it.
      io_error_ = std::move(r).error();
      eof_ = true;
      return false;
    }
    // An empty piece is the signal for the end of input, so a source must not return one while
    // more is to come.
    if (r->empty()) {
      eof_ = true;
      return false;
    }
    // The piece is not copied: its bytes must stay in place until the next pull.
    cur_ = r->data();
    end_ = r->data() + r->size();
    return true;
  }
}

// Makes n bytes readable in one run from cur_, joining pieces when the current one is too short.
// With 2 bytes left and n = 4, those 2 are copied, pieces are appended until there are 4 or more,
// and cur_ moves to the joined copy. Returns false when the input ends first; the bytes that did
// arrive remain readable.
bool Reader::ensure(std::size_t n) {
  if (static_cast<std::size_t>(end_ - cur_) >= n) return true;
  if (!pull_ || eof_) return false;
  // The rest of the current piece is copied before pull_ is called, because the next pull may
  // reuse the memory behind it.
  std::string more(cur_, end_);
  while (more.size() < n) {
    auto r = pull_();
    if (!r) {
      io_error_ = std::move(r).error();
      eof_ = true;
      break;
    }
    if (r->empty()) {
      eof_ = true;
      break;
    }
    more.append(r->data(), r->size());
  }
  // cur_ may have pointed into the old buf_, and moving a string can move its bytes, so both
  // pointers are set anew from buf_.
  buf_ = std::move(more);
  cur_ = buf_.data();
  end_ = buf_.data() + buf_.size();
  return buf_.size() >= n;
}

// Returns the byte as 0 to 255, or -1 at the end. Going through unsigned char keeps a byte such as
// 0xFF from being taken for the end.
inline int Reader::peek() {
  if (cur_ == end_ && !fill()) return -1;
  return static_cast<unsigned char>(*cur_);
}

// Needs a byte to be present, so a peek() that returned one or a successful ensure() must come
// first. A newline counts as column 0 of the next line; columns count bytes, not characters.
inline void Reader::bump() {
  if (*cur_ == '\n') {
    ++line_;
    col_ = 0;
  } else {
    ++col_;
  }
  ++cur_;
}

inline int Reader::next() {
  int c = peek();
  if (c >= 0) bump();
  return c;
}

inline int Reader::skip_ws() {
  for (;;) {
    int c = peek();
    if (!is_ws(c)) return c;
    bump();
  }
}

// Gives the place the next byte would have if it were consumed, without consuming it. It has to
// agree with bump(): at column 5 an ordinary byte gives column 6, and a newline gives column 0 of
// the next line. At the end of input it is the current position.
Position Reader::peek_position() {
  int c = peek();
  if (c < 0) return position();
  if (c == '\n') return {line_ + 1, 0};
  return {line_, col_ + 1};
}

Error Reader::at(std::string text, Position p) {
  // A failed pull makes the text look cut short, so the syntax error found at that point is a mere
  // consequence; the input error is reported in its place.
  if (io_error_) return *io_error_;
  return syntax_error(std::move(text), p);
}

Error Reader::error_here(std::string text) const {
  if (io_error_) return *io_error_;
  return syntax_error(std::move(text), position());
}

Error Reader::unpositioned(std::string text) {
  std::string copy = text;
  return Error::with(std::move(copy), Pending{std::move(text)});
}

// Gives a Pending error the position the reader has at this moment, which is why read_record()
// calls it after trying to close the record. Errors that already have a position pass through
// unchanged.
Error Reader::fix(Error e) {
  if (const Pending* p = e.find<Pending>()) return err(p->text);
  return e;
}

// Matches the rest of a literal whose first letter the caller has consumed. The byte that differs
// is consumed too, so for "nulx" the error lies at the x. What follows the literal is left for the
// caller's next step to judge.
Status Reader::parse_ident(const char* rest) {
  for (const char* p = rest; *p; ++p) {
    int c = next();
    if (c < 0) return err("EOF while parsing a value");
    if (c != static_cast<unsigned char>(*p)) return err("expected ident");
  }
  return {};
}

Result<std::uint16_t> Reader::hex4() {
  // The four digits may be split between two pieces of input; ensure() joins them so that the loop
  // below can read cur_ directly.
  if (!ensure(4)) {
    while (cur_ < end_) bump();
    return err("EOF while parsing a string");
  }
  std::uint16_t n = 0;
  for (int k = 0; k < 4; ++k) {
    int v = hex_value(static_cast<unsigned char>(*cur_));
    // Bumped before the test, so the position of the error includes the bad digit.
    bump();
    if (v < 0) return err("invalid escape");
    n = static_cast<std::uint16_t>((n << 4) | v);
  }
  return n;
}

Status Reader::parse_escape(std::string& out) {
  int c = next();
  switch (c) {
    case -1: return err("EOF while parsing a string");
    case '"': out += '"'; return {};
    case '\\': out += '\\'; return {};
    case '/': out += '/'; return {};
    case 'b': out += '\b'; return {};
    case 'f': out += '\f'; return {};
    case 'n': out += '\n'; return {};
    case 'r': out += '\r'; return {};
    case 't': out += '\t'; return {};
    case 'u': break;
    default: return err("invalid escape");
  }
  auto n1 = hex4();
  if (!n1) return std::move(n1).error();
  if (*n1 >= 0xDC00 && *n1 <= 0xDFFF) return err("lone leading surrogate in hex escape");
  // Outside 0xD800 to 0xDFFF the value is a code point by itself. Trailing surrogates were refused
  // one line earlier, so what gets past this test is a leading one.
  if (*n1 < 0xD800 || *n1 > 0xDBFF) {
    push_utf8(out, *n1);
    return {};
  }
  // A leading surrogate must be followed by \u and a trailing one.
  for (char want : {'\\', 'u'}) {
    int d = peek();
    if (d < 0) return err("EOF while parsing a string");
    bump();
    if (d != want) return err("unexpected end of hex escape");
  }
  auto n2 = hex4();
  if (!n2) return std::move(n2).error();
  if (*n2 < 0xDC00 || *n2 > 0xDFFF) return err("lone leading surrogate in hex escape");
  // Each half carries ten bits, and the pair counts from 0x10000. Example: D83D DE00 gives (0x3D
  // << 10) | 0x200 = 0xF600, and adding 0x10000 makes 0x1F600.
  std::uint32_t cp = ((static_cast<std::uint32_t>(*n1 - 0xD800) << 10) | (*n2 - 0xDC00u)) + 0x10000u;
  push_utf8(out, cp);
  return {};
}

// The opening quote must already be consumed. Replaces out; on failure it may hold the part read
// so far.
Status Reader::parse_str(std::string& out) {
  out.clear();
  // Text of ASCII bytes alone is valid UTF-8: only a string that holds a byte
  // above ASCII, or an escape, is checked once it is whole.
  unsigned char high = 0;
  bool escaped = false;
  for (;;) {
    // Copies a run of plain bytes in one go. The run stops at a quote, a backslash, a control byte
    // or the end of the piece; peek() then either refills or shows which one it was.
    const char* p = cur_;
    while (p < end_) {
      auto c = static_cast<unsigned char>(*p);
      if (c == '"' || c == '\\' || c < 0x20) break;
      high |= c;
      ++p;
    }
    if (p != cur_) {
      out.append(cur_, p);
      // A plain addition is enough because a newline is below 0x20 and cannot be inside the run.
      col_ += static_cast<std::uint64_t>(p - cur_);
      cur_ = p;
    }
    int c = peek();
    if (c < 0) return err("EOF while parsing a string");
    if (c == '"') {
      bump();
      if (((high & 0x80) || escaped) && !is_valid_utf8(out)) return err("invalid unicode code point");
      return {};
    }
    if (c == '\\') {
      bump();
      escaped = true;
      if (Status s = parse_escape(out); !s) return s;
      continue;
    }
    if (c < 0x20) {
      bump();
      return err("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }
}

Status Reader::ignore_str() {
  // A skipped string must be valid UTF-8 as a kept one. Its bytes are checked
  // as they pass, with a character cut between two pieces of the input carried
  // over, so that pieces cut anywhere give what the whole buffer gives; a
  // character must end before an escape or the closing quote (escapes are
  // ASCII), and the error comes where a kept string's would, after the quote.
  Utf8Check text;
  // Once set it stays set and the text is fed no further, but the scan goes on to the closing
  // quote, so a bad escape or a missing quote found on the way is reported instead.
  bool invalid = false;
  for (;;) {
    const char* p = cur_;
    unsigned char high = 0;
    while (p < end_) {
      auto c = static_cast<unsigned char>(*p);
      if (c == '"' || c == '\\' || c < 0x20) break;
      high |= c;
      ++p;
    }
    // An ASCII run needs no check unless it follows a character left incomplete.
    if (((high & 0x80) || !text.whole()) && !invalid)
      invalid = !text.feed(std::string_view(cur_, static_cast<std::size_t>(p - cur_)));
    col_ += static_cast<std::uint64_t>(p - cur_);
    cur_ = p;
    int c = peek();
    if (c < 0) return err("EOF while parsing a string");
    if (c == '"' || c == '\\') invalid = invalid || !text.whole();
    if (c == '"') {
      bump();
      if (invalid) return err("invalid unicode code point");
      return {};
    }
    if (c == '\\') {
      bump();
      int e = next();
      switch (e) {
        case -1: return err("EOF while parsing a string");
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
        case 'u': {
          // Asks for four hex digits and nothing more: no text is built here, so surrogates are
          // not paired as parse_escape() does.
          auto h = hex4();
          if (!h) return std::move(h).error();
          break;
        }
        default: return err("invalid escape");
      }
      continue;
    }
    if (c < 0x20) return err("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

// Reads a number whose minus sign, if it had one, the caller has consumed and passed on as
// positive = false. The text is collected in scratch_ while whole digits are also summed in sig.
// Integers that fit come back as u64 or, when negative, i64; fractions, exponents and larger
// integers come back as f64. The result does not refer to scratch_.
Result<Reader::Number> Reader::parse_number(bool positive) {
  std::string& t = scratch_;
  t.clear();
  if (!positive) t += '-';
  int c = next();
  if (c < 0) return err("EOF while parsing a value");
  std::uint64_t sig = 0;
  bool too_big = false;
  bool nonzero = false;
  if (c == '0') {
    t += '0';
    int d = peek();
    // JSON allows no leading zero: "0" may be followed by a point or an exponent, but "01" is
    // refused at the second digit, which is not consumed.
    if (d >= '0' && d <= '9') return peek_err("invalid number");
  } else if (c >= '1' && c <= '9') {
    t += static_cast<char>(c);
    sig = static_cast<std::uint64_t>(c - '0');
    nonzero = true;
    for (;;) {
      int d = peek();
      if (d < '0' || d > '9') break;
      bump();
      t += static_cast<char>(d);
      auto digit = static_cast<std::uint64_t>(d - '0');
      if (!too_big) {
        // Tests before multiplying, so sig cannot wrap. For 18446744073709551615, sig is
        // 1844674407370955161 at the last digit 5 and equals the limit, so it fits; with a last
        // digit of 6 the limit is one lower and too_big is set.
        if (sig > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
          too_big = true;
        } else {
          sig = sig * 10 + digit;
        }
      }
    }
  } else {
    return err("invalid number");
  }
  // An integer beyond 64 bits is no error: its digits are all in t and are converted as a float
  // below.
  bool is_float = too_big;
  int d = peek();
  if (d == '.') {
    bump();
    t += '.';
    bool any = false;
    for (;;) {
      int e = peek();
      if (e < '0' || e > '9') break;
      bump();
      t += static_cast<char>(e);
      if (e != '0') nonzero = true;
      any = true;
    }
    if (!any) {
      if (peek() < 0) return peek_err("EOF while parsing a value");
      return peek_err("invalid number");
    }
    is_float = true;
    d = peek();
  }
  if (d == 'e' || d == 'E') {
    bump();
    t += 'e';
    bool positive_exp = true;
    int s = peek();
    // The plus is consumed but not copied to t, because the integer from_chars that may read this
    // exponent back further down rejects one.
    if (s == '+') {
      bump();
    } else if (s == '-') {
      bump();
      t += '-';
      positive_exp = false;
    }
    int e = next();
    if (e < 0) return err("EOF while parsing a value");
    if (e < '0' || e > '9') return err("invalid number");
    t += static_cast<char>(e);
    std::int64_t exp = e - '0';
    bool exp_overflow = false;
    for (;;) {
      int f = peek();
      if (f < '0' || f > '9') break;
      bump();
      if (exp_overflow) continue;
      t += static_cast<char>(f);
      if (exp * 10 + (f - '0') > std::numeric_limits<std::int32_t>::max()) {
        // The exponent no longer fits 32 bits. With a nonzero mantissa and a positive exponent the
        // value is too large; otherwise it is zero, so 0e99999999999 and 1e-99999999999 both read
        // as 0, after the remaining digits are consumed.
        if (nonzero && positive_exp) return err("number out of range");
        exp_overflow = true;
      } else {
        exp = exp * 10 + (f - '0');
      }
    }
    if (exp_overflow) return Number{Num::f64, 0, 0, positive ? 0.0 : -0.0};
    is_float = true;
  }
  if (!is_float) {
    if (positive) return Number{Num::u64, sig, 0, 0};
    // Integers have no negative zero, so "-0" becomes the float -0.0, and read_integer() therefore
    // refuses it.
    if (sig == 0) return Number{Num::f64, 0, 0, -0.0};
    // The limit is 2^63, one more than the largest int64. Subtracting in unsigned arithmetic lets
    // -9223372036854775808 through without signed overflow.
    if (sig <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      return Number{Num::i64, 0, static_cast<std::int64_t>(0 - sig), 0};
    }
    return Number{Num::f64, 0, 0, -static_cast<double>(sig)};
  }
  double f = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), f);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow is an error; underflow reads as zero. Tell them apart by the
    // decimal magnitude of the text.
    std::string_view v(t);
    if (!v.empty() && v[0] == '-') v.remove_prefix(1);
    auto epos = v.find('e');
    std::string_view mant = v.substr(0, epos);
    // mag is the decimal place of the first nonzero digit: the count of whole digits without
    // leading zeros, or minus the count of zeros after the point. 1e400 gives 1 + 400, which is
    // above 0 and an error; 0.001e-400 gives -2 - 400 and reads as zero.
    long mag = 0;
    auto dot = mant.find('.');
    std::string_view ip = mant.substr(0, dot);
    std::size_t lead = ip.find_first_not_of('0');
    if (lead != std::string_view::npos) {
      mag = static_cast<long>(ip.size() - lead);
    } else if (dot != std::string_view::npos) {
      std::string_view fp = mant.substr(dot + 1);
      mag = -static_cast<long>(fp.find_first_not_of('0'));
    }
    long ex = 0;
    if (epos != std::string_view::npos) {
      std::string_view es = v.substr(epos + 1);
      std::from_chars(es.data(), es.data() + es.size(), ex);
    }
    if (mag + ex > 0) return err("number out of range");
    f = positive ? 0.0 : -0.0;
  }
  if (std::isinf(f)) return err("number out of range");
  return Number{Num::f64, 0, 0, f};
}

// Checks the grammar of a skipped number, after any minus sign, and computes no value. Size is not
// judged: 1e999 can be skipped, though parse_number() would call it out of range.
Status Reader::ignore_number() {
  int c = next();
  if (c == '0') {
    int d = peek();
    if (d >= '0' && d <= '9') return peek_err("invalid number");
  } else if (c >= '1' && c <= '9') {
    for (int d = peek(); d >= '0' && d <= '9'; d = peek()) bump();
  } else {
    return err("invalid number");
  }
  int d = peek();
  if (d == '.') {
    bump();
    bool any = false;
    for (int e = peek(); e >= '0' && e <= '9'; e = peek()) {
      bump();
      any = true;
    }
    if (!any) return peek_err("invalid number");
    d = peek();
  }
  if (d == 'e' || d == 'E') {
    bump();
    int s = peek();
    if (s == '+' || s == '-') bump();
    int e = next();
    if (e < '0' || e > '9') return err("invalid number");
    for (int f = peek(); f >= '0' && f <= '9'; f = peek()) bump();
  }
  return {};
}

// Builds the "invalid type" error for a value of the wrong kind. A scalar is read in full first,
// both to quote it and to place the error after it, so if it is malformed its own syntax error is
// returned instead. An array or object is named without being entered, and the depth stays as it
// was.
Error Reader::invalid_type_here(std::string_view expected) {
  int c = peek();
  std::string what;
  switch (c) {
    case 'n': {
      bump();
      if (Status s = parse_ident("ull"); !s) return std::move(s).error();
      what = "null";
      break;
    }
    case 't': {
      bump();
      if (Status s = parse_ident("rue"); !s) return std::move(s).error();
      what = "boolean `true`";
      break;
    }
    case 'f': {
      bump();
      if (Status s = parse_ident("alse"); !s) return std::move(s).error();
      what = "boolean `false`";
      break;
    }
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      bool positive = c != '-';
      if (!positive) bump();
      auto n = parse_number(positive);
      if (!n) return std::move(n).error();
      if (n->kind == Num::u64) {
        what = "integer `" + std::to_string(n->u) + "`";
      } else if (n->kind == Num::i64) {
        what = "integer `" + std::to_string(n->i) + "`";
      } else {
        what = "floating point `" + float_text(n->f) + "`";
      }
      break;
    }
    case '"': {
      bump();
      std::string s;
      if (Status st = parse_str(s); !st) return std::move(st).error();
      what = "string " + debug_quoted(s);
      break;
    }
    case '[': what = "sequence"; break;
    case '{': what = "map"; break;
    default: return peek_err("expected value");
  }
  return err("invalid type: " + what + ", expected " + std::string(expected));
}

Status Reader::read_string(std::string& out, std::string_view expected) {
  int c = skip_ws();
  if (c < 0) return peek_err("EOF while parsing a value");
  if (c != '"') return invalid_type_here(expected);
  bump();
  return parse_str(out);
}

// Reads an integer into i when want_signed, otherwise into u; the other one is left untouched. A
// wrong sign or range is an "invalid value", any other kind of value an "invalid type".
Status Reader::read_integer(bool want_signed, std::uint64_t& u, std::int64_t& i) {
  const char* expected = want_signed ? "i64" : "u64";
  int c = skip_ws();
  if (c < 0) return peek_err("EOF while parsing a value");
  bool positive = true;
  if (c == '-') {
    bump();
    positive = false;
  } else if (c < '0' || c > '9') {
    return invalid_type_here(expected);
  }
  auto n = parse_number(positive);
  if (!n) return std::move(n).error();
  switch (n->kind) {
    case Num::u64:
      if (want_signed) {
        if (n->u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return err("invalid value: integer `" + std::to_string(n->u) + "`, expected i64");
        }
        i = static_cast<std::int64_t>(n->u);
      } else {
        u = n->u;
      }
      return {};
    case Num::i64:
      if (!want_signed) {
        return err("invalid value: integer `" + std::to_string(n->i) + "`, expected u64");
      }
      i = n->i;
      return {};
    case Num::f64:
      break;
  }
  // Floats are refused even when whole, such as 1.0. Integers beyond 64 bits arrive here as well:
  // 18446744073709551616 is reported as floating point `18446744073709552000.0`.
  return err("invalid type: floating point `" + float_text(n->f) + "`, expected " + expected);
}

Status Reader::read_i64(std::int64_t& out) {
  std::uint64_t unused = 0;
  return read_integer(true, unused, out);
}

Status Reader::read_u64(std::uint64_t& out) {
  std::int64_t unused = 0;
  return read_integer(false, out, unused);
}

Status Reader::read_bool(bool& out) {
  int c = skip_ws();
  if (c < 0) return peek_err("EOF while parsing a value");
  if (c == 't') {
    bump();
    if (Status s = parse_ident("rue"); !s) return s;
    out = true;
    return {};
  }
  if (c == 'f') {
    bump();
    if (Status s = parse_ident("alse"); !s) return s;
    out = false;
    return {};
  }
  return invalid_type_here("a boolean");
}

Status Reader::read_unit() {
  int c = skip_ws();
  if (c < 0) return peek_err("EOF while parsing a value");
  if (c == 'n') {
    bump();
    return parse_ident("ull");
  }
  return invalid_type_here("unit");
}

// Returns true after consuming a null. For anything else, the end of input included, it returns
// false with nothing but whitespace consumed, so the caller can go on to read the value and get
// that reader's error.
Result<bool> Reader::read_null() {
  int c = skip_ws();
  if (c != 'n') return false;
  bump();
  if (Status s = parse_ident("ull"); !s) return std::move(s).error();
  return true;
}

Status Reader::read_optional_string(std::optional<std::string>& out) {
  return read_optional(out, [this](std::string& v) { return read_string(v); });
}

Status Reader::read_optional_i64(std::optional<std::int64_t>& out) {
  return read_optional(out, [this](std::int64_t& v) { return read_i64(v); });
}

Status Reader::read_optional_u64(std::optional<std::uint64_t>& out) {
  return read_optional(out, [this](std::uint64_t& v) { return read_u64(v); });
}

// Takes one level of nesting. On failure the level is given back here, so leave() must be called
// for successful entries alone; one call too many or too few would shift the limit for the rest of
// the input.
Status Reader::enter() {
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return peek_err("recursion limit exceeded");
  }
  return {};
}

// Checks and discards one value of any kind. Open brackets are kept in a vector instead of
// recursive calls, so nesting does not use up the call stack, though enter() still limits it. One
// turn of the outer loop takes one value or opening bracket; the inner loop then closes containers
// or takes a comma, and in an object the next key and colon are read before the next turn.
Status Reader::ignore_value() {
  const int depth_before = remaining_depth_;
  std::vector<char> stack;
  // An error may come several levels deep; putting the saved count back replaces one leave() per
  // open bracket.
  auto fail = [&](Error e) -> Status {
    remaining_depth_ = depth_before;
    return e;
  };
  for (;;) {
    int c = skip_ws();
    if (c < 0) return fail(peek_err("EOF while parsing a value"));
    bool opened = false;
    Status s;
    switch (c) {
      case 'n': bump(); s = parse_ident("ull"); break;
      case 't': bump(); s = parse_ident("rue"); break;
      case 'f': bump(); s = parse_ident("alse"); break;
      case '-': bump(); s = ignore_number(); break;
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': s = ignore_number(); break;
      case '"': bump(); s = ignore_str(); break;
      case '[':
      case '{':
        s = enter();
        if (s) {
          bump();
          stack.push_back(static_cast<char>(c));
          opened = true;
        }
        break;
      default: return fail(peek_err("expected value"));
    }
    if (!s) return fail(std::move(s).error());
    if (stack.empty()) return {};
    // Right after an opening bracket a comma is not accepted, but the closing bracket is. After a
    // complete value it is the other way to go on: a comma or a closing bracket is required.
    bool accept_comma = !opened;
    for (;;) {
      char frame = stack.back();
      int d = skip_ws();
      if (d == ',' && accept_comma) {
        bump();
        break;
      }
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        bump();
        stack.pop_back();
        leave();
        if (stack.empty()) return {};
        accept_comma = true;
        // The container just closed is itself a finished value in its parent, so the parent's
        // comma or closing bracket is looked for next.
        continue;
      }
      if (d < 0) {
        return fail(peek_err(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object"));
      }
      if (accept_comma) {
        return fail(peek_err(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
      }
      break;
    }
    if (stack.back() == '{') {
      int k = skip_ws();
      if (k == '"') {
        bump();
        if (Status st = ignore_str(); !st) return fail(std::move(st).error());
      } else if (k < 0) {
        return fail(peek_err("EOF while parsing an object"));
      } else {
        return fail(peek_err("key must be a string"));
      }
      int colon = skip_ws();
      if (colon == ':') {
        bump();
      } else if (colon < 0) {
        return fail(peek_err("EOF while parsing an object"));
      } else {
        return fail(peek_err("expected `:`"));
      }
    }
  }
}

Status Reader::skip_value() { return ignore_value(); }

// Consumes the closing bracket after the last element the caller wanted. Anything else is an
// error, and a comma is consumed just to tell "[1,]" from an array with more elements.
Status Reader::end_seq() {
  int c = skip_ws();
  if (c == ']') {
    bump();
    return {};
  }
  if (c == ',') {
    bump();
    if (skip_ws() == ']') return peek_err("trailing comma");
    return peek_err("trailing characters");
  }
  if (c < 0) return peek_err("EOF while parsing a list");
  return peek_err("trailing characters");
}

Status Reader::end_map() {
  int c = skip_ws();
  if (c == '}') {
    bump();
    return {};
  }
  if (c == ',') return peek_err("trailing comma");
  if (c < 0) return peek_err("EOF while parsing an object");
  return peek_err("trailing characters");
}

Status Reader::begin_array(std::string_view expected) {
  int c = skip_ws();
  if (c < 0) return peek_err("EOF while parsing a value");
  if (c != '[') return invalid_type_here(expected);
  // The level is taken before the bracket is consumed, so a recursion error points at the bracket
  // itself.
  if (Status s = enter(); !s) return s;
  bump();
  return {};
}

// Moves to the next item. True means an item follows and the level is still held, so a caller
// whose item fails must call leave(). False (the closing bracket was consumed) and errors have
// already given the level back. first must start as true and is cleared here.
Result<bool> Reader::array_next(bool& first) {
  int c = skip_ws();
  if (c == ']') {
    leave();
    if (Status s = end_seq(); !s) return std::move(s).error();
    return false;
  }
  if (c == ',' && !first) {
    bump();
    c = skip_ws();
  } else if (c < 0) {
    leave();
    return peek_err("EOF while parsing a list");
  } else if (first) {
    // A comma before the first item, as in "[,1]", also comes this way and is left for the item's
    // own reader to refuse.
    first = false;
  } else {
    leave();
    return peek_err("expected `,` or `]`");
  }
  if (c == ']') {
    leave();
    return peek_err("trailing comma");
  }
  if (c < 0) {
    leave();
    return peek_err("EOF while parsing a value");
  }
  return true;
}

Status Reader::read_array(FunctionRef<Status()> item, std::string_view expected) {
  if (Status s = begin_array(expected); !s) return s;
  bool first = true;
  for (;;) {
    auto more = array_next(first);
    if (!more) return std::move(more).error();
    if (!*more) return {};
    if (Status s = item(); !s) {
      leave();
      return s;
    }
  }
}

// Old contents are dropped first; if an item fails, those read before it stay in out.
Status Reader::read_string_array(std::vector<std::string>& out) {
  out.clear();
  return read_array([&]() -> Status {
    std::string s;
    if (Status st = read_string(s); !st) return st;
    out.push_back(std::move(s));
    return {};
  });
}

// Reads the next key, along with the comma before it, but not the colon. At a closing brace it
// sets done and leaves the brace there for end_map() to consume.
Status Reader::read_key(bool& first, std::string& key, bool& done) {
  done = false;
  int c = skip_ws();
  if (c == '}') {
    done = true;
    return {};
  }
  if (c == ',' && !first) {
    bump();
    c = skip_ws();
  } else if (c < 0) {
    return peek_err("EOF while parsing an object");
  } else if (first) {
    first = false;
  } else {
    return peek_err("expected `,` or `}`");
  }
  if (c == '"') {
    bump();
    return parse_str(key);
  }
  if (c == '}') return peek_err("trailing comma");
  if (c < 0) return peek_err("EOF while parsing a value");
  return peek_err("key must be a string");
}

// Passes each key to value, which must consume exactly the value after the colon. Repeated keys
// are not noticed here: the callback sees them all, in input order.
Status Reader::read_map(FunctionRef<Status(std::string&& key)> value, std::string_view expected) {
  int c = skip_ws();
  if (c < 0) return peek_err("EOF while parsing a value");
  if (c != '{') return invalid_type_here(expected);
  if (Status s = enter(); !s) return s;
  bump();
  bool first = true;
  for (;;) {
    std::string key;
    bool done = false;
    if (Status s = read_key(first, key, done); !s) {
      leave();
      return s;
    }
    if (done) break;
    int colon = skip_ws();
    if (colon != ':') {
      leave();
      return peek_err(colon < 0 ? "EOF while parsing an object" : "expected `:`");
    }
    bump();
    if (Status s = value(std::move(key)); !s) {
      leave();
      return s;
    }
  }
  leave();
  return end_map();
}

// Accepts a variant without data in two forms, "name" or {"name": null}, and sets index to its
// place in names. index is left alone if the name is unknown.
Status Reader::read_variant(std::span<const std::string_view> names, std::size_t& index) {
  auto match = [&](const std::string& text) -> Status {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) {
        index = i;
        return {};
      }
    }
    if (names.empty()) return err("unknown variant `" + text + "`, there are no variants");
    return err("unknown variant `" + text + "`, expected " + one_of(names));
  };
  int c = skip_ws();
  if (c == '"') {
    bump();
    std::string text;
    if (Status s = parse_str(text); !s) return s;
    return match(text);
  }
  if (c < 0) return peek_err("EOF while parsing a value");
  if (c != '{') return peek_err("expected value");
  if (Status s = enter(); !s) return s;
  bump();
  std::string text;
  Status s = read_string(text, "variant identifier");
  if (s) s = match(text);
  if (s) {
    int colon = skip_ws();
    if (colon == ':') {
      bump();
    } else {
      s = peek_err(colon < 0 ? "EOF while parsing an object" : "expected `:`");
    }
  }
  if (s) s = read_unit();
  // Steps from the key to the null run one after another while s is good, so this single leave()
  // serves success and failure alike.
  leave();
  if (!s) return s;
  int e = skip_ws();
  if (e == '}') {
    bump();
    return {};
  }
  if (e < 0) return err("EOF while parsing an object");
  return err("expected value");
}

// Reads a record from an object, or from an array with the fields in declared order. field(i) is
// called with the reader in front of field i's value and must consume it. Unknown keys are
// skipped; absent optional fields get no call, so their targets keep what they held.
Status Reader::read_record(const RecordSpec& record, FunctionRef<Status(std::size_t)> field) {
  const std::size_t n = record.fields.size();
  int c = skip_ws();
  if (c < 0) return peek_err("EOF while parsing a value");
  if (c != '[' && c != '{') return invalid_type_here("struct " + std::string(record.name));
  if (Status s = enter(); !s) return s;
  bump();
  Status ret;
  if (c == '{') {
    // Keys seen so far: a bit mask for the usual small records.
    std::uint64_t seen_bits = 0;
    std::vector<bool> seen_more(n > 64 ? n : 0, false);
    // The mask covers indices 0 to 63; larger records use the vector, as shifting a 64-bit value
    // by 64 or more is undefined.
    auto seen = [&](std::size_t i) { return n > 64 ? bool(seen_more[i]) : ((seen_bits >> i) & 1u) != 0; };
    auto mark = [&](std::size_t i) {
      if (n > 64) {
        seen_more[i] = true;
      } else {
        seen_bits |= std::uint64_t{1} << i;
      }
    };
    bool first = true;
    std::string key;
    std::size_t next_field = 0;
    for (;;) {
      bool done = false;
      if (Status s = read_key(first, key, done); !s) {
        ret = std::move(s);
        break;
      }
      if (done) break;
      // Keys mostly come in the record's order: the search starts at the
      // field after the one found last and wraps around.
      std::size_t idx = n;
      for (std::size_t k = 0; k < n; ++k) {
        // With n = 3 and next_field = 2 the fields are tried in the order 2, 0, 1.
        const std::size_t i = next_field + k < n ? next_field + k : next_field + k - n;
        if (record.fields[i].key == key) {
          idx = i;
          next_field = i + 1 < n ? i + 1 : 0;
          break;
        }
      }
      if (idx < n && seen(idx)) {
        // Found before the colon is read and before field() is called, so the first value is not
        // overwritten.
        ret = unpositioned("duplicate field `" + key + "`");
        break;
      }
      int colon = skip_ws();
      if (colon != ':') {
        ret = peek_err(colon < 0 ? "EOF while parsing an object" : "expected `:`");
        break;
      }
      bump();
      Status s;
      if (idx < n) {
        mark(idx);
        s = field(idx);
      } else {
        s = ignore_value();
      }
      if (!s) {
        ret = std::move(s);
        break;
      }
    }
    if (ret) {
      for (std::size_t i = 0; i < n; ++i) {
        if (!seen(i) && record.fields[i].presence == Presence::required) {
          ret = unpositioned("missing field `" + std::string(record.fields[i].key) + "`");
          break;
        }
      }
    }
    leave();
    // The closing brace is tried even after a failure: it moves the reader to the place where
    // fix() then puts a missing or duplicate field. The earlier error wins over one from closing.
    Status closing = end_map();
    if (!ret) return fix(std::move(ret).error());
    return closing;
  }
  bool first = true;
  for (std::size_t i = 0; i < n; ++i) {
    int d = skip_ws();
    bool have = false;
    // A closing bracket is not consumed in this loop, so after an early end the remaining fields
    // see it again and either are skipped as optional or report the length.
    if (d != ']') {
      if (d == ',' && !first) {
        bump();
        d = skip_ws();
      } else if (d < 0) {
        ret = peek_err("EOF while parsing a list");
        break;
      } else if (first) {
        first = false;
      } else {
        ret = peek_err("expected `,` or `]`");
        break;
      }
      if (d == ']') {
        ret = peek_err("trailing comma");
        break;
      }
      if (d < 0) {
        ret = peek_err("EOF while parsing a value");
        break;
      }
      have = true;
    }
    if (!have) {
      if (record.fields[i].presence == Presence::optional) continue;
      ret = unpositioned("invalid length " + std::to_string(i) + ", expected struct " +
                         std::string(record.name) + " with " + std::to_string(n) +
                         (n == 1 ? " element" : " elements"));
      break;
    }
    if (Status s = field(i); !s) {
      ret = std::move(s);
      break;
    }
  }
  leave();
  // Elements beyond the n fields are found here, as end_seq() accepts nothing but the closing
  // bracket.
  Status closing = end_seq();
  if (!ret) return fix(std::move(ret).error());
  return closing;
}

// To be called after the top-level value: only whitespace may remain. The check of io_error_
// matters because a failed pull also shows up as the end of input.
Status Reader::finish() {
  int c = skip_ws();
  if (c >= 0) return peek_err("trailing characters");
  if (io_error_) return *io_error_;
  return {};
}

// ---------------------------------------------------------------- writer

char* write_quoted(char* out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  *out++ = '"';
  // The room behind out is not checked. An input byte takes at most 6 bytes and the quotes take 2.
  // Bytes from 0x80 up are copied as they are, so UTF-8 text stays unescaped.
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != '"' && c != '\\') {
      *out++ = ch;
      continue;
    }
    *out++ = '\\';
    switch (c) {
      case '"': *out++ = '"'; break;
      case '\\': *out++ = '\\'; break;
      case '\b': *out++ = 'b'; break;
      case '\f': *out++ = 'f'; break;
      case '\n': *out++ = 'n'; break;
      case '\r': *out++ = 'r'; break;
      case '\t': *out++ = 't'; break;
      default:
        *out++ = 'u';
        *out++ = '0';
        *out++ = '0';
        *out++ = hex[c >> 4];
        *out++ = hex[c & 0xF];
    }
  }
  *out++ = '"';
  return out;
}

// Counts exactly what write_quoted() writes, so the two lists of cases must change together. An
// "a", a newline and a byte 0x01 give 2 + 1 + 2 + 6 = 11.
std::size_t quoted_size(std::string_view s) {
  std::size_t n = 2;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != '"' && c != '\\') {
      n += 1;
      continue;
    }
    switch (c) {
      case '"':
      case '\\':
      case '\b':
      case '\f':
      case '\n':
      case '\r':
      case '\t':
        n += 2;  // a backslash and a letter
        break;
      default:
        n += 6;  // \u00XX
    }
  }
  return n;
}

void append_quoted(std::string& out, std::string_view s) {
  const std::size_t at = out.size();
  // Grows the string once to an upper bound, writes in place, then cuts it back to the end
  // write_quoted() returned.
  out.resize(at + quoted_size_bound(s.size()));
  char* end = write_quoted(out.data() + at, s);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

std::string quoted(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(has_items_.size() * 2, ' ');
}

// Writes what must stand between the previous item and this one. A value after its key needs
// nothing, and neither does a top-level value. Otherwise the container's flag tells whether a
// comma is due, and is then set. For {"a":1,"b":2} the comma comes from key("b"), not from the
// values.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (layout_ == Layout::pretty) newline_indent();
}

Writer& Writer::key(std::string_view k) {
  after_key_ = false;  // a key is separated from what came before like a value
  before_value();
  append_quoted(out_, k);
  out_ += layout_ == Layout::pretty ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  // Pushed after before_value(), which has to see the parent's flag and, when pretty, the parent's
  // depth.
  has_items_.push_back(false);
  return *this;
}

// Needs an open container, since has_items_ must not be empty. The entry is popped before
// newline_indent() so that the brace lines up one level further out; an empty object stays {} in
// the pretty layout too.
Writer& Writer::end_object() {
  bool had = has_items_.back();
  has_items_.pop_back();
  if (had && layout_ == Layout::pretty) newline_indent();
  out_ += '}';
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  has_items_.push_back(false);
  return *this;
}

Writer& Writer::end_array() {
  bool had = has_items_.back();
  has_items_.pop_back();
  if (had && layout_ == Layout::pretty) newline_indent();
  out_ += ']';
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
  return *this;
}

Writer& Writer::i64(std::int64_t v) {
  before_value();
  append_integer(out_, v);
  return *this;
}

Writer& Writer::u64(std::uint64_t v) {
  before_value();
  append_integer(out_, v);
  return *this;
}

Writer& Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::string_array(const std::vector<std::string>& v) {
  begin_array();
  for (const auto& s : v) string(s);
  return end_array();
}

// Inserts json unchanged as one value, so it must be a complete value already. The pretty layout
// indents its start, not its inside.
Writer& Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

}  // namespace ostrel::json
