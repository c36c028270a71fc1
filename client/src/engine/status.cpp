/*
 * Keeps a folder's status record and turns it into JSON. Events enter at the front of a list
 * capped at kMaxRecent, and the write functions nest: the folder record calls the event, issue and
 * state writers on one shared json::Writer, so the order of the calls is the order of the keys.
 * Several records can first be folded into one of the same type, which then goes through the same
 * writers. Nothing here locks or keeps state between calls.
 */
#include "engine/status.hpp"

#include <algorithm>

#include "runtime/clock.hpp"
#include "json/json.hpp"

namespace ostrel {

const char* to_string(SyncState state) {
  switch (state) {
    case SyncState::up_to_date: return "up_to_date";
    case SyncState::syncing: return "syncing";
    case SyncState::blocked: return "blocked";
    case SyncState::sleeping: return "sleeping";
    case SyncState::stopped: return "stopped";
    case SyncState::paused: return "paused";
  }
  // Reached only by a value outside the enumerators; state_rank likewise gives such a value the
  // rank of stopped.
  return "stopped";
}

int state_rank(SyncState state) {
  switch (state) {
    case SyncState::sleeping: return 6;
    case SyncState::blocked: return 5;
    case SyncState::syncing: return 4;
    case SyncState::paused: return 3;
    case SyncState::up_to_date: return 2;
    case SyncState::stopped: return 0;
  }
  return 0;
}

// Events are not sorted by ts here: the list stays newest first only if callers add them in time
// order.
void push_recent_at(FolderStatus& status, std::int64_t ts, std::string_view kind, std::string path) {
  status.recent.push_front(RecentEvent{ts, std::string(kind), std::move(path)});
  while (status.recent.size() > kMaxRecent) status.recent.pop_back();
}

void push_recent(FolderStatus& status, std::string_view kind, std::string path) {
  push_recent_at(status, unix_now_secs(), kind, std::move(path));
}

void serialize_sync_state(json::Writer& w, SyncState state) { w.string(to_string(state)); }

void write_state_field(json::Writer& w, SyncState state) {
  w.key("state");
  serialize_sync_state(w, state);
}

void write_recent_event(json::Writer& w, const RecentEvent& event) {
  w.begin_object();
  w.key("ts").i64(event.ts);
  w.key("kind").string(event.kind);
  w.key("path").string(event.path);
  w.end_object();
}

void write_issue(json::Writer& w, const Issue& issue) {
  w.begin_object();
  w.key("kind").string(issue.kind);
  w.key("path").string(issue.path);
  w.key("original").optional_string(issue.original);
  w.key("message").string(issue.message);
  w.key("folder").string(issue.folder);
  w.end_object();
}

void write_folder_status(json::Writer& w, const FolderStatus& s) {
  w.begin_object();
  write_state_field(w, s.state);
  w.key("pending").i64(s.pending);
  w.key("last_sync_ok_at").optional_i64(s.last_sync_ok_at);
  w.key("last_error").optional_string(s.last_error);
  w.key("realtime").boolean(s.realtime);
  w.key("needs_login").boolean(s.needs_login);
  w.key("server").string(s.server);
  w.key("login").string(s.login);
  w.key("local").string(s.local);
  w.key("remote").string(s.remote);
  w.key("recent").begin_array();
  for (const auto& e : s.recent) write_recent_event(w, e);
  w.end_array();
  w.key("issues").begin_array();
  for (const auto& i : s.issues) write_issue(w, i);
  w.end_array();
  w.key("updated_at").i64(s.updated_at);
  w.key("folder").string(s.folder);
  w.end_object();
}

std::string status_to_pretty_json(const FolderStatus& status) {
  json::Writer w(json::Layout::pretty);
  write_folder_status(w, status);
  return std::move(w).take();
}

FolderStatus aggregate_status(const std::vector<FolderStatus>& statuses) {
  if (statuses.size() == 1) return statuses.front();
  // The first record supplies server, login, local and remote, which the loop never touches; this
  // is why the order of the list matters.
  FolderStatus out = statuses.front();
  out.recent.clear();
  out.issues.clear();
  std::vector<RecentEvent> recent;
  bool all_synced = true;
  std::int64_t oldest_ok = 0;
  // Tells "no time yet" from a real time of 0, which no later time could replace as the oldest.
  bool have_ok = false;
  out.last_error.reset();
  out.pending = 0;
  out.realtime = true;
  out.needs_login = false;
  for (const auto& s : statuses) {
    if (state_rank(s.state) > state_rank(out.state)) out.state = s.state;
    out.pending += s.pending;
    if (!s.last_sync_ok_at) {
      all_synced = false;
    } else if (!have_ok || *s.last_sync_ok_at < oldest_ok) {
      oldest_ok = *s.last_sync_ok_at;
      have_ok = true;
    }
    if (!out.last_error && s.last_error) out.last_error = s.last_error;
    out.realtime = out.realtime && s.realtime;
    out.needs_login = out.needs_login || s.needs_login;
    out.issues.insert(out.issues.end(), s.issues.begin(), s.issues.end());
    recent.insert(recent.end(), s.recent.begin(), s.recent.end());
    out.updated_at = std::max(out.updated_at, s.updated_at);
  }
  // Times 500, 300 and 400 give 300, the moment up to which every folder was synced; one folder
  // without a time makes the result null.
  out.last_sync_ok_at = all_synced ? std::optional<std::int64_t>(oldest_ok) : std::nullopt;
  // Stable, so events of the same second keep the order of the folders and, within a folder, their
  // own order. Sorting comes before the cut: two full lists make 60 events, of which the newest 30
  // stay.
  std::stable_sort(recent.begin(), recent.end(),
                   [](const RecentEvent& a, const RecentEvent& b) { return a.ts > b.ts; });
  if (recent.size() > kMaxRecent) recent.resize(kMaxRecent);
  out.recent.assign(recent.begin(), recent.end());
  out.folder.clear();
  return out;
}

}  // namespace ostrel
