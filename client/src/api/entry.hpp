// One file or folder of the server's tree as the API describes it, with its strict JSON
// reader and its compact writer.
//
// Reading follows the rules of every server record: unknown keys skipped, a repeated key
// refused ("duplicate field `k`"), the seven required keys checked ("missing field `k`"),
// the array form accepted, integers exact in the signed 64-bit range. A listing is read in
// one pass over the body, with no document tree. Writing gives all 14 keys in order, the
// absent optional values as null, without white space.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace ostrel {

namespace json {
class Reader;
class Writer;
}  // namespace json

struct Entry {
  std::string id;
  std::string path;  // relative, '/'-separated, no leading '/'
  std::string name;  // last segment of the path
  bool is_dir = false;
  std::int64_t size = 0;
  std::optional<std::string> hash;  // BLAKE3 as 64 lower-case hexadecimal digits
  std::int64_t mtime = 0;           // milliseconds since the Unix epoch
  std::int64_t version = 0;
  std::optional<std::int64_t> perms;  // on shares of another user: bit 2 allows writing
  std::optional<std::string> shared_by;
  std::int64_t share_count = 0;
  std::optional<std::string> modified_by;
  std::optional<std::string> origin_via;
  std::optional<std::string> origin_device;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// One entry at the reader's position.
Status deserialize_entry(json::Reader& r, Entry& out);
// A whole body holding a JSON array of entries.
Result<std::vector<Entry>> deserialize_entries(std::string_view body);
// A body holding a JSON array of entries, read while it arrives: feed() takes
// the body's pieces in order and hands each entry to `each` as soon as its
// text has come whole; end() reads what is left once the body is complete.
// Only the text of the entry being read is held, never the body. The same
// entries, errors and error positions as deserialize_entries of the pieces
// joined; after an error (which every later call returns again), the entries
// handed so far are the caller's to drop.
class EntryStream {
 public:
  explicit EntryStream(std::function<void(Entry&)> each);
  EntryStream(const EntryStream&) = delete;
  EntryStream& operator=(const EntryStream&) = delete;
  ~EntryStream();

  Status feed(std::string piece);
  Status end();

 private:
  // Finds in the bytes as they come where each element of the array ends
  // (see entry.cpp).
  struct Scanner {
    enum class Phase : unsigned char { start, between, nested, string, scalar, after_element, rest };
    Phase phase = Phase::start;
    std::uint64_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    std::uint64_t offset = 0;          // bytes scanned
    std::deque<std::uint64_t> whole;   // elements whole, not yet ready: the offset that makes them ready
    std::size_t ready = 0;             // elements the reader may read without running out of bytes
    void scan(std::string_view bytes);
    void begin_element(char c);
  };

  Result<std::string_view> pull();
  Status step();  // the next element, or the end of the array

  std::function<void(Entry&)> each_;
  std::unique_ptr<json::Reader> reader_;
  std::deque<std::string> pieces_;  // come, not yet given to the reader
  std::string current_;             // the piece the reader reads now
  Scanner scanner_;
  std::size_t read_ = 0;  // elements read
  bool begun_ = false;    // the opening bracket read
  bool first_ = true;
  bool ended_ = false;    // the body is complete
  bool done_ = false;     // the array and what follows it read
  std::optional<Error> failed_;
  Entry entry_;
};

// A body holding a JSON array of entries, given as consecutive blocks: each
// entry is handed to `each` as soon as it is read, and each block is freed once
// reading has passed it (an EntryStream fed with the blocks).
Status read_entries(std::vector<std::string>& blocks, const std::function<void(Entry&)>& each);
// A whole body holding one entry (the reply of an upload).
Result<Entry> deserialize_entry_body(std::string_view body);

void serialize_entry(const Entry& e, json::Writer& w);
std::string entry_to_json(const Entry& e);

}  // namespace ostrel
