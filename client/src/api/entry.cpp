// Reading and writing of server tree entries.
#include "api/entry.hpp"

#include <cstdint>
#include <cstring>
#include <utility>

#include "json/json.hpp"
#include "json/record.hpp"
#include "text/byte_words.hpp"

namespace ostrel {

namespace {

using json::Presence;

constexpr json::Record kEntryRecord{"Entry", {
    json::member<&Entry::id>("id"),
    json::member<&Entry::path>("path"),
    json::member<&Entry::name>("name"),
    json::member<&Entry::is_dir>("is_dir"),
    json::member<&Entry::size>("size"),
    json::member<&Entry::hash>("hash", Presence::optional_in_object),
    json::member<&Entry::mtime>("mtime"),
    json::member<&Entry::version>("version"),
    json::member<&Entry::perms>("perms", Presence::optional_in_object),
    json::member<&Entry::shared_by>("shared_by", Presence::optional_in_object),
    json::member<&Entry::share_count>("share_count", Presence::optional),
    json::member<&Entry::modified_by>("modified_by", Presence::optional_in_object),
    json::member<&Entry::origin_via>("origin_via", Presence::optional_in_object),
    json::member<&Entry::origin_device>("origin_device", Presence::optional_in_object),
}};

}  // namespace

Status deserialize_entry(json::Reader& r, Entry& e) {
  e = Entry{};
  return kEntryRecord.read(r, e);
}

Result<std::vector<Entry>> deserialize_entries(std::string_view body) {
  std::vector<Entry> out;
  Status st = json::read_whole(body, [&](json::Reader& r) {
    return r.read_array([&]() -> Status {
      Entry e;
      if (Status s = deserialize_entry(r, e); !s) return s;
      out.push_back(std::move(e));
      return {};
    });
  });
  if (!st) return st.error();
  return out;
}

// The reader of an EntryStream reads an element only once its text has come
// whole, with the first byte that is not white space after it and a few more:
// the most the reader looks past a value, even a malformed one (the four digits
// of a \u escape, a keyword cut short), so it never asks for bytes that have
// not come. The scanner follows strings and brackets only; whatever it does
// not make out (no opening bracket, bytes after the array) waits for the end
// of the body, when the reader reads the rest as deserialize_entries would.
namespace {

constexpr std::uint64_t kLookPast = 8;

bool is_json_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// The index in bytes of the first quote or backslash from `from` on, or the
// size: inside a string nothing else matters to the scanner.
// One pass, eight bytes at a time: the names of a listing are short, and two
// library searches over each cost more than the bytes they pass.
std::size_t next_quote_or_backslash(std::string_view bytes, std::size_t from) {
  std::size_t i = from;
  while (bytes.size() - i >= 8) {
    const std::uint64_t word = load_word(bytes.data() + i);
    if (word_has_byte(word, '"') || word_has_byte(word, '\\')) break;
    i += 8;
  }
  while (i < bytes.size() && bytes[i] != '"' && bytes[i] != '\\') ++i;
  return i;
}

}  // namespace

void EntryStream::Scanner::begin_element(char c) {
  if (c == '{' || c == '[') {
    phase = Phase::nested;
    depth = 1;
    in_string = false;
    escaped = false;
  } else if (c == '"') {
    phase = Phase::string;
    escaped = false;
  } else {
    phase = Phase::scalar;
  }
}

void EntryStream::Scanner::scan(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (!escaped && ((phase == Phase::nested && in_string) || phase == Phase::string)) {
      i = next_quote_or_backslash(bytes, i);
      if (i == bytes.size()) break;
    }
    const char c = bytes[i];
    switch (phase) {
      case Phase::start:
        if (!is_json_ws(c)) phase = c == '[' ? Phase::between : Phase::rest;
        break;
      case Phase::between:
        if (is_json_ws(c) || c == ',') break;
        if (c == ']') {
          phase = Phase::rest;
          break;
        }
        begin_element(c);
        break;
      case Phase::nested:
        if (in_string) {
          if (escaped) {
            escaped = false;
          } else if (c == '\\') {
            escaped = true;
          } else if (c == '"') {
            in_string = false;
          }
        } else if (c == '"') {
          in_string = true;
        } else if (c == '{' || c == '[') {
          ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
          phase = Phase::after_element;
        }
        break;
      case Phase::string:
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          phase = Phase::after_element;
        }
        break;
      case Phase::scalar:
        if (!is_json_ws(c) && c != ',' && c != ']' && c != '}') break;
        phase = Phase::after_element;
        [[fallthrough]];  // this byte is the first after the element
      case Phase::after_element:
        if (is_json_ws(c)) break;
        whole.push_back(offset + i + 1 + kLookPast);
        phase = c == ',' ? Phase::between : Phase::rest;
        break;
      case Phase::rest:
        break;
    }
  }
  offset += bytes.size();
  while (!whole.empty() && whole.front() <= offset) {
    whole.pop_front();
    ++ready;
  }
}

EntryStream::EntryStream(std::function<void(Entry&)> each)
    : each_(std::move(each)), reader_(std::make_unique<json::Reader>([this] { return pull(); })) {}

EntryStream::~EntryStream() = default;

Result<std::string_view> EntryStream::pull() {
  std::string().swap(current_);  // the reader is done with it
  if (pieces_.empty()) {
    if (ended_) return std::string_view();
    return Error("the listing was read past the bytes received");  // never: see Scanner
  }
  current_ = std::move(pieces_.front());
  pieces_.pop_front();
  return std::string_view(current_);
}

Status EntryStream::step() {
  if (!begun_) {
    begun_ = true;
    if (Status s = reader_->begin_array(); !s) return s;
  }
  auto more = reader_->array_next(first_);
  if (!more) return std::move(more).error();
  if (!*more) {
    done_ = true;
    return {};
  }
  if (Status s = deserialize_entry(*reader_, entry_); !s) return s;
  ++read_;
  each_(entry_);
  return {};
}

Status EntryStream::feed(std::string piece) {
  if (failed_) return *failed_;
  scanner_.scan(piece);
  if (!piece.empty()) pieces_.push_back(std::move(piece));
  while (!done_ && read_ < scanner_.ready) {
    if (Status s = step(); !s) {
      failed_ = std::move(s).error();
      return *failed_;
    }
  }
  return {};
}

Status EntryStream::end() {
  if (failed_) return *failed_;
  ended_ = true;
  while (!done_) {
    if (Status s = step(); !s) {
      failed_ = std::move(s).error();
      return *failed_;
    }
  }
  if (Status s = reader_->finish(); !s) {
    failed_ = std::move(s).error();
    return *failed_;
  }
  return {};
}

Status read_entries(std::vector<std::string>& blocks, const std::function<void(Entry&)>& each) {
  EntryStream stream(each);
  for (std::string& block : blocks) {
    if (Status s = stream.feed(std::exchange(block, std::string())); !s) return s;
  }
  return stream.end();
}

Result<Entry> deserialize_entry_body(std::string_view body) {
  Entry e;
  Status st = json::read_whole(body, [&](json::Reader& r) { return deserialize_entry(r, e); });
  if (!st) return st.error();
  return e;
}

void serialize_entry(const Entry& e, json::Writer& w) {
  w.begin_object();
  w.key("id").string(e.id);
  w.key("path").string(e.path);
  w.key("name").string(e.name);
  w.key("is_dir").boolean(e.is_dir);
  w.key("size").i64(e.size);
  w.key("hash").optional_string(e.hash);
  w.key("mtime").i64(e.mtime);
  w.key("version").i64(e.version);
  w.key("perms").optional_i64(e.perms);
  w.key("shared_by").optional_string(e.shared_by);
  w.key("share_count").i64(e.share_count);
  w.key("modified_by").optional_string(e.modified_by);
  w.key("origin_via").optional_string(e.origin_via);
  w.key("origin_device").optional_string(e.origin_device);
  w.end_object();
}

std::string entry_to_json(const Entry& e) {
  json::Writer w;
  serialize_entry(e, w);
  return std::move(w).take();
}

}  // namespace ostrel
