// The sync pass: one comparison of the local folder, the server folder and the
// state file's base versions, and the transfers, deletions, conflict copies and
// folder changes that bring both sides into step.
//
// Phases, in order: reset (a full pass also tries again what was given up);
// local scan; state pruning; server listing (entries whose path normalisation
// would change are refused with an item error and never reach the disk);
// shares left; guard; local versions displaced by an install that did not
// finish; files (in ascending byte order); folders; final save. Per-item
// failures are recorded and the pass goes on; a refused session saves the
// state (file and folder phases) and ends the pass. The state is saved at each
// checkpoint position once, and at the end.
//
// Never lost: a conflict keeps the local version under a copy name that never
// replaces an existing file; a local version displaced by an install waits
// under a name no download touches until a pass keeps it as a conflict copy or
// finds that the server holds it; a local deletion moves the file into the trash; a
// server folder is deleted only when the raw listing shows nothing under it
// that this pass did not delete itself; what the local scan could not read is
// neither deleted on the server nor replaced; a share is left only when its
// folder is truly absent while the root exists.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <functional>
#include <memory>
#include <string_view>

#include "engine/decisions.hpp"
#include "engine/issues.hpp"
#include "engine/pass_wrapper.hpp"
#include "support/error.hpp"

namespace ostrel {

struct Engine;

// What one engine's passes remember from one pass to the next besides the
// state: transfers that keep failing the same way. One per engine task.
struct PassMemory {
  RetryMemory downloads;  // content that never matched the listed hash
  RetryMemory uploads;    // 409 changed_on_server for the same listed version
  // Called before each side effect of a pass (request, file operation, state
  // save) with a short name of the step; a test may change the world here or
  // throw to kill the pass at that point (or, at the steps of a download's
  // install, throw std::system_error to make that step fail). Empty in the
  // product.
  std::function<void(std::string_view step)> probe;
};

// One pass over the engine's folder; blocking work runs on `pool`.
boost::asio::awaitable<Result<PassStats>> sync_pass(Engine& engine, boost::asio::thread_pool& pool,
                                                    PassMemory& memory);

// The pass for run_pass's seam, with a memory of its own that lives as long as
// the returned function.
SyncPassFn make_sync_pass(boost::asio::thread_pool& pool);
SyncPassFn make_sync_pass(boost::asio::thread_pool& pool, std::shared_ptr<PassMemory> memory);

}  // namespace ostrel
