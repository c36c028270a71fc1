// A synced folder's status as the engine reports it, with its companions: the
// engine state, one line of recent activity and one problem shown to the user.
//
// FolderStatus is the unit of every report: published to the desktop host,
// combined with the other folders' records into status.json, and summarised into
// the device heartbeat. Every JSON form keeps the fields in declaration order;
// absent optional values are null. Times are whole Unix seconds (0 before 1970).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

namespace json {
class Writer;
}

enum class SyncState : std::uint8_t { up_to_date = 0, syncing = 1, blocked = 2, sleeping = 3, stopped = 4, paused = 5 };

// "up_to_date", "syncing", "blocked", "sleeping", "stopped", "paused".
const char* to_string(SyncState state);

// The state's rank when several folders are combined (higher wins).
int state_rank(SyncState state);

struct RecentEvent {
  std::int64_t ts = 0;
  std::string kind;  // up, down, del_local, del_remote, conflict, error
  std::string path;  // folder-relative; a folder's path ends with `/`
  friend bool operator==(const RecentEvent&, const RecentEvent&) = default;
};

struct Issue {
  std::string kind;  // mass_delete, conflict, error
  std::string path;
  std::optional<std::string> original;
  std::string message;
  std::string folder;
  friend bool operator==(const Issue&, const Issue&) = default;
};

inline constexpr std::size_t kMaxRecent = 30;

struct FolderStatus {
  SyncState state = SyncState::syncing;
  std::int64_t pending = 0;
  std::optional<std::int64_t> last_sync_ok_at;
  std::optional<std::string> last_error;
  bool realtime = false;
  bool needs_login = false;
  std::string server;
  std::string login;
  std::string local;
  std::string remote;
  std::deque<RecentEvent> recent;  // newest first, at most kMaxRecent
  std::vector<Issue> issues;
  std::int64_t updated_at = 0;
  std::string folder;
  friend bool operator==(const FolderStatus&, const FolderStatus&) = default;
};

// Adds {ts = now (wall clock), kind, path} at the front of recent, keeping at
// most kMaxRecent events.
void push_recent(FolderStatus& status, std::string_view kind, std::string path);
// The same with an explicit time.
void push_recent_at(FolderStatus& status, std::int64_t ts, std::string_view kind, std::string path);

// Writes the state as its JSON string.
void serialize_sync_state(json::Writer& w, SyncState state);

// Into an object being written: the member "state" with the state's text.
void write_state_field(json::Writer& w, SyncState state);

// Into an array being written: one event as {"ts":..,"kind":..,"path":..}.
void write_recent_event(json::Writer& w, const RecentEvent& event);

// One issue as an object with its five keys in order.
void write_issue(json::Writer& w, const Issue& issue);

// The whole record as an object with its fourteen keys in order.
void write_folder_status(json::Writer& w, const FolderStatus& status);

// The text of status.json: the record pretty-printed with a two-space indent,
// no line break after the final brace.
std::string status_to_pretty_json(const FolderStatus& status);

// The combination of several folders' records; the order of the list matters.
// One record gives a copy of it. The list must not be empty.
FolderStatus aggregate_status(const std::vector<FolderStatus>& statuses);

}  // namespace ostrel
