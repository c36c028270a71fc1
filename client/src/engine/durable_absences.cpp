/*
 * Packs the sync of the root and its mounts into a job that never touches the object.
 */
#include "engine/durable_absences.hpp"

#include "engine/file_system_sync.hpp"

namespace ostrel {

DurableAbsences::Sync DurableAbsences::sync(const std::vector<MountedFolder>& mounts) const {
  auto job = [root = root_, mounts]() -> Status {
    std::vector<OpenFileSystem> others;
    for (const auto& m : mounts) others.push_back(OpenFileSystem{m.dev, m.folder->get()});
    return sync_file_systems(root, others);
  };
  // Counted before the job runs, so a look ending meanwhile stays uncovered.
  return Sync{std::move(job), looks_};
}

}  // namespace ostrel
