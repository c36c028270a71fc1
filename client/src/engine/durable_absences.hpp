// The local absences that deletions on the server stand for, on the disk
// before the first deletion that acts on them.
//
// A file the user removed or moved away is gone from the disk only once its
// file system committed the change: a power cut before that brings the name
// back, and a deletion sent for it meanwhile leaves the file under no name,
// neither on the server nor here (the next pass takes it for deleted on the
// server). So every look at the local folder that may see an absence (the
// scan, a listing) is counted, and a deletion standing for what a look saw
// waits until a sync begun after that look has ended: every file system under
// the root, the root's own and each one the scan found mounted below it (a
// move from one to another is a copy and a removal, and both must hold), one
// syncfs each. So a pass syncs once before its first deletion, not once per
// deletion. One pass's; used by its thread.
#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

#include "engine/scan.hpp"
#include "support/error.hpp"

namespace ostrel {

class DurableAbsences {
 public:
  explicit DurableAbsences(std::filesystem::path root) : root_(std::move(root)) {}

  // A look at the local folder ended: its number, for durable().
  int looked() { return ++looks_; }
  // Whether what the look saw is on the disk: a sync begun after it ended.
  bool durable(int look) const { return look <= synced_through_; }

  // A sync of every file system under the root, mounts being those the scan
  // found: the blocking job (it holds what it needs, and may outlive the pass
  // that awaits it) and the last look it covers, for synced().
  struct Sync {
    std::function<Status()> job;
    int covers = 0;
  };
  Sync sync(const std::vector<MountedFolder>& mounts) const;
  // The sync that covers the looks up to `covers` succeeded.
  void synced(int covers) { synced_through_ = std::max(synced_through_, covers); }

 private:
  std::filesystem::path root_;
  int looks_ = 0;
  int synced_through_ = 0;
};

}  // namespace ostrel
