// The download step: progress at most every 150 ms on the injected clock, the
// bytes stored only after success, the texts of a failure, the busy guard.
#include "update_fixture.hpp"

namespace update_test {
namespace {

// Drives the download step with a scripted fetch whose chunks arrive at chosen instants of the
// manual clock, then compares the publications and stored bytes with the plan. `fetch_plan` wraps
// a chunk list in a `FetchInstaller` that starts `paced`; `run_download` spawns the step and moves
// the clock far enough for it to end. The update store is global and the fixture's constructor
// resets it, so a test fills the store after building its fixture and before the run.
struct Chunk {
  int at_ms;  // since the download started
  std::size_t size;
};

// A download whose chunks arrive at the planned instants of the manual clock.
Task<Result<std::string>> paced(const Clock* clock, std::vector<Chunk> plan, std::optional<std::uint64_t> total,
                                updates::ChunkCallback on_chunk, std::optional<std::string> fail) {
  // Read once, so that `at_ms` values are offsets from one start, not gaps: chunks at 120 and 220
  // arrive 100 ms apart.
  const MonoTime start = clock->now();
  std::string body;
  for (const Chunk& c : plan) {
    co_await sleep_until(*clock, start + std::chrono::milliseconds(c.at_ms));
    body.append(c.size, 'x');
    // The callback gets the size of this chunk alone; the running total is the step's work.
    on_chunk(c.size, total);
  }
  // The failure comes after the last chunk, so the step has already counted bytes that it must not
  // store.
  if (fail) co_return Error(*fail);
  co_return body;
}

// The clock and `calls` are kept by address and must outlive the task. The plan is copied into the
// lambda and again into the coroutine, which needs it across its waits.
FetchInstaller fetch_plan(const Clock& clock, std::vector<Chunk> plan, std::optional<std::uint64_t> total,
                          std::optional<std::string> fail = std::nullopt, int* calls = nullptr) {
  return [&clock, plan, total, fail, calls](const updates::Release&, updates::ChunkCallback cb) {
    if (calls) ++*calls;
    return paced(&clock, plan, total, std::move(cb), fail);
  };
}

// The longest plan here ends at 400 ms, well inside the two seconds. A failed ASSERT leaves only
// this helper, not the calling test.
void run_download(UpdateFixture& f, FetchInstaller fetch) {
  auto h = f.spawn(update_download_with(f.desktop, std::move(fetch)));
  f.clock.advance(std::chrono::seconds(2));
  ASSERT_TRUE(h.finished());
}

// A progress needs more than 150 ms since the last one, or since the start. In the fourth plan the
// chunk at 100 is too early, 200 publishes 1+2=3, 260 is only 60 ms later, and 400 publishes
// 3+4+8=15.
TEST(UpdateDownload, ProgressAtMostEvery150ms) {
  struct Case {
    std::vector<Chunk> plan;
    std::vector<std::uint64_t> progress;  // `downloaded` of each progress publication
  };
  const Case cases[] = {
      {{{120, 10}, {220, 10}}, {20}},                       // one publication, at the second chunk
      {{{150, 10}}, {}},                                    // exactly 150 ms is not enough
      {{{151, 10}}, {10}},
      {{{100, 1}, {200, 2}, {260, 4}, {400, 8}}, {3, 15}},
      {{{10, 5}, {20, 5}}, {}},                             // ends within 150 ms: straight to ready
  };
  for (const Case& c : cases) {
    UpdateFixture f;
    update_store().lock()->pending_update = UpdateFixture::release("0.2.0");
    // The announced length differs from the bytes sent, which tells it apart from the final total
    // below.
    run_download(f, fetch_plan(f.clock, c.plan, 104857600));
    auto pub = f.published();
    ASSERT_GE(pub.size(), 2u);
    EXPECT_EQ(pub.front()["phase"], "downloading");
    EXPECT_EQ(pub.front()["total"], nullptr);
    std::vector<std::uint64_t> progress;
    // Skips the opening publication and the closing `ready`, which are checked on their own.
    for (std::size_t i = 1; i + 1 < pub.size(); ++i) {
      EXPECT_EQ(pub[i]["phase"], "downloading");
      EXPECT_EQ(pub[i]["total"], 104857600);
      EXPECT_EQ(pub[i]["version"], "0.2.0");
      progress.push_back(pub[i]["downloaded"]);
    }
    EXPECT_EQ(progress, c.progress);
    std::size_t size = 0;
    for (const Chunk& ch : c.plan) size += ch.size;
    EXPECT_EQ(pub.back()["phase"], "ready");
    EXPECT_EQ(pub.back()["downloaded"], size);
    // On success the total becomes the bytes received, 20 in the first case, not the announced
    // length.
    EXPECT_EQ(pub.back()["total"], size);
    EXPECT_EQ(pub.back()["notes"], "Notes");
    ASSERT_TRUE(update_store().lock()->downloaded_bytes);
    EXPECT_EQ(update_store().lock()->downloaded_bytes->size(), size);
  }
}

TEST(UpdateDownload, WithoutLengthTotalIsNullUntilReady) {
  UpdateFixture f;
  update_store().lock()->pending_update = UpdateFixture::release("0.2.0");
  run_download(f, fetch_plan(f.clock, {{200, 7}, {400, 7}}, std::nullopt));
  auto pub = f.published();
  // The start, the chunks at 200 and 400 ms, then `ready`.
  ASSERT_EQ(pub.size(), 4u);
  EXPECT_EQ(pub[1]["total"], nullptr);
  EXPECT_EQ(pub[1]["downloaded"], 7);
  EXPECT_EQ(pub[3]["total"], 14);
}

TEST(UpdateDownload, FailureKeepsThePendingReleaseAndEarlierBytes) {
  UpdateFixture f;
  f.store_ready("0.2.0", "earlier");
  run_download(f, fetch_plan(f.clock, {{10, 3}}, 3, "The signature verification failed"));
  auto pub = f.published();
  // The error replaces the whole state: the version stays, while the notes and the byte counts of
  // the earlier `ready` are gone.
  EXPECT_EQ(update_state_json(update_state_snapshot()),
            R"({"phase":"error","version":"0.2.0","notes":null,"downloaded":0,"total":null,"countdown":null,)"
            R"("message":"Téléchargement impossible : The signature verification failed"})");
  auto store = update_store().lock();
  EXPECT_TRUE(store->pending_update);
  EXPECT_EQ(*store->downloaded_bytes, "earlier");
}

TEST(UpdateDownload, NothingWithoutPendingReleaseOrWhileBusy) {
  for (const char* phase : {"", "checking", "downloading", "waiting", "installing"}) {
    UpdateFixture f;
    // The empty string stands for a store without a release; the other phases have one, so only
    // the phase can stop the step.
    if (*phase) {
      auto store = update_store().lock();
      store->pending_update = UpdateFixture::release("0.2.0");
      store->state = whole_state(phase);
    }
    int calls = 0;
    run_download(f, fetch_plan(f.clock, {{10, 1}}, 1, std::nullopt, &calls));
    EXPECT_EQ(calls, 0) << phase;
    // The phase was written straight into the store, so a publication here could only come from
    // the step.
    EXPECT_TRUE(f.published().empty()) << phase;
  }
}

TEST(UpdateDownload, AgainFromReadyReplacesTheBytes) {
  UpdateFixture f;
  f.store_ready("0.2.0", "old");
  run_download(f, fetch_plan(f.clock, {{10, 4}}, 4));
  EXPECT_EQ(*update_store().lock()->downloaded_bytes, "xxxx");
  EXPECT_EQ(f.phases(), (std::vector<std::string>{"downloading", "ready"}));
}

}  // namespace
}  // namespace update_test
