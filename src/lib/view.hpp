// The view snapshot: everything the settings page shows, built afresh from its
// sources (client.json, Host, app.json, login.json, the credential store, the
// autostart entry, the profile folder) whenever something changes, sent as the
// event `view` and as the reply of the commands that answer with the view.
//
// Its JSON is compact, keys in the fixed order of the record. Building never
// fails: every source that cannot be read gives its default.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/client_config.hpp"
#include "src/lib/host.hpp"

namespace ostrel::desktop {

struct FolderRow {
  std::string id;
  std::string local;
  std::string remote;
  std::optional<SyncState> state;
  std::int64_t pending = 0;
  std::optional<std::string> last_error;
};

struct ViewSnapshot {
  bool connected = false;
  std::string server;
  std::string login;
  std::string device_name;
  std::optional<std::string> local;
  std::string remote;
  std::vector<FolderRow> folders;
  bool autostart = false;
  bool show_in_dock = true;
  bool notifications = true;
  bool auto_update = true;
  std::string theme = "system";
  bool is_mac = false;
  std::optional<FolderStatus> snapshot;
  std::string version;
  Prefs saved;
  bool has_password = false;
  std::optional<std::int64_t> paused_since;
  std::string suggested;
  std::vector<std::string> excludes;
  std::vector<std::string> exclude_labels;
  std::optional<std::string> update_available;
  std::optional<std::int64_t> device_question_at;
};

ViewSnapshot build_snapshot(const AppHandle& app);
std::string view_to_json(const ViewSnapshot& snapshot);
// Emits `view` with the snapshot to every window; the outcome is the shell's.
Status emit_view(const AppHandle& app, const ViewSnapshot& snapshot);
std::vector<FolderRow> folder_rows(const AppHandle& app, const std::optional<ClientConfig>& config);
std::string folder_rows_json(const std::vector<FolderRow>& rows);

void refresh_view(const AppHandle& app);
std::string theme_init_script(const std::string& theme);
void apply_theme(const AppHandle& app, const std::string& theme);
void set_pending_device(const AppHandle& app, std::optional<DeviceQuestion> question);
void set_update_available(const AppHandle& app, std::optional<std::string> version);

// The proposed place of the product folder, from the profile folder (none: ".").
std::string suggested_folder(const std::optional<std::filesystem::path>& profile);
// The user's profile folder ($HOME), when known.
std::optional<std::filesystem::path> profile_folder();

}  // namespace ostrel::desktop
