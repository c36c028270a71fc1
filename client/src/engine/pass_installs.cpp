// The installs of a pass's downloads, in the order of their transfers, each
// once its bytes are on the disk: the flushes of several files run together
// and beside the transfers after them, instead of one after another.
#include "engine/pass_context.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables inlined here
// (operator new and delete of the frame are a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel {

namespace {

// At most this many downloads, and this many of their bytes, wait for their
// flush at once: enough for the flushes of one to overlap the transfers of the
// next ones, few enough that a file never waits long for its name.
constexpr std::size_t kMaxFetched = 32;
constexpr std::uint64_t kMaxFetchedBytes = 256ull << 20;

bool within_bounds(const std::deque<FetchedDownload>& fetched) {
  std::uint64_t bytes = 0;
  for (const auto& f : fetched) bytes += f.size();
  return fetched.size() <= kMaxFetched && bytes <= kMaxFetchedBytes;
}

bool waits_for_front(const std::deque<FetchedDownload>& fetched, InstallWait wait) {
  switch (wait) {
    case InstallWait::none:
      return false;
    case InstallWait::within_bounds:
      return !within_bounds(fetched);
    case InstallWait::all:
      return true;
  }
  return false;
}

}  // namespace

boost::asio::awaitable<std::optional<Error>> install_fetched(PassContext& ctx, InstallWait wait) {
  while (!ctx.fetched.empty() && (ctx.fetched.front().flushed() || waits_for_front(ctx.fetched, wait))) {
    FetchedDownload next = std::move(ctx.fetched.front());
    ctx.fetched.pop_front();
    const std::string rel = next.rel();
    auto r = co_await next.install(ctx.installed_folders);
    if (!r) {
      if (auto end = item_failure(ctx, rel, r.error(), true)) co_return end;
      continue;
    }
    if (*r == DownloadOutcome::installed) ctx.memory.downloads.succeeded(rel);
    if (*r == DownloadOutcome::content_mismatch) ctx.memory.downloads.failed(rel, download_key(next.entry()));
  }
  co_return std::nullopt;
}

void drop_fetched(PassContext& ctx) {
  for (auto& f : ctx.fetched) f.drop();
  ctx.fetched.clear();
}

}  // namespace ostrel
