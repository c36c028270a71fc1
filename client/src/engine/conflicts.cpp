// Conflict copies and local deletions: the two actions of the file phase that
// change the user's own files, both built so that no local content is lost.
#include <cerrno>
#include <system_error>

#include "engine/download.hpp"
#include "engine/engine.hpp"
#include "engine/pass_context.hpp"
#include "engine/safe_fs.hpp"
#include "support/log.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables inlined here
// (operator new and delete of the frame are a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel {

namespace {

bool name_taken(const std::filesystem::path& root, const std::string& rel) {
  auto st = lstat_at(root, rel);
  if (st) return true;
  const auto* ec = st.error().find<std::error_code>();
  return !(ec && *ec == std::errc::no_such_file_or_directory);
}

bool is_exists_error(const Error& e) {
  const auto* ec = e.find<std::error_code>();
  return ec && *ec == std::errc::file_exists;
}

}  // namespace

boost::asio::awaitable<std::optional<Error>> make_conflict(PassContext& ctx, const std::string& rel,
                                                           const LocalFile& local, const Entry& remote) {
  Engine& engine = ctx.engine;
  const std::string date = local_time_text(engine, "%Y-%m-%d %Hh%M");
  (void)local;

  // The copy never replaces anything: a taken name gets a number.
  std::string copy;
  Status moved = Error("");
  for (int attempt = 1; attempt <= 100; ++attempt) {
    copy = conflict_copy_path(rel, engine.device_name, date, attempt);
    if (attempt < 100 && name_taken(engine.local_root, copy)) continue;
    log::warn(kEngineTarget, "⚠️  conflit sur {} : version locale gardée sous « {} »", rel, copy);
    ctx.probe("conflict:rename");
    moved = rename_noreplace_at(engine.local_root, rel, copy);
    if (moved || !is_exists_error(moved.error())) break;
  }
  if (!moved) co_return item_failure(ctx, rel, moved.error(), true);

  engine.state.files.erase(rel);
  engine.state.conflicts[copy] = rel;
  ctx.stats.conflicts += 1;
  ctx.stats.again = true;
  push_recent_at(engine.status, engine.now_secs(), "conflict", copy);
  const std::optional<LocalFile> no_record;  // nothing may be at rel now
  co_return co_await pass_download(ctx, rel, remote, no_record);
}

boost::asio::awaitable<std::optional<Error>> delete_local(PassContext& ctx, const std::string& rel) {
  Engine& engine = ctx.engine;
  const std::filesystem::path dest = engine.trash / local_time_text(engine, "%Y-%m-%d_%H%M%S");
  ctx.probe("trash");
  if (auto moved = move_out_at(engine.local_root, rel, dest); !moved) {
    co_return item_failure(ctx, rel, moved.error(), true);
  }
  remove_emptied_parents(engine.local_root, rel);
  log::info(kEngineTarget, "✗ local : {}", rel);
  ctx.stats.del_local += 1;
  push_recent_at(engine.status, engine.now_secs(), "del_local", rel);
  engine.state.files.erase(rel);
  co_return std::nullopt;
}

}  // namespace ostrel
