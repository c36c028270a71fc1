/*
 * Reads, migrates and writes the client's JSON configuration. Loading goes from file bytes through
 * the JSON records to a ClientConfig, whose server address is then normalised and whose old fields
 * are folded into `folders`. Saving turns the record back into text and swaps it in by a rename.
 * No configuration is cached, so a change has to hold one recursive lock from its load to its
 * save, as update_config does; otherwise a save in between would be overwritten. The copy kept
 * after logging out has its own file and simpler read and write paths.
 */
#include "config/client_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "config/config_paths.hpp"
#include "support/os_error.hpp"
#include "hash/blake3.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "text/unicode.hpp"
#include "text/url.hpp"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

// ---- reading ----

using json::Presence;

// An entry without `id` is accepted; the field then stays empty until migrate_config derives one
// from `local`.
constexpr json::Record kFolderRecord{"SyncFolder", {
    json::member<&SyncFolder::id>("id", Presence::optional),
    json::custom<SyncFolder>("local", Presence::required,
                             [](json::Reader& r, SyncFolder& f) -> Status {
                               std::string local;
                               if (Status s = r.read_string(local, "path string"); !s) return s;
                               f.local = fs::path(std::move(local));
                               return {};
                             }),
    json::member<&SyncFolder::remote>("remote"),
    json::member<&SyncFolder::unsynced>("unsynced", Presence::optional),
}};

// `sync` and the top-level `unsynced` are still read here although config_to_json does not write
// them; migrate_config moves their contents into `folders`.
constexpr json::Record kConfigRecord{"ClientConfig", {
    json::member<&ClientConfig::server>("server"),
    json::member<&ClientConfig::login>("login"),
    json::member<&ClientConfig::token>("token"),
    json::member<&ClientConfig::device_id>("device_id", Presence::optional_in_object),
    json::member<&ClientConfig::instance_id>("instance_id"),
    json::member<&ClientConfig::device_name>("device_name", Presence::optional),
    json::custom<ClientConfig>("sync", Presence::optional,
                               [](json::Reader& r, ClientConfig& c) -> Status {
                                 return r.read_optional(c.sync,
                                                        [&](SyncFolder& f) { return kFolderRecord.read(r, f); });
                               }),
    json::custom<ClientConfig>("folders", Presence::optional,
                               [](json::Reader& r, ClientConfig& c) -> Status {
                                 // Starts from an empty list, so the result holds the array's
                                 // elements and nothing the record held before.
                                 c.folders.clear();
                                 return r.read_array([&]() -> Status {
                                   SyncFolder f;
                                   if (Status s = kFolderRecord.read(r, f); !s) return s;
                                   c.folders.push_back(std::move(f));
                                   return {};
                                 });
                               }),
    json::member<&ClientConfig::full_interval_secs>("full_interval_secs", Presence::optional),
    json::member<&ClientConfig::paused_since>("paused_since", Presence::optional),
    json::member<&ClientConfig::excludes>("excludes", Presence::optional),
    json::member<&ClientConfig::unsynced>("unsynced", Presence::optional),
}};

Status read_config(json::Reader& r, ClientConfig& c) { return kConfigRecord.read(r, c); }

// ---- files ----

Result<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error_from_errno();
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any byte arrived; nothing is lost by trying again.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return os_error_from_errno(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Writes `text` to a new file `path` of mode 0600, replacing whatever had that
// name (a symbolic link is replaced, never written through); with `sync`, the
// data is flushed to the disk before the file is closed.
Status write_private_file(const fs::path& path, std::string_view text, bool sync) {
  ::unlink(path.c_str());  // a failure shows in the exclusive creation below
  // O_EXCL makes creation fail if the name still exists, whether the unlink failed or something
  // took the name since, so an existing file is never opened and written.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return os_error_from_errno();
  // Taking the error by value fixes errno at the call, before close can change it.
  auto fail = [&](int err) -> Status {
    ::close(fd);
    return os_error_from_errno(err);
  };
  // Exactly 0600 whatever the umask.
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  const char* p = text.data();
  std::size_t left = text.size();
  // write may accept only part of the data, so the loop advances by what was taken until nothing
  // is left.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The flush has to precede the rename in replace_private_file; otherwise a power loss could
  // leave the final name on a file whose data never reached the disk.
  if (sync && ::fsync(fd) != 0) return fail(errno);
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return os_error_from_errno();
  return {};
}

// Flushes the directory entry so that a completed rename survives a power loss. Errors are
// ignored: by then the new file is already in place. An empty `dir` means a bare file name, hence
// the current directory.
void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Text for the file: our strings normally hold valid UTF-8 already; anything
// else is repaired so that the file always reads back.
std::string_view text_of(std::string_view s, std::string& repaired) {
  // The view returned points either into `s` or into `repaired`, so both must outlive its use, and
  // reusing `repaired` for another text invalidates the earlier view.
  if (is_valid_utf8(s)) return s;
  repaired = utf8_lossy(s);
  return repaired;
}

// Recursive because update_config holds it while save_config, on the same thread, locks it again;
// a plain mutex would deadlock there.
std::recursive_mutex& config_mutex() {
  static std::recursive_mutex m;
  return m;
}

}  // namespace

Result<ClientConfig> parse_config(std::string_view bytes) {
  ClientConfig c;
  if (Status s = json::read_whole(bytes, [&](json::Reader& r) { return read_config(r, c); }); !s) {
    return std::move(s).error();
  }
  return c;
}

Result<ClientConfig> load_config() {
  auto path = config_path();
  if (!path) return std::move(path).error();
  auto bytes = read_file(*path);
  if (!bytes) {
    return Error("poste non connecté : lancer `ostrel-client login`", std::move(bytes).error());
  }
  auto c = parse_config(*bytes);
  if (!c) return c;
  c->server = normalize_server(c->server);
  migrate_config(*c);
  return c;
}

std::optional<ClientConfig> try_load_config() {
  auto c = load_config();
  if (!c) return std::nullopt;
  return std::move(c).value();
}

std::optional<ClientConfig> load_logged_out_config() {
  auto path = logged_out_config_path();
  if (!path) return std::nullopt;
  auto bytes = read_file(*path);
  if (!bytes) return std::nullopt;
  auto c = parse_config(*bytes);
  if (!c) return std::nullopt;
  migrate_config(*c);
  return std::move(c).value();
}

Result<std::string> config_to_json(const ClientConfig& c) {
  json::Writer w(json::Layout::pretty);
  std::string tmp;
  // All calls share `tmp`, so each view must be handed to the writer before the next call. Keeping
  // two of them at once could leave the first one dangling.
  auto text = [&](std::string_view s) { return text_of(s, tmp); };
  auto list = [&](const std::vector<std::string>& v) {
    w.begin_array();
    for (const auto& s : v) w.string(text(s));
    w.end_array();
  };
  w.begin_object();
  w.key("server").string(text(c.server));
  w.key("login").string(text(c.login));
  w.key("token").string(text(c.token));
  w.key("device_id");
  if (c.device_id) {
    w.string(text(*c.device_id));
  } else {
    w.null();
  }
  w.key("instance_id").string(text(c.instance_id));
  w.key("device_name").string(text(c.device_name));
  w.key("folders").begin_array();
  for (const auto& f : c.folders) {
    const std::string& local = f.local.native();
    // Unlike the other strings, a path is refused and not repaired: replacement characters would
    // make it name a different folder.
    if (!is_valid_utf8(local)) return Error("path contains invalid UTF-8 characters");
    w.begin_object();
    w.key("id").string(text(f.id));
    w.key("local").string(local);
    w.key("remote").string(text(f.remote));
    w.key("unsynced");
    list(f.unsynced);
    w.end_object();
  }
  w.end_array();
  w.key("full_interval_secs").u64(c.full_interval_secs);
  w.key("paused_since").optional_i64(c.paused_since);
  w.key("excludes");
  list(c.excludes);
  w.end_object();
  return std::move(w).take();
}

Status replace_private_file(const fs::path& path, std::string_view text) {
  // One writer at a time per process: two writers of one file share its
  // temporary name.
  static std::mutex writing;
  std::lock_guard<std::mutex> hold(writing);
  fs::path tmp = path;
  // Appends to the file name itself, so client.json gives client.json.tmp in the same directory. A
  // rename replaces its target atomically only within one file system.
  tmp += ".tmp";
  if (Status s = write_private_file(tmp, text, true); !s) return s;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // The error is built before the unlink, which could overwrite errno.
    Status failed = os_error_from_errno();
    ::unlink(tmp.c_str());
    return failed;
  }
  sync_dir(path.parent_path());
  return {};
}

Status save_config(const ClientConfig& config) {
  auto lock = lock_config();
  auto path = config_path();
  if (!path) return std::move(path).error();
  auto text = config_to_json(config);
  if (!text) return std::move(text).error();
  return replace_private_file(*path, *text);
}

Status write_logged_out_config(const ClientConfig& config) {
  auto path = logged_out_config_path();
  if (!path) return std::move(path).error();
  auto text = config_to_json(config);
  if (!text) return std::move(text).error();
  return write_private_file(*path, *text, false);
}

std::unique_lock<std::recursive_mutex> lock_config() {
  return std::unique_lock<std::recursive_mutex>(config_mutex());
}

Result<ClientConfig> update_config(const std::function<Status(ClientConfig&)>& change) {
  auto lock = lock_config();
  auto c = load_config();
  if (!c) return c;
  // A failing `change` may have altered the record halfway, but only this local copy, which is
  // dropped here; the file keeps its former content.
  if (Status s = change(*c); !s) return std::move(s).error();
  if (Status s = save_config(*c); !s) return std::move(s).error();
  return c;
}

Result<ClientConfig> set_paused(bool paused, std::int64_t now_secs) {
  return update_config([&](ClientConfig& c) -> Status {
    // Pausing twice keeps the first time: with `paused_since` at 100, a second pause at 200 leaves
    // 100. A negative clock value is stored as 0.
    if (!paused) {
      c.paused_since.reset();
    } else if (!c.paused_since) {
      c.paused_since = std::max<std::int64_t>(now_secs, 0);
    }
    return {};
  });
}

Result<ClientConfig> set_paused(bool paused) {
  // The wall clock is used because the value is saved to disk and must still mean something after
  // a restart, which a steady clock's does not.
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return set_paused(paused, static_cast<std::int64_t>(secs));
}

namespace {

// Leading white space, and the whole trailing run of white space and '/',
// removed at once.
std::string_view trim_address(std::string_view text) {
  text = trim_white_space(text);
  // Removing slashes can expose blanks and the reverse, so both steps repeat until the length
  // stops changing. "srv/ / " is first cut to "srv/ /", then to "srv/", then to "srv", and the
  // next round changes nothing.
  for (;;) {
    const std::size_t before = text.size();
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    text = trim_white_space_end(text);
    if (text.size() == before) return text;
  }
}

}  // namespace

// Trimmed; a text that parses as a URL becomes its serialisation, trimmed
// again (a serialisation has no blank at either end, and only an empty path
// gives it a trailing '/'). What comes out is trimmed and, when it parses,
// already serialised: a second application changes nothing.
std::string normalize_server(std::string_view text) {
  const std::string_view trimmed = trim_address(text);
  auto url = parse_url(trimmed);
  if (!url) return std::string(trimmed);
  const std::string href = url->href();
  return std::string(trim_address(href));
}

void migrate_config(ClientConfig& c) {
  std::optional<SyncFolder> old = std::move(c.sync);
  // Moving out of an optional leaves it engaged with a moved-from value, so it needs an explicit
  // reset.
  c.sync.reset();
  // When `folders` already has entries, the old single folder and the top-level `unsynced` are
  // dropped, not merged.
  if (old && c.folders.empty()) {
    for (auto& u : c.unsynced) old->unsynced.push_back(std::move(u));
    c.folders.push_back(std::move(*old));
  }
  c.unsynced.clear();
  // Runs last so that a folder just taken over from `sync` gets its id too. Existing ids are kept,
  // so migrating a second time changes nothing.
  for (auto& f : c.folders) {
    if (f.id.empty()) f.id = folder_id_for(f.local);
  }
}

std::string folder_id_for(const fs::path& local) {
  // The path is hashed as written, without normalising it: the same folder spelt with and without
  // a trailing slash gets two different ids.
  return blake3_hex(utf8_lossy(local.native())).substr(0, 12);
}

std::uint64_t full_pass_period_secs(const ClientConfig& config) {
  // 0 gives 10, 300 stays 300 and 100000 gives 86400. The record is left untouched, so a later
  // save writes back the value the user had.
  return std::clamp(config.full_interval_secs, kMinFullPassSecs, kMaxFullPassSecs);
}

}  // namespace ostrel
