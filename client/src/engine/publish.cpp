#include "engine/publish.hpp"

#include "config/config_paths.hpp"
#include "engine/engine.hpp"

namespace ostrel {

namespace {

// Writes status.json in place; every failure is ignored.
void write_status_file(const FolderStatus& record) {
  auto path = status_path();
  if (!path) return;
  const std::string text = status_to_pretty_json(record);
  // Private to the user, like client.json (also a file written by an older version).
  write_private_in_place(*path, text);
}

// Stores the engine's record in the locked map and combines the map, in
// ascending folder-id order (the map's own order).
FolderStatus store_and_combine(SharedStatuses& shared, const Engine& engine) {
  shared.statuses.insert_or_assign(engine.folder_id, engine.status);
  std::vector<FolderStatus> all;
  all.reserve(shared.statuses.size());
  for (const auto& [id, s] : shared.statuses) all.push_back(s);
  return aggregate_status(all);
}

}  // namespace

void publish_status(Engine& engine, const StatusSender& status_tx) {
  engine.status.updated_at = engine.now_secs();
  status_tx.send(engine.status);
  if (engine.shared_statuses) {
    std::lock_guard lock(engine.shared_statuses->mutex);
    write_status_file(store_and_combine(*engine.shared_statuses, engine));
  } else {
    write_status_file(engine.status);
  }
}

Heartbeat summarize_status(Engine& engine) {
  FolderStatus record;
  if (engine.shared_statuses) {
    std::lock_guard lock(engine.shared_statuses->mutex);
    record = store_and_combine(*engine.shared_statuses, engine);
  } else {
    record = engine.status;
  }
  Heartbeat hb;
  hb.state = record.state;
  hb.pending_count = record.pending;
  hb.last_sync_ok_at = record.last_sync_ok_at;
  hb.last_error = record.last_error;
  hb.client_version = "0.1.0";
  hb.locked = engine.locked;
  return hb;
}

}  // namespace ostrel
