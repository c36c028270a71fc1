// What the desktop host needs of the sync engine, behind one narrow seam.
//
// The host opens one engine per synced folder, gives it its channels and runs
// it as a task; it never looks inside. EngineOps holds the two operations
// (open, run); the defaults are the client library's, and tests put fakes in
// their place to drive the host without a server or a disk.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/thread_pool.hpp>

#include "engine/engine.hpp"
#include "engine/messages.hpp"
#include "engine/status.hpp"
#include "runtime/cancel.hpp"
#include "runtime/channel.hpp"
#include "support/error.hpp"
#include "runtime/select.hpp"

namespace ostrel {
struct ClientConfig;
struct SyncFolder;
}  // namespace ostrel

namespace ostrel::desktop {

// The messages of the client library's engine (SyncNow, ConflictResolved,
// Suspend, Resume, Locked, MassDelete).
using EngineMsg = ostrel::EngineMsg;
using EngineMsgSender = Sender<EngineMsg>;
using EngineMsgReceiver = Receiver<EngineMsg>;
using FolderStatusSender = WatchSender<FolderStatus>;

struct EngineOps {
  // Opens one folder (blocking): the engine object or the reason it cannot run.
  std::function<Result<Engine>(const ClientConfig&, const SyncFolder&)> open;
  // Gives an opened engine the run's shared per-folder status map.
  std::function<void(Engine&, SharedStatusMap)> share_statuses;
  // The engine task: runs until `cancel`, publishing on `status` (and dropping
  // it at its end), reading its messages from `messages`.
  std::function<Task<void>(Engine, FolderStatusSender status, CancelToken cancel,
                           std::chrono::seconds full_pass, EngineMsgReceiver messages)>
      run;

  // The client library's engine, its blocking work on `pool`.
  static EngineOps library(boost::asio::thread_pool& pool);
};

}  // namespace ostrel::desktop
