// One open synced folder: the record every part of the sync engine reads and
// updates, and the opening that builds it from the configuration.
//
// open_sync_folder checks that the local folder is still where the user left
// it (a folder that was synced before and has gone missing is refused, and
// nothing is created; one never synced is created), fixes the canonical local
// root and the normalised server path, names and loads the state file, prepares
// the exclusion rules (the configuration folder is always excluded when it lies
// inside the synced folder), builds the HTTP client and sets the first status.
// Opening writes nothing but, when needed, the local root folder.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/exclusions.hpp"
#include "engine/state.hpp"
#include "engine/status.hpp"
#include "runtime/cancel.hpp"
#include "runtime/clock.hpp"
#include "support/error.hpp"

namespace ostrel {

struct ApiClient;
struct ClientConfig;
struct SyncFolder;

// The latest status of every running engine of one start of the engines, when
// two or more folders run. Writers hold `mutex` while they store one record,
// combine the map and write status.json.
struct SharedStatuses {
  std::mutex mutex;
  std::map<std::string, FolderStatus> statuses;  // folder id -> latest status
};
using SharedStatusMap = std::shared_ptr<SharedStatuses>;

struct Engine {
  FolderStatus status;
  std::string folder_id;
  std::filesystem::path local_root;  // canonical
  std::string remote_root;           // normalised; "" is the whole space
  std::string device_name;
  std::filesystem::path state_path;
  std::filesystem::path trash;
  ExclusionRules rules;
  std::vector<Issue> pass_errors;
  std::vector<std::string> held_back;
  std::optional<std::string> device_id;
  std::shared_ptr<const ApiClient> api;
  SharedStatusMap shared_statuses;
  State state;
  bool mass_delete_confirmed = false;
  bool locked = false;
  // The next pass is a full one (the periodic pass, after a wake, or asked for
  // by the user): transfers given up for failing the same way are tried again
  // in it. Set by the run loop and its messages, cleared by the pass.
  bool full_pass_due = false;

  // The clock of status times; the system clock when none is set.
  const Clock* clock = nullptr;

  // The running engine's stop request (set by run_engine): a pass ends at its
  // next safe point once it is cancelled. None outside a running engine.
  std::optional<CancelToken> shutdown;
  bool stop_requested() const { return shutdown && shutdown->cancelled(); }

  // Whole Unix seconds now (0 before 1970).
  std::int64_t now_secs() const;
  // The monotonic time of that clock.
  MonoTime mono_now() const;
};

// "le dossier {} est introuvable (supprimé, déplacé ou disque débranché). Rien
// n'a été supprimé du serveur. Remettez-le en place, ou retirez-le des dossiers
// synchronisés" with the local path text.
std::string missing_folder_message(std::string_view local_text);

// "state-" + the first 16 hex digits of BLAKE3(instance id \n local path \n
// server path) + ".json".
std::string state_file_name(std::string_view instance_id, std::string_view local_path_text,
                            std::string_view server_path);

// Opens one synced folder. Blocking (metadata, a listing, a folder creation, the
// state file). The folder need not be one of the configuration's folders yet.
Result<Engine> open_sync_folder(const ClientConfig& config, const SyncFolder& folder);

// Whether the folder's local root is not a directory that could hold anything
// of the folder: nothing there (an unplugged disk, a removed folder), a path
// through a non-directory, a link loop, or something other than a directory
// (a file in its place). A root that exists but cannot be read (no access, an
// input/output error) is not missing.
bool local_root_missing(const SyncFolder& folder);

// The state files a configured folder whose local root is missing left in the
// configuration folder (the ones that make open_sync_folder refuse it).
std::vector<std::filesystem::path> missing_root_state_files(const ClientConfig& config, const SyncFolder& folder);

// The files below sub_path of the folder that are new or changed (by size or
// modification time) since the state last recorded them, sorted by bytes.
// Blocking; opens a short-lived engine (its errors are the result).
Result<std::vector<std::string>> local_changes(const ClientConfig& config, const SyncFolder& folder,
                                               std::string_view sub_path);

}  // namespace ostrel
