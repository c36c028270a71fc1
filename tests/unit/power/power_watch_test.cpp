// The sleep and wake callback and the lock watch, over the in-memory layers
// and the host's real engine channels.
#include "power_fixture.hpp"

#include <algorithm>

#include "host_fixture.hpp"
#include "support/log.hpp"

namespace power_test {
namespace {

// A host handle on a clock that moves only when the test moves it.
struct ManualHost {
  // The runtime and the clock come before `app` because make_desktop takes both. Members are
  // destroyed in reverse order, so this struct's handle is released while they still exist.
  Runtime runtime{1, 1};
  ManualClock clock;
  AppHandle app = make_desktop(runtime, clock);
};

TEST(Suspend, WithoutEnginesReturnsAtOnce) {
  ManualHost h;
  auto done = deliver(h.app, shell::kPowerAboutToSleep);
  ASSERT_TRUE(finished(done, 10s));  // the clock never moved: no wait at all
  EXPECT_EQ(done.get(), 0u);
  // No timed wait is left on the manual clock either, so the quick return did not come from a wait
  // that was given up.
  EXPECT_EQ(h.clock.pending(), 0u);
}

// Nothing moves the clock here, so the callback can return only through the answers. Each engine
// records a message before it replies, which is why both records can be read right after the
// return, without polling.
TEST(Suspend, ReturnsOnceEveryEngineAnswered) {
  ManualHost h;
  ThreadEngine a(h.app, "aaa"), b(h.app, "bbb");
  auto done = deliver(h.app, shell::kPowerAboutToSleep);
  ASSERT_TRUE(finished(done, 10s));
  EXPECT_EQ(done.get(), 0u);
  EXPECT_EQ(a.got(), std::vector<std::string>{"Suspend"});
  EXPECT_EQ(b.got(), std::vector<std::string>{"Suspend"});
}

TEST(Suspend, SilentEngineIsAwaitedThreeSecondsOnTheClock) {
  ManualHost h;
  ThreadEngine answers(h.app, "aaa"), silent(h.app, "bbb", Answer::Never);
  auto done = deliver(h.app, shell::kPowerAboutToSleep);
  // Both conditions are needed: the record shows that the silent engine took its message, and the
  // pending entry shows that the callback is waiting on the clock. Advancing earlier could move
  // the time before the wait is set up, and the three seconds would then count from a later start.
  ASSERT_TRUE(eventually([&] { return silent.got().size() == 1 && h.clock.pending() == 1; }));
  h.clock.advance(2999ms);
  // The 200 ms are real time, a chance for a callback that gives up too early to show itself. The
  // manual clock stands at 2999 ms, and the next step of 1 ms brings it to exactly 3000.
  EXPECT_FALSE(finished(done, 200ms));
  h.clock.advance(1ms);
  ASSERT_TRUE(finished(done, 10s));
  EXPECT_EQ(answers.got(), std::vector<std::string>{"Suspend"});
}

TEST(Suspend, EndedEnginesAreNotAwaited) {
  struct Case {
    const char* name;
    bool ended_before;  // its channel closed before the message: the send fails
    Answer answer;      // otherwise: how the engine treats the message
  };
  for (Case c : {Case{"ended before the message", true, Answer::AtOnce},
                 Case{"dropped the message unanswered", false, Answer::DropsIt}}) {
    ManualHost h;
    ThreadEngine answers(h.app, "aaa");
    // Optional because a ThreadEngine registers itself on construction and can be neither copied
    // nor moved: the second case builds it in place, the first leaves it empty.
    std::optional<ThreadEngine> other;
    if (c.ended_before) {
      add_ended_engine(h.app, "bbb");
    } else {
      // With DropsIt the engine thread records the message and lets it go at the end of its loop
      // turn. The reply sender goes with it, and that alone has to end the wait, as the clock
      // stays still.
      other.emplace(h.app, "bbb", c.answer);
    }
    auto done = deliver(h.app, shell::kPowerAboutToSleep);
    EXPECT_TRUE(finished(done, 10s)) << c.name;
    EXPECT_EQ(answers.got(), std::vector<std::string>{"Suspend"}) << c.name;
  }
}

TEST(Resume, ReachesEveryRunningEngine) {
  host_test::HostFixture fx;
  ASSERT_TRUE(fx.start().ok());
  host_test::save(host_test::config_with({host_test::folder("/tmp/ostrel-a", "aaa"),
                                          host_test::folder("/tmp/ostrel-b", "bbb")}));
  fx.runtime.block_on(start_engines(fx.desktop));
  ASSERT_TRUE(host_test::eventually([&] { return fx.engines.running_total() == 2; }));
  add_ended_engine(fx.desktop, "ccc");  // skipped without harm
  EXPECT_EQ(on_power_event(fx.desktop, shell::kPowerResumedAutomatically), 0u);
  // The engines of this fixture record the index of the message's variant, not a name, so the
  // expected value is computed from a Resume built here.
  const std::size_t resume = EngineMsg::Variant(EngineMsg::Resume{}).index();
  ASSERT_TRUE(host_test::eventually([&] {
    std::lock_guard lk(fx.engines.mu);
    return fx.engines.messages.size() == 2;
  }));
  // The lambda's lock was released when it returned, so the mutex is taken again for the copy.
  std::lock_guard lk(fx.engines.mu);
  using Got = std::vector<std::pair<std::string, std::size_t>>;
  // Each engine runs on its own: the order in which they took their message is theirs.
  Got got = fx.engines.messages;
  // Pairs sort by folder first, so a record of bbb then aaa compares equal to the expected aaa,
  // bbb.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Got{{"aaa", resume}, {"bbb", resume}}));
}

// Silence is proved without sleeping: an engine's channel keeps the order of sending, so a message
// caused by one of the four types would stand in the record before the final Resume.
TEST(PowerEvent, OtherTypesSendNothing) {
  ManualHost h;
  ThreadEngine a(h.app, "aaa");
  // 0 and 10 (status changes), the resume after a user action, a power-setting change.
  for (std::uint32_t type : {0u, 10u, shell::kPowerResumedByUser, 32787u}) {
    EXPECT_EQ(on_power_event(h.app, type), 0u) << type;
  }
  on_power_event(h.app, shell::kPowerResumedAutomatically);  // a marker after them
  ASSERT_TRUE(eventually([&] { return !a.got().empty(); }));
  EXPECT_EQ(a.got(), std::vector<std::string>{"Resume"});
}

// The lock watch on a thread the test joins.
struct LockWatch {
  std::shared_ptr<shell::MemorySessionLock> lock = std::make_shared<shell::MemorySessionLock>();
  // Shared by the watch thread and the destructor, which uses it to end the thread.
  std::shared_ptr<PowerWatchStop> stop = std::make_shared<PowerWatchStop>();
  std::thread thread;

  void start(const AppHandle& app, std::chrono::milliseconds period) {
    // The thread gets its own copies of the handle and of both shared pointers, so it does not
    // reach back into this struct.
    thread = std::thread([app, lock = lock, period, stop = stop] { lock_watch_thread(app, lock, period, stop); });
  }
  // Two more tests have run since now: whatever the last change sent has arrived.
  bool settled() {
    // With 5 tests counted this waits for 7. The sixth may be the one that finds the change, and
    // the seventh starts only after the sixth has been dealt with. The period must be short, or
    // the wait runs out.
    const int seen = lock->tests();
    return eventually([&] { return lock->tests() >= seen + 2; });
  }
  // The stop has to come before the join, which would otherwise wait for a thread nobody ended. A
  // watch that was never started has nothing to join. Tests declare the watch after the host, so
  // it ends first.
  ~LockWatch() {
    stop->stop();
    if (thread.joinable()) thread.join();
  }
};

TEST(LockWatch, ChangesReachTheEnginesOnceEach) {
  ManualHost h;
  ThreadEngine a(h.app, "aaa"), b(h.app, "bbb");
  LockWatch w;
  w.start(h.app, 10ms);
  ASSERT_TRUE(w.settled());
  EXPECT_TRUE(a.got().empty());  // unlocked at start: nothing to say
  w.lock->set_locked(true);
  ASSERT_TRUE(eventually([&] { return a.got().size() == 1 && b.got().size() == 1; }));
  // Settling between the changes gives a repeated message time to appear, and lets the watch test
  // the locked state again before it flips back.
  ASSERT_TRUE(w.settled());
  w.lock->set_locked(false);
  ASSERT_TRUE(eventually([&] { return a.got().size() == 2; }));
  // Only `a` was awaited above; this also gives `b` time to take its second message.
  ASSERT_TRUE(w.settled());
  const std::vector<std::string> expected{"Locked(true)", "Locked(false)"};
  EXPECT_EQ(a.got(), expected);
  EXPECT_EQ(b.got(), expected);
}

TEST(LockWatch, LockedAtStartIsAnnouncedAtOnce) {
  ManualHost h;
  ThreadEngine a(h.app, "aaa");
  LockWatch w;
  w.lock->set_locked(true);
  // The destructor joins this thread, so the test ends promptly only if the stop cuts the hour's
  // wait short.
  w.start(h.app, std::chrono::hours(1));  // only the first test can have sent it
  ASSERT_TRUE(eventually([&] { return !a.got().empty(); }));
  EXPECT_EQ(a.got(), std::vector<std::string>{"Locked(true)"});
}

// The watch remembers the last state it saw, whether or not an engine was there to hear it. Locked
// is seen with no engine, so the late one hears nothing until the state changes to unlocked.
TEST(LockWatch, ChangeSeenWithoutEnginesIsNotSentAgain) {
  ManualHost h;
  LockWatch w;
  w.lock->set_locked(true);
  w.start(h.app, 10ms);
  ASSERT_TRUE(w.settled());
  ThreadEngine late(h.app, "aaa");
  ASSERT_TRUE(w.settled());
  EXPECT_TRUE(late.got().empty());
  w.lock->set_locked(false);
  ASSERT_TRUE(eventually([&] { return !late.got().empty(); }));
  EXPECT_EQ(late.got(), std::vector<std::string>{"Locked(false)"});
}

TEST(LockWatch, UnreadableLockCountsAsUnlockedAndIsLoggedOnce) {
  // Declared first and so destroyed last: the watch thread is joined before the capture ends.
  log::Capture cap;
  ManualHost h;
  ThreadEngine a(h.app, "aaa");
  LockWatch w;
  w.lock->set_locked(true);
  w.start(h.app, 10ms);
  ASSERT_TRUE(eventually([&] { return a.got().size() == 1; }));
  w.lock->set_unreadable();
  ASSERT_TRUE(eventually([&] { return a.got().size() == 2; }));
  // Further tests of the unreadable lock run here; they must add neither a message nor a log line.
  ASSERT_TRUE(w.settled());
  w.lock->set_locked(true);  // readable again, then unreadable again
  ASSERT_TRUE(eventually([&] { return a.got().size() == 3; }));
  w.lock->set_unreadable();
  ASSERT_TRUE(eventually([&] { return a.got().size() == 4; }));
  ASSERT_TRUE(w.settled());
  EXPECT_EQ(a.got(), (std::vector<std::string>{"Locked(true)", "Locked(false)", "Locked(true)", "Locked(false)"}));
  EXPECT_EQ(cap.lines(),
            std::vector<std::string>{"WARN ostrel_desktop_lib::power: verrouillage de la session illisible "
                                     "(aucune session) : session comptée comme déverrouillée"});
}

TEST(StartPowerWatch, RefusedRegistrationWarnsAndTheLockWatchRuns) {
  log::Capture cap;
  ManualHost h;
  ThreadEngine a(h.app, "aaa");
  auto events = std::make_shared<shell::MemoryPowerEvents>();
  events->fail_with(1168);
  auto lock = std::make_shared<shell::MemorySessionLock>();
  lock->set_locked(true);
  auto stop = std::make_shared<PowerWatchStop>();
  // Counted after the engine took its copy of the handle, so any later surplus belongs to the
  // watch.
  const long holders = h.app.use_count();
  start_power_watch(h.app, PowerLayers{events, lock, 10ms, stop});
  ASSERT_TRUE(eventually([&] { return !a.got().empty(); }));
  EXPECT_FALSE(events->fire(shell::kPowerResumedAutomatically));  // nothing registered
  EXPECT_EQ(cap.lines(),
            std::vector<std::string>{"WARN ostrel_desktop_lib::power: notifications de veille indisponibles (1168)"});
  stop->stop();
  // Polled because the test has no thread to join: the stop is only a request, and the handle is
  // released a little later.
  EXPECT_TRUE(eventually([&] { return h.app.use_count() == holders; }));  // the watch let go of the handle
}

TEST(StartPowerWatch, RegisteredCallbackActsOnEvents) {
  log::Capture cap;
  ManualHost h;
  ThreadEngine a(h.app, "aaa");
  auto events = std::make_shared<shell::MemoryPowerEvents>();
  auto stop = std::make_shared<PowerWatchStop>();
  const long holders = h.app.use_count();
  start_power_watch(h.app, PowerLayers{events, std::make_shared<shell::MemorySessionLock>(), 10ms, stop});
  EXPECT_TRUE(events->fire(shell::kPowerAboutToSleep));  // returns once the engine answered
  EXPECT_TRUE(events->fire(shell::kPowerResumedAutomatically));
  ASSERT_TRUE(eventually([&] { return a.got().size() == 2; }));
  EXPECT_EQ(a.got(), (std::vector<std::string>{"Suspend", "Resume"}));
  EXPECT_TRUE(cap.lines().empty());
  stop->stop();
  EXPECT_TRUE(eventually([&] { return h.app.use_count() == holders + 1; }));  // the layer's callback holds one
}

}  // namespace
}  // namespace power_test
