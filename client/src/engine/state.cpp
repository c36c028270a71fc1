#include "engine/state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "engine/os_error.hpp"
#include "support/json.hpp"

namespace ostrel {

namespace {

constexpr std::array<json::FieldSpec, 3> kStateFields = {{
    {"files", json::Presence::required},
    {"conflicts", json::Presence::optional},
    {"dirs", json::Presence::optional},
}};
constexpr json::RecordSpec kStateSpec{"State", kStateFields};

constexpr std::array<json::FieldSpec, 3> kBaseFields = {{
    {"hash", json::Presence::required},
    {"size", json::Presence::required},
    {"mtime_ms", json::Presence::required},
}};
constexpr json::RecordSpec kBaseSpec{"Base", kBaseFields};

Status read_base(json::Reader& r, Base& b) {
  return r.read_record(kBaseSpec, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: return r.read_string(b.hash);
      case 1: return r.read_u64(b.size);
      default: return r.read_i64(b.mtime_ms);
    }
  });
}

Status read_state(json::Reader& r, State& s) {
  return r.read_record(kStateSpec, [&](std::size_t i) -> Status {
    switch (i) {
      case 0:
        return r.read_map([&](std::string&& key) -> Status {
          Base b;
          if (Status st = read_base(r, b); !st) return st;
          s.files.insert_or_assign(std::move(key), std::move(b));  // a repeated path keeps the later value
          return {};
        });
      case 1:
        return r.read_map([&](std::string&& key) -> Status {
          std::string original;
          if (Status st = r.read_string(original); !st) return st;
          s.conflicts.insert_or_assign(std::move(key), std::move(original));
          return {};
        });
      default:
        return r.read_array([&]() -> Status {
          std::string dir;
          if (Status st = r.read_string(dir); !st) return st;
          s.dirs.insert(std::move(dir));
          return {};
        });
    }
  });
}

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

std::string state_to_json(const State& state) {
  json::Writer w(json::Layout::compact);
  w.begin_object();
  w.key("files").begin_object();
  for (const auto& [path, b] : state.files) {
    w.key(path).begin_object();
    w.key("hash").string(b.hash);
    w.key("size").u64(b.size);
    w.key("mtime_ms").i64(b.mtime_ms);
    w.end_object();
  }
  w.end_object();
  w.key("conflicts").begin_object();
  for (const auto& [copy, original] : state.conflicts) w.key(copy).string(original);
  w.end_object();
  w.key("dirs").begin_array();
  for (const auto& d : state.dirs) w.string(d);
  w.end_array();
  w.end_object();
  return std::move(w).take();
}

std::optional<State> state_from_json(std::string_view text) {
  State s;
  if (!json::read_whole(text, [&](json::Reader& r) { return read_state(r, s); })) return std::nullopt;
  return s;
}

Status save_state(const State& state, const std::filesystem::path& path) {
  const std::string text = state_to_json(state);
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return os_error_from_errno();
  Status written = write_all(fd, text);
  if (::close(fd) != 0 && written) written = os_error_from_errno();
  if (!written) return written;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return os_error_from_errno();
  return {};
}

State load_state(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return {};
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!json::is_valid_utf8(text)) return {};
  return state_from_json(text).value_or(State{});
}

}  // namespace ostrel
