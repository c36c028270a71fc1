#include "engine/state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "engine/fs_calls.hpp"
#include "support/os_error.hpp"
#include "json/json.hpp"
#include "json/record.hpp"

namespace ostrel {

namespace {

using json::Presence;

constexpr json::Record kBaseRecord{"Base", {
    json::custom<Base>("hash", Presence::required,
                       [](json::Reader& r, Base& b) -> Status {
                         std::string hash;
                         if (Status st = r.read_string(hash); !st) return st;
                         b.hash = StoredHash(hash);
                         return {};
                       }),
    json::member<&Base::size>("size"),
    json::member<&Base::mtime_ms>("mtime_ms"),
}};

constexpr json::Record kStateRecord{"State", {
    json::custom<State>("files", Presence::required,
                        [](json::Reader& r, State& s) -> Status {
                          return r.read_map([&](std::string&& key) -> Status {
                            Base b;
                            if (Status st = kBaseRecord.read(r, b); !st) return st;
                            // A saved state lists its paths in ascending order: each goes in at
                            // the end in constant time. A repeated path keeps the later value.
                            s.files.insert_or_assign(key, std::move(b));
                            return {};
                          });
                        }),
    json::custom<State>("conflicts", Presence::optional,
                        [](json::Reader& r, State& s) -> Status {
                          return r.read_map([&](std::string&& key) -> Status {
                            std::string original;
                            if (Status st = r.read_string(original); !st) return st;
                            s.conflicts.insert_or_assign(s.conflicts.end(), std::move(key), std::move(original));
                            return {};
                          });
                        }),
    json::custom<State>("dirs", Presence::optional,
                        [](json::Reader& r, State& s) -> Status {
                          return r.read_array([&]() -> Status {
                            std::string dir;
                            if (Status st = r.read_string(dir); !st) return st;
                            s.dirs.insert(s.dirs.end(), std::move(dir));
                            return {};
                          });
                        }),
    json::member<&State::earlier_pairing>("earlier_pairing", Presence::optional),
}};

Status read_state(json::Reader& r, State& s) { return kStateRecord.read(r, s); }

Status write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error_from_errno();
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

namespace {

// Text written through a cursor. Each piece first asks for room for its
// longest form. Without a sink the text grows in memory; with one, the block
// so far is handed to the sink whenever the next piece might not fit, so that
// a large state goes out through one block that stays in the cache instead of
// a text of its whole size.
class TextOut {
 public:
  using Sink = std::function<Status(std::string_view)>;

  explicit TextOut(std::size_t expected, Sink sink = nullptr) : sink_(std::move(sink)) {
    text_.resize(std::max<std::size_t>(expected, 64));
    p_ = text_.data();
  }
  // Room for n more bytes.
  void room(std::size_t n) {
    auto used = static_cast<std::size_t>(p_ - text_.data());
    if (text_.size() - used >= n) return;
    if (sink_) {
      flush();
      used = 0;
      if (text_.size() >= n) return;
    }
    text_.resize(std::max(2 * text_.size(), used + n));
    p_ = text_.data() + used;
  }
  void put(char c) { *p_++ = c; }
  void put(std::string_view s) { p_ = std::copy(s.begin(), s.end(), p_); }
  void quoted(std::string_view s) { p_ = json::write_quoted(p_, s); }
  void hash(const StoredHash& h) {
    if (h.is_digest()) {
      put('"');
      p_ = h.write_to(p_);
      put('"');
    } else {
      quoted(h.str());
    }
  }
  template <class N>
  void number(N v) {
    p_ = std::to_chars(p_, p_ + 24, v).ptr;
  }
  // Without a sink: the whole text.
  std::string take() && {
    text_.resize(static_cast<std::size_t>(p_ - text_.data()));
    return std::move(text_);
  }
  // With a sink: the rest handed over; the first error of the sink, if any
  // (nothing more was handed to it after that).
  Status finish() {
    flush();
    return status_;
  }

 private:
  void flush() {
    const auto used = static_cast<std::size_t>(p_ - text_.data());
    if (used > 0 && status_) status_ = sink_(std::string_view(text_.data(), used));
    p_ = text_.data();
  }

  Sink sink_;
  Status status_;
  std::string text_;
  char* p_;
};

// The member that marks a state left by an earlier pairing, written only then.
constexpr std::string_view kEarlierPairing = ",\"earlier_pairing\":true";

// The compact JSON text of the state, through out.
void write_state(TextOut& out, const State& state) {
  // A quoted text takes at most json::quoted_size_bound of its length, a
  // number 20 characters.
  constexpr std::size_t kNumber = 24;
  out.room(16);
  out.put("{\"files\":{");
  bool first = true;
  for (const auto& [path, b] : state.files) {
    out.room(json::quoted_size_bound(path.size()) + json::quoted_size_bound(b.hash.size()) + 2 * kNumber + 40);
    if (!first) out.put(',');
    first = false;
    out.quoted(path);
    out.put(":{\"hash\":");
    out.hash(b.hash);
    out.put(",\"size\":");
    out.number(b.size);
    out.put(",\"mtime_ms\":");
    out.number(b.mtime_ms);
    out.put('}');
  }
  out.room(32);
  out.put("},\"conflicts\":{");
  first = true;
  for (const auto& [copy, original] : state.conflicts) {
    out.room(json::quoted_size_bound(copy.size()) + json::quoted_size_bound(original.size()) + 2);
    if (!first) out.put(',');
    first = false;
    out.quoted(copy);
    out.put(':');
    out.quoted(original);
  }
  out.room(32);
  out.put("},\"dirs\":[");
  first = true;
  for (const auto& d : state.dirs) {
    out.room(json::quoted_size_bound(d.size()) + 1);
    if (!first) out.put(',');
    first = false;
    out.quoted(d);
  }
  out.room(2 + kEarlierPairing.size());
  out.put(']');
  if (state.earlier_pairing) out.put(kEarlierPairing);
  out.put('}');
}

// The block of a state written to its file or read from it.
constexpr std::size_t kBlock = 256 * 1024;

}  // namespace

std::string state_to_json(const State& state) {
  TextOut out(state.files.size() * 160 + state.dirs.size() * 40 + 64);
  write_state(out, state);
  return std::move(out).take();
}

namespace {

// A reader of exactly the form state_to_json writes (no white space, members
// in its order, strings without escapes, plain non-negative integers), much
// faster than the general reader for the large files a big folder gives. It
// accepts nothing the general reader would refuse, and gives up (false) at the
// first byte that leaves that form, for the general reader to decide.
//
// It reads a whole text, or a file block by block through one buffer that
// stays in the cache (grown only for an entry longer than a block). Each step
// of the grammar is parsed from the bytes at hand; a step that does not
// complete in them, or leaves none to look at next, is parsed again with more.
class CanonicalReader {
 public:
  explicit CanonicalReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}
  CanonicalReader(int fd, std::size_t block)
      : fd_(fd), eof_(false), buf_(std::make_unique_for_overwrite<char[]>(block)), cap_(block) {
    p_ = end_ = buf_.get();
  }

  bool read(State& s) {
    if (!step([&] { return lit("{\"files\":{"); })) return false;
    if (!peek('}')) {
      for (;;) {
        std::string_view key, hash;
        std::uint64_t size = 0;
        std::int64_t mtime_ms = 0;
        if (!step([&] {
              return str_view(key) && lit(":{\"hash\":") && str_view(hash) && lit(",\"size\":") && u64(size) &&
                     lit(",\"mtime_ms\":") && i64(mtime_ms) && lit("}");
            }))
          return false;
        s.files.insert_or_assign(key, Base{StoredHash(hash), size, mtime_ms});
        if (!peek(',')) break;
        ++p_;
      }
    }
    if (!step([&] { return lit("},\"conflicts\":{"); })) return false;
    if (!peek('}')) {
      for (;;) {
        std::string_view copy, original;
        if (!step([&] { return str_view(copy) && lit(":") && str_view(original); })) return false;
        s.conflicts.insert_or_assign(s.conflicts.end(), std::string(copy), std::string(original));
        if (!peek(',')) break;
        ++p_;
      }
    }
    if (!step([&] { return lit("},\"dirs\":["); })) return false;
    if (!peek(']')) {
      for (;;) {
        std::string_view dir;
        if (!step([&] { return str_view(dir); })) return false;
        s.dirs.insert(s.dirs.end(), std::string(dir));
        if (!peek(',')) break;
        ++p_;
      }
    }
    return step([&] {
             if (!lit("]")) return false;
             if (lit(kEarlierPairing)) s.earlier_pairing = true;
             return lit("}");
           }) &&
           p_ == end_;
  }

 private:
  // Runs parse from here until it succeeds with a byte after it, or at the end
  // of the text; false when it fails there. The views it made stay valid until
  // the next step.
  template <class Parse>
  bool step(Parse parse) {
    for (;;) {
      const char* start = p_;
      if (parse() && (p_ < end_ || eof_)) return true;
      if (eof_) return false;
      p_ = start;
      if (!refill()) return false;
    }
  }

  // Keeps the bytes from p_ on at the start of the buffer and reads after them.
  bool refill() {
    const auto kept = static_cast<std::size_t>(end_ - p_);
    if (kept == cap_) {
      auto bigger = std::make_unique_for_overwrite<char[]>(2 * cap_);
      std::memcpy(bigger.get(), p_, kept);
      buf_ = std::move(bigger);
      cap_ *= 2;
    } else {
      std::memmove(buf_.get(), p_, kept);
    }
    ssize_t n;
    do {
      n = ::read(fd_, buf_.get() + kept, cap_ - kept);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    eof_ = n == 0;
    p_ = buf_.get();
    end_ = p_ + kept + n;
    return true;
  }

  bool peek(char c) const { return p_ < end_ && *p_ == c; }

  bool lit(std::string_view l) {
    if (static_cast<std::size_t>(end_ - p_) < l.size() || std::memcmp(p_, l.data(), l.size()) != 0) return false;
    p_ += l.size();
    return true;
  }

  // A string without escapes, as it stands in the text.
  bool str_view(std::string_view& out) {
    if (!peek('"')) return false;
    const char* start = ++p_;
    unsigned char high = 0;  // any byte of a multi-byte character sets the top bit
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c == '\\' || c < 0x20) return false;  // escapes and the like: the general reader's
      high |= c;
      ++p_;
    }
    if (p_ == end_) return false;
    const std::string_view v(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    if ((high & 0x80) && !json::is_valid_utf8(v)) return false;
    out = v;
    return true;
  }

  bool u64(std::uint64_t& out) {
    const char* start = p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9' || (*p_ == '0' && p_ + 1 < end_ && p_[1] >= '0' && p_[1] <= '9'))
      return false;
    const auto r = std::from_chars(p_, end_, out);
    if (r.ec != std::errc() || r.ptr == start) return false;
    p_ = r.ptr;
    // A fraction or an exponent is the general reader's to judge.
    return p_ == end_ || (*p_ != '.' && *p_ != 'e' && *p_ != 'E');
  }

  bool i64(std::int64_t& out) {
    std::uint64_t v = 0;
    if (!u64(v) || v > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(v);
    return true;
  }

  int fd_ = -1;
  bool eof_ = true;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;
  const char* p_;
  const char* end_;
};

// The state in a text of any accepted form, by the general reader.
std::optional<State> read_general(std::string_view text) {
  State s;
  if (!json::read_whole(text, [&](json::Reader& r) { return read_state(r, s); })) return std::nullopt;
  return s;
}

}  // namespace

std::optional<State> state_from_json(std::string_view text) {
  {
    State fast;
    if (CanonicalReader(text).read(fast)) return fast;
  }
  return read_general(text);
}

namespace {

// The folder holding path flushed: the entries renamed in it are on the disk.
Status flush_folder_of(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error_from_errno();
  Status flushed;
  if (fs_calls().fsync(fd) != 0) flushed = os_error_from_errno();
  ::close(fd);
  return flushed;
}

}  // namespace

Status save_state(const State& state, const std::filesystem::path& path) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  // Private to the user, like client.json; also a temporary file left behind
  // by an older version, which the rename then makes the state file.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return os_error_from_errno();
  if (::fchmod(fd, 0600) != 0) {
    Status failed = os_error_from_errno();
    ::close(fd);
    return failed;
  }
  TextOut out(kBlock, [fd](std::string_view block) { return write_all(fd, block); });
  write_state(out, state);
  Status written = out.finish();
  // Its bytes on the disk before the name takes them, and the new name on the
  // disk before the caller goes on: a power cut leaves the old state or the
  // new one, whole.
  FsCalls& calls = fs_calls();
  if (written && calls.fdatasync(fd) != 0) written = os_error_from_errno();
  if (::close(fd) != 0 && written) written = os_error_from_errno();
  if (!written) return written;
  if (calls.renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), 0) != 0) return os_error_from_errno();
  return flush_folder_of(path);
}

std::optional<State> read_saved_form(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  State s;
  const bool read = CanonicalReader(fd, kBlock).read(s);
  ::close(fd);
  if (!read) return std::nullopt;
  return s;
}

State load_state(const std::filesystem::path& path) {
  if (auto saved = read_saved_form(path)) return std::move(*saved);
  // Another form: the whole text, for the general reader.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  // Read straight into a buffer sized from the file's length (and grown if
  // the file grew meanwhile), left uninitialised: the read fills it.
  struct stat st;
  std::size_t cap = 65536;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) cap = static_cast<std::size_t>(st.st_size) + 1;
  auto text = std::make_unique_for_overwrite<char[]>(cap);
  std::size_t used = 0;
  for (;;) {
    if (used == cap) {
      auto bigger = std::make_unique_for_overwrite<char[]>(2 * cap);
      std::memcpy(bigger.get(), text.get(), used);
      text = std::move(bigger);
      cap *= 2;
    }
    const ssize_t n = ::read(fd, text.get() + used, cap - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return {};
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // No separate check of the whole text for UTF-8: the reader checks every
  // string it reads, and outside strings only ASCII is accepted anyway.
  return read_general(std::string_view(text.get(), used)).value_or(State{});
}

}  // namespace ostrel
