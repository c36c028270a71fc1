// The download of the pending release and its verification.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <memory>

#include "api/http.hpp"
#include "runtime/select.hpp"
#include "src/updates/updates.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables (a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::desktop {

namespace {

// Progress is published only when strictly more than this has passed since
// the last publication (or the start of the download).
constexpr Duration kProgressEvery = std::chrono::milliseconds(150);

// What the download has received so far, and the length it announced.
struct Progress {
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
};

// Ends when the download's deadline has passed; the deadline only moves
// later as bytes come, so it is looked at again each time it is reached.
Task<void> download_deadline(const Clock& clock, MonoTime start, std::shared_ptr<const Progress> progress) {
  for (;;) {
    const MonoTime due = start + download_time_allowed(progress->total.value_or(progress->received));
    if (clock.now() >= due) co_return;
    co_await sleep_until(clock, due);
  }
}

}  // namespace

Duration download_time_allowed(std::uint64_t size) {
  return kDownloadBaseTime + std::chrono::seconds(size / kDownloadFloorSpeed);
}

namespace {

Task<Result<std::string>> fetch_with_updater(const Clock& clock, const updates::Release& release,
                                             updates::ChunkCallback on_chunk) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto client = make_http_client();
  if (!client) co_return std::move(client).error();
  auto progress = std::make_shared<Progress>();
  updates::ChunkCallback counted = [progress, on_chunk](std::size_t size, std::optional<std::uint64_t> total) {
    progress->received += size;
    progress->total = total;
    if (on_chunk) on_chunk(size, total);
  };
  auto fetched = updates::download_release(release, std::move(*client), std::move(counted));
  auto deadline = download_deadline(clock, clock.now(), progress);
  auto outcome = co_await (std::move(fetched) || std::move(deadline));
  if (outcome.index() != 0) co_return Error(std::string(kDownloadTooSlow));
  co_return std::move(std::get<0>(outcome));
}

}  // namespace

Task<void> update_download(AppHandle app) {
  const Clock* clock = app->clock;
  FetchInstaller fetch = [clock](const updates::Release& release, updates::ChunkCallback on_chunk) {
    return fetch_with_updater(*clock, release, std::move(on_chunk));
  };
  co_await update_download_with(app, std::move(fetch));
}

Task<void> update_download_with(AppHandle app, FetchInstaller fetch) {
  // 1-3. The pending release, the busy test and the phase change, in one lock section.
  std::optional<updates::Release> release;
  UpdateState started;
  {
    auto store = update_store().lock();
    if (!store->pending_update || is_busy_phase(store->state.phase)) co_return;
    release = *store->pending_update;
    store->state = whole_state("downloading", release->version, release->notes);
    started = store->state;
  }
  announce_update_state(app, started);

  // 4-5. The clock starts before the request is sent.
  const Clock& clock = *app->clock;
  std::uint64_t downloaded = 0;
  MonoTime last = clock.now();
  auto on_chunk = [&](std::size_t size, std::optional<std::uint64_t> total) {
    downloaded += size;
    const MonoTime now = clock.now();
    if (now - last <= kProgressEvery) return;
    last = now;
    publish_update_state(app, [&](UpdateState& s) {
      s.downloaded = downloaded;
      s.total = total;
    });
  };
  auto bytes = co_await fetch(*release, on_chunk);

  // 7. Failure: the pending release and earlier bytes stay.
  if (!bytes) {
    const std::string message = "Téléchargement impossible : " + bytes.error().message();
    publish_update_state(app, [&](UpdateState& s) {
      s = whole_state("error", release->version);
      s.message = message;
    });
    co_return;
  }

  // 6. Success: the verified bytes first, then the phase.
  const std::uint64_t size = bytes->size();
  {
    auto store = update_store().lock();
    store->downloaded_bytes = std::make_shared<const std::string>(std::move(*bytes));
  }
  publish_update_state(app, [&](UpdateState& s) {
    s = whole_state("ready", release->version, release->notes);
    s.downloaded = size;
    s.total = size;
  });
}

}  // namespace ostrel::desktop
