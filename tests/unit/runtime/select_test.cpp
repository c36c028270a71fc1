// select() as an engine-like loop uses it: a stop token, a message channel, a
// trigger channel with a 2 s debounce, a pass deadline, a full-pass interval and a
// 30 s heartbeat interval with wake detection from the wall clock.
#include "runtime/select.hpp"

#include "runtime/cancel.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel {
namespace {

using namespace std::chrono_literals;

struct Loop {
  Runtime rt{0};
  ManualClock clock;
  CancelToken shutdown;
  Sender<std::string> msg_tx;
  Receiver<std::string> msg_rx;
  Sender<Unit> trig_tx;
  Receiver<Unit> trig_rx;
  MonoTime t0;
  Duration pass_length = 0s;
  std::vector<std::string> events;  // "<seconds since t0> <what>"

  Loop() {
    auto [mt, mr] = make_channel<std::string>();
    msg_tx = std::move(mt);
    msg_rx = std::move(mr);
    auto [tt, tr] = make_channel<Unit>();
    trig_tx = std::move(tt);
    trig_rx = std::move(tr);
    clock.set_settle([this] { rt.run_until_idle(); });
    t0 = clock.now();
  }

  void note(const std::string& what) {
    auto s = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - t0).count();
    events.push_back(std::to_string(s / 1000) + (s % 1000 ? "." + std::to_string(s % 1000) : "") + " " + what);
  }

  Task<void> pass() {
    note("pass");
    if (pass_length > 0s) co_await sleep_for(clock, pass_length);
  }

  Task<void> run(Duration period) {
    std::optional<MonoTime> deadline;
    Interval full(clock, clock.now() + period, period);
    Interval heartbeat(clock, clock.now() + 30s, 30s);
    WallTime mark = clock.wall_now();
    for (std::size_t turn = 0;; ++turn) {
      // A fixed rotation of the starting source: no source starves another.
      std::size_t ev = co_await select(turn, shutdown, msg_rx, trig_rx, at(clock, deadline), full, heartbeat);
      switch (ev) {
        case 0:
          note("stop");
          co_return;
        case 1: {
          auto m = msg_rx.try_recv();
          note("msg " + *m);
          if (*m == "SyncNow") deadline = clock.now();
          break;
        }
        case 2:
          trig_rx.try_recv();
          deadline = clock.now() + 2s;
          break;
        case 3:
        case 4:
          if (ev == 4) full.take();
          deadline.reset();
          co_await pass();
          break;
        case 5: {
          heartbeat.take();
          WallTime now = clock.wall_now();
          Duration gap = now > mark ? now - mark : Duration::zero();
          mark = clock.wall_now();
          if (gap > 90s) {
            note("wake " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(gap).count()));
            deadline = clock.now();
          }
          note("heartbeat");
          break;
        }
      }
    }
  }
};

TEST(SelectLoop, TriggersEverySecondGiveOnePassTwoSecondsAfterTheLast) {
  Loop l;
  auto h = l.rt.spawn(l.run(3600s));
  l.rt.run_until_idle();
  for (int i = 0; i < 10; ++i) {
    l.trig_tx.send(Unit{});
    l.clock.advance(1s);
  }
  EXPECT_TRUE(l.events.empty());
  l.clock.advance(5s);
  EXPECT_EQ(l.events, (std::vector<std::string>{"11 pass"}));
  l.shutdown.cancel();
  l.rt.run_until_idle();
  EXPECT_TRUE(h.finished());
}

TEST(SelectLoop, LongPassesAreFollowedByTheMissedFullPassTicks) {
  Loop l;
  l.pass_length = 25s;
  auto h = l.rt.spawn(l.run(10s));
  l.rt.run_until_idle();
  l.clock.advance(10s);  // tick at 10: pass until 35; ticks 20 and 30 were missed
  l.clock.advance(25s);
  EXPECT_EQ(l.events, (std::vector<std::string>{"10 pass", "35 pass"}));
  // A stop request waits for the running pass; it has no priority over the ticks
  // that are ready with it, but the rotation reaches it within one round.
  l.shutdown.cancel();
  l.pass_length = 0s;
  l.clock.advance(100s);
  ASSERT_TRUE(h.finished());
  EXPECT_EQ(l.events, (std::vector<std::string>{"10 pass", "35 pass", "60 pass", "60 pass", "60 pass",
                                                "60 heartbeat", "60 stop"}));
}

TEST(SelectLoop, AWallClockGapOfMoreThan90sAtAHeartbeatAsksForAPass) {
  Loop l;
  auto h = l.rt.spawn(l.run(3600s));
  l.rt.run_until_idle();
  l.clock.advance(30s);
  l.clock.advance_wall(65s);  // with the 30 s of the next period: 95 s of wall clock
  l.clock.advance(30s);
  l.clock.advance_wall(60s);  // exactly 90 s: not a wake
  l.clock.advance(30s);
  l.clock.advance_wall(-500s);  // set back: a gap of zero
  l.clock.advance(30s);
  EXPECT_EQ(l.events, (std::vector<std::string>{"30 heartbeat", "60 wake 95", "60 heartbeat", "60 pass",
                                                "90 heartbeat", "120 heartbeat"}));
  l.shutdown.cancel();
  l.rt.run_until_idle();
  EXPECT_TRUE(h.finished());
}

TEST(SelectLoop, MessagesQueuedDuringAPassAreHandledInOrderAfterIt) {
  Loop l;
  l.pass_length = 5s;
  auto h = l.rt.spawn(l.run(3600s));
  l.rt.run_until_idle();
  l.msg_tx.send("SyncNow");
  l.rt.run_until_idle();  // msg handled; the deadline (now) starts a pass
  l.msg_tx.send("Locked");
  std::thread([tx = l.msg_tx] { tx.send("Resume"); }).join();
  l.clock.advance(5s);
  EXPECT_EQ(l.events, (std::vector<std::string>{"0 msg SyncNow", "0 pass", "5 msg Locked", "5 msg Resume"}));
  l.msg_tx = Sender<std::string>();  // every sender gone: that source just stays quiet
  l.clock.advance(1s);
  EXPECT_FALSE(h.finished());
  l.shutdown.cancel();
  l.rt.run_until_idle();
  EXPECT_TRUE(h.finished());
}

}  // namespace
}  // namespace ostrel
