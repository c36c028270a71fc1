// The client configuration (`ClientConfig`, its `SyncFolder`s) and client.json.
//
// client.json is pretty-printed JSON in the configuration folder. Nothing is
// kept in memory between operations: every use loads the file afresh, every
// change is load, change, save of the whole record. Loading is strict (the
// reader's exact errors, with positions), migrates files of earlier versions
// in memory (never on disk until the next save) and normalises the server
// address. Saving writes client.json.tmp (mode 0600), flushes it to disk and
// renames it over client.json, so a reader always sees a whole file.
//
// Load–change–save sequences of this process are serialised by one
// process-wide lock: update_config() and set_paused() take it, and a caller
// with a sequence of its own holds lock_config() around it (on one thread,
// never across a suspension point). save_config() takes it too, so that two
// saves never write the temporary file at the same time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/excludes.hpp"
#include "support/error.hpp"

namespace ostrel {

struct SyncFolder {
  std::string id;                    // 12 lower-case hex digits; "" in old files until migrated
  std::filesystem::path local;       // the local folder
  std::string remote;                // server folder, "" for the whole space
  std::vector<std::string> unsynced; // server sub-paths under `remote` not synchronised here

  friend bool operator==(const SyncFolder&, const SyncFolder&) = default;
};

struct ClientConfig {
  std::string server;
  std::string login;
  std::string token;
  std::optional<std::string> device_id;
  std::string instance_id;
  std::string device_name;
  std::optional<SyncFolder> sync;  // single folder of earlier versions: read, never written
  std::vector<SyncFolder> folders;
  std::uint64_t full_interval_secs = 300;  // stored as written; see full_pass_period_secs
  std::optional<std::int64_t> paused_since;
  std::vector<std::string> excludes = default_excludes();
  std::vector<std::string> unsynced;  // top-level list of earlier versions: read, never written

  friend bool operator==(const ClientConfig&, const ClientConfig&) = default;
};

// Reads client.json: parse, normalise `server`, migrate. Never writes.
// Unreadable file: "poste non connecté : lancer `ostrel-client login`" with the
// read error as cause; unparsable: the reader's error alone.
Result<ClientConfig> load_config();
// load_config with every error dropped.
std::optional<ClientConfig> try_load_config();
// Reads client.logged-out.json: parse and migrate (no normalisation); any
// failure gives nothing.
std::optional<ClientConfig> load_logged_out_config();

// Parses the bytes of a client.json (no normalisation, no migration).
Result<ClientConfig> parse_config(std::string_view bytes);

// The pretty JSON text of a configuration; fails with "path contains invalid
// UTF-8 characters" when a folder's `local` is not valid UTF-8.
Result<std::string> config_to_json(const ClientConfig& config);

// Writes the whole record to client.json by way of client.json.tmp.
Status save_config(const ClientConfig& config);

// Writes config_to_json(config) directly to client.logged-out.json (mode
// 0600), replacing an older copy. The caller blanks what must not be kept.
Status write_logged_out_config(const ClientConfig& config);

// The process-wide configuration lock (recursive: the functions here take it
// again inside). Hold it for a whole load–change–save sequence.
[[nodiscard]] std::unique_lock<std::recursive_mutex> lock_config();

// Under the lock: load_config, `change`, save_config; the saved configuration,
// or the first error (nothing written when the load or the change failed).
Result<ClientConfig> update_config(const std::function<Status(ClientConfig&)>& change);

// Pausing keeps an existing `paused_since`, else sets it to `now_secs` (0 for
// a time before 1970); resuming clears it. Returns the configuration as saved.
Result<ClientConfig> set_paused(bool paused, std::int64_t now_secs);
// The same with the wall clock's current time.
Result<ClientConfig> set_paused(bool paused);

// Trims white space at the start and every trailing run of white space and
// '/'; an absolute URL becomes its standard serialisation, trimmed the same
// way. normalize_server(normalize_server(x)) == normalize_server(x).
std::string normalize_server(std::string_view text);

// Takes `sync` and the top-level `unsynced` out of the record (an old single
// folder becomes the only folder when there is none), and gives every folder
// without `id` the id of its `local`.
void migrate_config(ClientConfig& config);

// The first 12 hex digits of the BLAKE3 hash of the path's text (invalid
// sequences as U+FFFD). Depends only on the exact text.
std::string folder_id_for(const std::filesystem::path& local);

// The full-pass period the engines use, in seconds: `full_interval_secs`
// raised to 10 and capped at one day, so that no timer arithmetic overflows.
std::uint64_t full_pass_period_secs(const ClientConfig& config);
inline constexpr std::uint64_t kMinFullPassSecs = 10;
inline constexpr std::uint64_t kMaxFullPassSecs = 24 * 60 * 60;

}  // namespace ostrel
