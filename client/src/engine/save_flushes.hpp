// What a save of the state waits for, and where that wait runs.
//
// SaveFlushes holds what the state came to record since its last save and the
// disk may not hold yet: the file systems of the local content it records
// (RecordedReads) and the folders that received installs (InstalledFolders).
// flush_on_own_thread() flushes them on a thread made for that flush, which
// nothing ever joins: not the blocking pool, not the process's exit. A flush
// can wait minutes for a slow disk (a file system's sync waits for every
// dirty byte on it, other programs' included); whoever waits for it may give
// up at any time, a stop among them, and the thread keeps what it flushes
// alive until it is done. A state whose flush was given up is not saved.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "engine/download.hpp"
#include "engine/recorded_reads.hpp"
#include "runtime/channel.hpp"
#include "support/error.hpp"

namespace ostrel {

struct SaveFlushes {
  explicit SaveFlushes(std::filesystem::path root) : reads(std::move(root)) {}
  InstalledFolders folders;
  RecordedReads reads;
  // Whether a save would have to flush first.
  bool pending() const { return reads.pending() || folders.holds_any(); }
};

// Starts `flush` on a thread of its own, which nothing joins; the receiver
// gets its outcome (an error when no thread could be made). `flush` owns
// whatever it works with: its waiter may be gone by the time it ends.
OneshotReceiver<Status> flush_on_own_thread(std::function<Status()> flush);

// The same for `flushes`: the file systems synced, then the folders. Until
// the outcome arrived, nothing else may use `flushes`.
OneshotReceiver<Status> flush_on_own_thread(std::shared_ptr<SaveFlushes> flushes);

// Lets `flushes` go on a thread of its own: whatever their destructors still
// flush is flushed there, and nobody waits for it (the end of an engine that
// stopped without saving: no later save of it needs that flush).
void release_on_own_thread(std::shared_ptr<SaveFlushes> flushes);

}  // namespace ostrel
