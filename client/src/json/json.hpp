// Strict JSON for the client's own records: a pull reader and a writer.
//
// The reader walks the input once, without building a document, and hands the
// values to the caller one at a time. It is deliberately strict and its error
// texts are fixed: they follow the wording and the position rules of
// serde_json, the common Rust JSON library ("missing field `token` at line 3
// column 1", "invalid type: null, expected a string at line 1 column 20", ...),
// so that logs and tests can compare them exactly. Every error of the reader that points into the input
// ends with " at line L column C" (1-based line; the column counts bytes up to
// where reading stopped) and carries a `json::SyntaxError` payload.
//
// What the reader promises:
//   - white space is space, tab, line feed and carriage return only; a
//     byte-order mark is not white space;
//   - strings must be valid UTF-8; escapes are decoded, surrogate pairs joined,
//     lone surrogates refused;
//   - integers are read exactly (i64 / u64); a fraction, an exponent, `-0` or a
//     value outside the range is a type or value error, never rounded;
//   - records: unknown keys are skipped (their values must still be valid
//     JSON), a repeated key is refused, missing required keys are reported at
//     the end of the object, and the array form of a record is accepted;
//   - nesting deeper than 128 arrays/objects (skipped values included) is
//     refused with "recursion limit exceeded";
//   - `finish()` checks that only white space follows the value.
//
// The input is a whole buffer or a callback that pulls it in chunks; both give
// the same results and the same error positions.
//
// The writer produces the compact form (no white space) or the two-space
// pretty form; strings are escaped minimally (quote, backslash and control
// characters; everything else, `/` and non-ASCII included, is written as is).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace ostrel::json {

// Where the reader stopped: 1-based line, column in bytes (0 right after a
// line feed, as serde_json counts).
struct Position {
  std::uint64_t line = 1;
  std::uint64_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// Payload of every positioned reader error: the text without its position.
struct SyntaxError {
  std::string text;
  Position at;
};

// A non-owning reference to a callable, cheap to pass down the reader.
template <class Sig>
class FunctionRef;

template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
  FunctionRef(F&& f) noexcept  // NOLINT: implicit on purpose
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// How a record field behaves when its key (or its place in the array form) is
// missing.
enum class Presence : std::uint8_t {
  required,           // "missing field `k`"; in the array form "invalid length i, ..."
  optional,           // keeps the value preset by the caller, in both forms
  optional_in_object, // a nullable field without a default: a missing key leaves it
                      // absent, but the array form must still give it
};

struct FieldSpec {
  std::string_view key;
  Presence presence = Presence::required;
};

// A record: its name as error texts show it ("ClientConfig" gives
// "struct ClientConfig") and its fields in declaration order.
struct RecordSpec {
  std::string_view name;
  std::span<const FieldSpec> fields;
};

class Reader {
 public:
  // The next chunk of input; an empty view means the end of the input. The
  // view must stay valid until the next call. An error stops reading and is
  // returned as it is.
  using Pull = std::function<Result<std::string_view>()>;

  explicit Reader(std::string_view whole);
  explicit Reader(Pull pull);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();

  // ---- single values (each skips white space first) ----

  // A JSON string; anything else is "invalid type: ..., expected {expected}".
  Status read_string(std::string& out, std::string_view expected = "a string");
  Status read_i64(std::int64_t& out);
  Status read_u64(std::uint64_t& out);
  Status read_bool(bool& out);
  // `null`, else "invalid type: ..., expected unit".
  Status read_unit();

  // Consumes `null` when it comes next and returns true; returns false and
  // consumes nothing otherwise. The "or null" of nullable fields:
  //   if (auto n = r.read_null(); !n) return n.error(); else if (!*n) ...
  Result<bool> read_null();

  // Nullable helpers built on read_null.
  Status read_optional_string(std::optional<std::string>& out);
  Status read_optional_i64(std::optional<std::int64_t>& out);
  Status read_optional_u64(std::optional<std::uint64_t>& out);
  template <class T, class F>
  Status read_optional(std::optional<T>& out, F&& read_inner) {
    auto n = read_null();
    if (!n) return std::move(n).error();
    if (*n) {
      out.reset();
      return {};
    }
    T v{};
    if (auto s = read_inner(v); !s) return s;
    out = std::move(v);
    return {};
  }

  // Any well-formed value, discarded.
  Status skip_value();

  // An array; `item` is called once per element and must read exactly one value.
  Status read_array(FunctionRef<Status()> item, std::string_view expected = "a sequence");
  // The same array read with the caller driving the loop, for a reader that
  // must give way between elements: begin_array reads the opening bracket;
  // each array_next then tells whether an element follows (the caller then
  // reads exactly one value) or the array ended (its closing bracket read).
  // `first` starts true and is kept by the caller for the array. The same
  // values and errors as read_array; after an error, the reading stops.
  Status begin_array(std::string_view expected = "a sequence");
  Result<bool> array_next(bool& first);
  // Convenience: an array of strings.
  Status read_string_array(std::vector<std::string>& out);

  // An object read as a map; `value` gets each key and must read its value.
  // Repeated keys are passed on as they come.
  Status read_map(FunctionRef<Status(std::string&& key)> value, std::string_view expected = "a map");

  // An enumeration written as one of `names` (exact, case-sensitive), or as an
  // object {"name": null}. Unknown text: "unknown variant `x`, expected one of ...".
  Status read_variant(std::span<const std::string_view> names, std::size_t& index);

  // A record given as an object or as an array of its fields in declaration
  // order. `field(i)` is called for each field present and must read its value;
  // fields not given keep what the caller preset. Unknown keys are skipped,
  // repeated keys refused, missing required fields reported.
  Status read_record(const RecordSpec& record, FunctionRef<Status(std::size_t)> field);

  // The end of the input: only white space may remain ("trailing characters").
  // A reading of a whole body is complete only once this succeeded.
  Status finish();

  // ---- positions and errors ----

  // Where reading stopped (after the last byte consumed).
  Position position() const { return {line_, col_}; }
  // An error for a value the caller refuses, positioned where reading stopped:
  // the way type-specific checks of a record report their failures.
  Error error_here(std::string text) const;

 private:
  enum class Num : std::uint8_t { u64, i64, f64 };
  struct Number {
    Num kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };

  int peek();        // next byte or -1 at end; consumes nothing
  void bump();       // consumes the byte just peeked
  int next();        // consumes and returns the next byte, or -1
  bool fill();
  bool ensure(std::size_t n);
  int skip_ws();
  Position peek_position();
  Error at(std::string text, Position p);
  Error err(std::string text) { return at(std::move(text), position()); }
  Error peek_err(std::string text) { return at(std::move(text), peek_position()); }
  Error unpositioned(std::string text);  // positioned later by the caller
  Error fix(Error e);
  Error invalid_type_here(std::string_view expected);
  Status parse_ident(const char* rest);
  Status parse_str(std::string& out);
  Status parse_escape(std::string& out);
  Result<std::uint16_t> hex4();
  Status ignore_str();
  Status ignore_number();
  Result<Number> parse_number(bool positive);
  Status ignore_value();
  Status enter();  // one more level of nesting, or "recursion limit exceeded"
  void leave() { ++remaining_depth_; }
  Status end_seq();
  Status end_map();
  Status read_key(bool& first, std::string& key, bool& done);
  Status read_integer(bool want_signed, std::uint64_t& u, std::int64_t& i);

  const char* cur_ = nullptr;
  const char* end_ = nullptr;
  Pull pull_;
  std::string buf_;
  bool eof_ = false;
  std::optional<Error> io_error_;
  std::uint64_t line_ = 1;
  std::uint64_t col_ = 0;
  // 128 levels are accepted; the 129th opening bracket is refused.
  int remaining_depth_ = 129;
  std::string scratch_;
};

// Reads a whole body with `read` (which gets the reader) and checks that
// nothing but white space follows.
template <class F>
Status read_whole(std::string_view bytes, F&& read) {
  Reader r(bytes);
  if (Status s = read(r); !s) return s;
  return r.finish();
}

// ---- writer ----

enum class Layout : std::uint8_t { compact, pretty };

class Writer {
 public:
  explicit Writer(Layout layout = Layout::compact) : layout_(layout) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // The key of the next member of the current object.
  Writer& key(std::string_view k);

  Writer& string(std::string_view s);
  Writer& i64(std::int64_t v);
  Writer& u64(std::uint64_t v);
  Writer& boolean(bool v);
  Writer& null();
  Writer& optional_string(const std::optional<std::string>& v) {
    return v ? string(*v) : null();
  }
  Writer& optional_i64(const std::optional<std::int64_t>& v) { return v ? i64(*v) : null(); }
  Writer& optional_u64(const std::optional<std::uint64_t>& v) { return v ? u64(*v) : null(); }
  Writer& string_array(const std::vector<std::string>& v);
  // A value already written as compact JSON, inserted as it is.
  Writer& raw(std::string_view json);

  const std::string& text() const& { return out_; }
  std::string take() && { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();

  Layout layout_;
  std::string out_;
  std::vector<bool> has_items_;  // one per open container
  bool after_key_ = false;
};

// Appends `s` as a quoted JSON string.
void append_quoted(std::string& out, std::string_view s);
// Writes `s` as a quoted JSON string at out, which has room for at least
// quoted_size_bound(s.size()) bytes; returns the end of what it wrote.
char* write_quoted(char* out, std::string_view s);
constexpr std::size_t quoted_size_bound(std::size_t n) { return 2 + 6 * n; }
// The exact length of what write_quoted writes for `s`.
std::size_t quoted_size(std::string_view s);
// Call it qualified (json::quoted): std::quoted is found too for std::string arguments.
std::string quoted(std::string_view s);

// True when `s` is valid UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view s);

}  // namespace ostrel::json
