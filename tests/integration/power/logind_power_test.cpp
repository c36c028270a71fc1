// The power watch on the logind layers, against a stand-in for logind on a
// private message bus: the sleep inhibitor, the signals, the session lock.
#include <atomic>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "fake_logind.hpp"
#include "power_fixture.hpp"
#include "support/log.hpp"

namespace power_test {
namespace {

using Clocked = std::chrono::steady_clock;

// A host handle on the real clock, and the power watch on the bus at `address`.
struct Watch {
  Runtime runtime{2, 1};
  RealClock clock{runtime.io()};
  AppHandle app = make_desktop(runtime, clock);
  std::shared_ptr<PowerWatchStop> stop = std::make_shared<PowerWatchStop>();

  // Start after the engines (they hold the handle too), end before them.
  void start(const std::string& address, std::chrono::steady_clock::duration period) {
    start_power_watch(app, PowerLayers{shell::make_logind_power_events(address),
                                       shell::make_logind_session_lock(address), period, stop});
  }
  // Stops the lock watch and waits until it and the layers let go of the
  // handle (the engines, made after the handle, are gone by then).
  ~Watch() {
    stop->stop();
    EXPECT_TRUE(eventually([&] { return app.use_count() == 1; }));
  }
};

// Restores XDG_SESSION_ID when it goes.
struct SessionIdEnv {
  std::optional<std::string> saved;
  SessionIdEnv() {
    if (const char* v = std::getenv("XDG_SESSION_ID")) saved = v;
    ::unsetenv("XDG_SESSION_ID");
  }
  ~SessionIdEnv() {
    if (saved) {
      ::setenv("XDG_SESSION_ID", saved->c_str(), 1);
    } else {
      ::unsetenv("XDG_SESSION_ID");
    }
  }
};

TEST(Logind, SleepWaitsForTheEnginesThenWakeTakesANewInhibitor) {
  PrivateBus bus;
  FakeLogind logind(bus.address());
  SessionIdEnv env;
  std::optional<Watch> w{std::in_place};
  ThreadEngine a(w->app, "aaa"), b(w->app, "bbb");
  w->start(bus.address(), std::chrono::hours(1));

  ASSERT_TRUE(eventually([&] { return logind.inhibitors().size() == 1; }));
  const auto first = logind.inhibitors()[0];
  EXPECT_EQ(first.what, "sleep");
  EXPECT_EQ(first.who, "Ostrel");
  EXPECT_EQ(first.mode, "delay");
  EXPECT_FALSE(first.why.empty());
  EXPECT_FALSE(logind.released(0));

  // Two engines that answer at once: the inhibitor goes well before the limit.
  auto t0 = Clocked::now();
  logind.prepare_for_sleep(true);
  ASSERT_TRUE(eventually([&] { return logind.released(0); }, 10s));
  EXPECT_LT(Clocked::now() - t0, 2s);
  EXPECT_EQ(a.got(), std::vector<std::string>{"Suspend"});
  EXPECT_EQ(b.got(), std::vector<std::string>{"Suspend"});

  logind.prepare_for_sleep(false);
  ASSERT_TRUE(eventually([&] { return logind.inhibitors().size() == 2; }));
  EXPECT_FALSE(logind.released(1));
  // Each engine takes its message on its own thread: wait for both.
  ASSERT_TRUE(eventually([&] { return a.got().size() == 2 && b.got().size() == 2; }));
  EXPECT_EQ(a.got(), (std::vector<std::string>{"Suspend", "Resume"}));
  EXPECT_EQ(b.got(), (std::vector<std::string>{"Suspend", "Resume"}));

  // A silent engine holds the sleep back for the limit, no longer.
  ThreadEngine silent(w->app, "ccc", Answer::Never);
  t0 = Clocked::now();
  logind.prepare_for_sleep(true);
  ASSERT_TRUE(eventually([&] { return logind.released(1); }, 10s)) << testing::PrintToString(silent.got());
  const auto held = Clocked::now() - t0;
  EXPECT_GE(held, 2500ms);
  EXPECT_LT(held, 5s);
  EXPECT_EQ(silent.got(), std::vector<std::string>{"Suspend"});
}

TEST(Logind, SignalFromAnotherPeerIsIgnored) {
  PrivateBus bus;
  FakeLogind logind(bus.address());
  SessionIdEnv env;
  Watch w;
  ThreadEngine a(w.app, "aaa");
  w.start(bus.address(), std::chrono::hours(1));
  ASSERT_TRUE(eventually([&] { return logind.inhibitors().size() == 1; }));
  const std::string layer = logind.inhibitors()[0].caller;

  // Sent straight to the layer's connection, past the bus's filter on the sender.
  GDBusConnection* other = connect_to(bus.address());
  ASSERT_TRUE(g_dbus_connection_emit_signal(other, layer.c_str(), "/org/freedesktop/login1",
                                            "org.freedesktop.login1.Manager", "PrepareForSleep",
                                            g_variant_new("(b)", TRUE), nullptr));
  // Answered by the layer's connection after it has read the signal.
  GVariant* pong = g_dbus_connection_call_sync(other, layer.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping",
                                               nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  ASSERT_NE(pong, nullptr);
  g_variant_unref(pong);
  g_dbus_connection_close_sync(other, nullptr, nullptr);
  g_object_unref(other);

  logind.prepare_for_sleep(false);  // the real logind, as a marker
  ASSERT_TRUE(eventually([&] { return !a.got().empty(); }));
  EXPECT_EQ(a.got(), std::vector<std::string>{"Resume"});
  EXPECT_FALSE(logind.released(0));
  EXPECT_EQ(logind.inhibitors().size(), 1u);
}

TEST(Logind, LockedHintReachesTheEngines) {
  PrivateBus bus;
  FakeLogind logind(bus.address());
  SessionIdEnv env;
  logind.set_locked(true);
  Watch w;
  ThreadEngine a(w.app, "aaa");
  auto t0 = Clocked::now();
  w.start(bus.address(), kLockTestPeriod);
  ASSERT_TRUE(eventually([&] { return !a.got().empty(); }));
  EXPECT_LT(Clocked::now() - t0, 2s);  // locked at start: told at once
  logind.set_locked(false);
  t0 = Clocked::now();
  ASSERT_TRUE(eventually([&] { return a.got().size() == 2; }));
  EXPECT_LT(Clocked::now() - t0, kLockTestPeriod + 1s);
  EXPECT_EQ(a.got(), (std::vector<std::string>{"Locked(true)", "Locked(false)"}));
}

TEST(Logind, SessionFoundByProcessThenBySessionId) {
  PrivateBus bus;
  FakeLogind logind(bus.address());
  SessionIdEnv env;
  logind.set_locked(true);
  struct Case {
    const char* name;
    bool known_by_pid;
    const char* session_id;  // XDG_SESSION_ID, none when null
    bool readable;
  };
  for (Case c : {Case{"by process", true, nullptr, true}, Case{"by process, other id set", true, "c9", true},
                 Case{"by session id", false, "c7", true}, Case{"unknown id", false, "c9", false},
                 Case{"no session", false, nullptr, false}}) {
    logind.set_session_by_pid(c.known_by_pid);
    if (c.session_id) {
      ::setenv("XDG_SESSION_ID", c.session_id, 1);
    } else {
      ::unsetenv("XDG_SESSION_ID");
    }
    auto locked = shell::make_logind_session_lock(bus.address())->locked();
    ASSERT_EQ(locked.ok(), c.readable) << c.name;
    if (c.readable) {
      EXPECT_TRUE(*locked) << c.name;
    }
  }
}

// A session lock that counts its tests.
struct CountedLock : shell::SessionLock {
  explicit CountedLock(std::shared_ptr<shell::SessionLock> inner) : inner(std::move(inner)) {}
  Result<bool> locked() override {
    auto r = inner->locked();
    ++tests;
    return r;
  }
  std::shared_ptr<shell::SessionLock> inner;
  std::atomic<int> tests{0};
};

TEST(Logind, WithoutLogindWarnsOnceAndCountsTheSessionUnlocked) {
  struct Case {
    const char* name;
    bool bus;
  };
  for (Case c : {Case{"bus without logind", true}, Case{"no bus", false}}) {
    std::optional<PrivateBus> bus;
    std::string address = "unix:path=/nonexistent/ostrel-test-bus";
    if (c.bus) {
      bus.emplace();
      address = bus->address();
    }
    SessionIdEnv env;
    log::Capture cap;
    {
      Watch w;
      ThreadEngine a(w.app, "aaa");
      auto lock = std::make_shared<CountedLock>(shell::make_logind_session_lock(address));
      start_power_watch(w.app, PowerLayers{shell::make_logind_power_events(address), lock, 20ms, w.stop});
      ASSERT_TRUE(eventually([&] { return lock->tests >= 5; })) << c.name;  // several tests of the lock
      EXPECT_TRUE(a.got().empty()) << c.name;
    }
    const auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u) << c.name;
    const int code = c.bus ? static_cast<int>(G_DBUS_ERROR_NAME_HAS_NO_OWNER) : static_cast<int>(G_IO_ERROR_NOT_FOUND);
    EXPECT_EQ(lines[0], fmt::format("WARN ostrel_desktop_lib::power: notifications de veille indisponibles ({})", code))
        << c.name;
    EXPECT_EQ(lines[1].rfind("WARN ostrel_desktop_lib::power: verrouillage de la session illisible (", 0), 0u)
        << lines[1];
  }
}

}  // namespace
}  // namespace power_test
