// Records read by name: each field of a record is one row of its table, the key,
// what its absence means and how its value is read into the record, so that a
// key can never be read into another key's member.
//
//   constexpr json::Record kBase{"Base", {
//       json::member<&Base::size>("size"),
//       json::member<&Base::name>("name", Presence::optional),
//       json::custom<Base>("hash", Presence::required, read_hash),
//   }};
//   Status s = kBase.read(reader, base);
//
// Promises: the rows' order is the record's declaration order (the array form
// of the record reads its elements in that order); reading, errors and their
// positions are those of Reader::read_record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace ostrel::json {

// The readers `member` picks by the member's type.
inline Status read_value(Reader& r, std::string& v) { return r.read_string(v); }
inline Status read_value(Reader& r, std::int64_t& v) { return r.read_i64(v); }
inline Status read_value(Reader& r, std::uint64_t& v) { return r.read_u64(v); }
inline Status read_value(Reader& r, bool& v) { return r.read_bool(v); }
inline Status read_value(Reader& r, std::optional<std::string>& v) { return r.read_optional_string(v); }
inline Status read_value(Reader& r, std::optional<std::int64_t>& v) { return r.read_optional_i64(v); }
inline Status read_value(Reader& r, std::optional<std::uint64_t>& v) { return r.read_optional_u64(v); }
inline Status read_value(Reader& r, std::vector<std::string>& v) { return r.read_string_array(v); }

// One field of a record of type T: its key, its presence rule and its reader.
template <class T>
struct Field {
  FieldSpec spec;
  Status (*read)(Reader&, T&);
};

namespace detail {
template <class>
struct MemberOf;
template <class C, class V>
struct MemberOf<V C::*> {
  using Class = C;
};
}  // namespace detail

// A field read straight into the member `M` by the member's type.
template <auto M>
constexpr Field<typename detail::MemberOf<decltype(M)>::Class> member(std::string_view key,
                                                                      Presence presence = Presence::required) {
  using C = typename detail::MemberOf<decltype(M)>::Class;
  return {{key, presence}, [](Reader& r, C& out) { return read_value(r, out.*M); }};
}

// A field with a reader of its own (a nested record, a checked text, ...).
template <class T>
constexpr Field<T> custom(std::string_view key, Presence presence, Status (*read)(Reader&, T&)) {
  return {{key, presence}, read};
}

// A record of type T with N fields.
template <class T, std::size_t N>
class Record {
 public:
  constexpr Record(std::string_view name, const Field<T> (&rows)[N]) : name_(name) {
    for (std::size_t i = 0; i < N; ++i) {
      specs_[i] = rows[i].spec;
      readers_[i] = rows[i].read;
    }
  }

  // Reads the record into `out`; fields not given keep what `out` held.
  Status read(Reader& r, T& out) const {
    return r.read_record(RecordSpec{name_, specs_}, [&](std::size_t i) { return readers_[i](r, out); });
  }

  // The position of `key` among the fields, or N when the record has no such key.
  constexpr std::size_t index_of(std::string_view key) const {
    for (std::size_t i = 0; i < N; ++i) {
      if (specs_[i].key == key) return i;
    }
    return N;
  }

  constexpr std::span<const FieldSpec> fields() const { return specs_; }

 private:
  std::string_view name_;
  std::array<FieldSpec, N> specs_{};
  std::array<Status (*)(Reader&, T&), N> readers_{};
};

}  // namespace ostrel::json
