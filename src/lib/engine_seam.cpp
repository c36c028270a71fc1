#include "src/lib/engine_seam.hpp"

#include "config/client_config.hpp"
#include "engine/run_loop.hpp"
#include "engine/sync_pass.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables inlined here
// (operator new and delete of the frame are a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::desktop {

EngineOps EngineOps::library(boost::asio::thread_pool& pool) {
  EngineOps ops;
  ops.open = [](const ClientConfig& c, const SyncFolder& f) { return open_sync_folder(c, f); };
  ops.share_statuses = [](Engine& e, SharedStatusMap m) { e.shared_statuses = std::move(m); };
  ops.run = [&pool](Engine engine, FolderStatusSender status, CancelToken cancel, std::chrono::seconds full_pass,
                    EngineMsgReceiver messages) {
    EngineRunOptions options;
    options.sync_pass = make_sync_pass(pool);
    return engine_task(std::move(engine), full_pass, std::move(status), std::move(cancel), std::move(messages),
                       std::move(options));
  };
  return ops;
}

}  // namespace ostrel::desktop
