// The realtime channel without a server: its address, which frames ask for a
// pass, and the back-off between attempts that all fail at once.
#include "engine/realtime.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "api/api_client.hpp"
#include "support/log.hpp"
#include "runtime/runtime.hpp"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

TEST(RealtimeAddress, FirstHttpBecomesWs) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://drive.example.org", "wss://drive.example.org/api/ws"},
      {"http://127.0.0.1:8080/ostrel", "ws://127.0.0.1:8080/ostrel/api/ws"},
      {"https://http.example.org/http", "wss://http.example.org/http/api/ws"},
      {"drive.example.org", "drive.example.org/api/ws"},
      {"ftp://httpd.example.org", "ftp://wsd.example.org/api/ws"},
  };
  for (const auto& [base, want] : cases) EXPECT_EQ(realtime_address(base), want) << base;
}

// A frame is ignored in two cases only: it reads correctly and carries a notification, or it reads
// correctly and names this very device. A frame that cannot be read asks for a pass even when it
// holds the device's own id, so a doubtful frame costs an extra pass and not a missed change.
TEST(ChangeEvent, FramesThatAskForAPass) {
  const std::optional<std::string> me = "dev-1";
  const std::string note = R"({"id":4,"kind":"info","title":"t","body":"b","created_at":5,"read":false})";
  // Without "read" the notification is malformed, which makes its whole frame unreadable: the case
  // using it expects a pass although its device id is the client's own.
  const std::string note_without_read = R"({"id":4,"kind":"info","title":"t","body":"b","created_at":5})";
  struct Case {
    std::string frame;
    std::optional<std::string> device;
    bool pass;
  };
  const std::vector<Case> cases = {
      {R"({"path":"a.txt"})", me, true},
      {R"({"path":"a.txt","device_id":null})", me, true},
      {R"({"path":"a.txt","notification":null})", me, true},
      {R"({"path":"a.txt","device_id":"dev-1"})", me, false},
      {R"({"path":"a.txt","device_id":"DEV-1"})", me, true},
      {R"({"path":"a.txt","device_id":"dev-1"})", std::nullopt, true},
      {R"({"path":"a.txt","device_id":"dev-2"})", me, true},
      {R"({"path":"","notification":)" + note + "}", me, false},
      {R"({"path":"","device_id":"dev-2","notification":)" + note + "}", me, false},
      {R"({"path":"","device_id":"dev-1","notification":)" + note_without_read + "}", me, true},
      {R"({"device_id":"dev-1"})", me, true},                       // no path
      {"", me, true},                                               // empty frame
      {"not json", me, true},
      {R"({"path":"a.txt","device_id":"dev-1"} x)", me, true},      // trailing characters
      {" \t\r\n{\"path\":\"a\",\"device_id\":\"dev-1\"}\n ", me, false},  // blanks around
      {R"({"path":"a","path":"b","device_id":"dev-1"})", me, true},  // duplicate key
      {R"({"path":"a","device_id":"dev-1","device_id":"dev-1"})", me, true},
      {R"({"path":"a","extra":{"x":[1,2]},"device_id":"dev-1"})", me, false},  // unknown key skipped
      {R"(["a","dev-1",null])", me, false},                          // array form
      {R"(["a",null,null])", me, true},
      {R"(["a","dev-1"])", me, true},                                // array of two
      {R"({"path":1,"device_id":"dev-1"})", me, true},               // wrong type
  };
  for (const auto& c : cases) EXPECT_EQ(change_calls_for_pass(c.frame, c.device), c.pass) << c.frame;
}

// Every attempt fails at once (the address is not a WebSocket address): the
// waits between attempts grow 2, 4, 8, 16, 32, 60, 60 s, each attempt sends
// `false` and is logged at debug level.
TEST(RealtimeSupervisor, BackOffGrowsToSixtySeconds) {
  Runtime rt(0, 1);
  ManualClock clock;
  // The loop below never runs the tasks itself; it relies on this hook to run the supervisor as
  // the clock advances.
  clock.set_settle([&] { rt.run_until_idle(); });
  auto api = std::make_shared<ApiClient>();
  // With no scheme, the address becomes "drive.example.org/api/ws", so the attempts fail without a
  // server.
  api->base = "drive.example.org";
  api->token = "jeton";
  auto [trig_tx, trig_rx] = make_channel<Unit>();
  auto [conn_tx, conn_rx] = make_channel<bool>();
  CancelToken shutdown;
  log::Capture cap("ostrel_client::engine=debug");
  const MonoTime t0 = clock.now();
  auto h = rt.spawn(realtime_supervisor(api, "dev-1", trig_tx, conn_tx, shutdown, clock));
  std::vector<long> attempts;  // seconds since t0 at which an attempt ended
  // An attempt is stamped with the time at which it is collected, so this has to run after every
  // one-second step for the seconds to be exact.
  auto collect = [&] {
    while (auto v = conn_rx.try_recv()) {
      EXPECT_FALSE(*v);
      attempts.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.now() - t0).count());
    }
  };
  rt.run_until_idle();
  collect();
  // 200 seconds take in the attempt at 182 and stop short of the next one, due at 242.
  for (int s = 0; s < 200; ++s) {
    clock.advance(1s);
    collect();
  }
  // Running sums of the waits: 0, 2, 2+4=6, 6+8=14, 14+16=30, 30+32=62, then 62+60=122 and
  // 122+60=182, since the doubled 64 is capped at 60.
  EXPECT_EQ(attempts, (std::vector<long>{0, 2, 6, 14, 30, 62, 122, 182}));
  EXPECT_EQ(trig_rx.size(), 0u);
  const auto lines = cap.messages();
  ASSERT_EQ(lines.size(), attempts.size());
  EXPECT_EQ(lines[0].rfind("temps réel indisponible : ", 0), 0u) << lines[0];

  // Cancelling during a wait ends it at once.
  shutdown.cancel();
  // The clock stands at 200 s and does not move again, so only the cancellation can end the wait
  // that runs until 242.
  rt.run_until_idle();
  EXPECT_TRUE(h.finished());
  collect();
  EXPECT_EQ(attempts.size(), 8u);
}

// An attempt that fails sends `false`, as the test above shows, so an empty connection channel
// means that none was made.
TEST(RealtimeSupervisor, WithoutTokenItEndsAtOnceHavingSentNothing) {
  Runtime rt(0, 1);
  ManualClock clock;
  auto api = std::make_shared<ApiClient>();
  api->base = "http://127.0.0.1:9";
  auto [trig_tx, trig_rx] = make_channel<Unit>();
  auto [conn_tx, conn_rx] = make_channel<bool>();
  log::Capture cap;
  auto h = rt.spawn(realtime_supervisor(api, std::nullopt, trig_tx, conn_tx, CancelToken(), clock));
  rt.run_until_idle();
  EXPECT_TRUE(h.finished());
  EXPECT_EQ(trig_rx.size(), 0u);
  EXPECT_EQ(conn_rx.size(), 0u);
  EXPECT_TRUE(cap.lines().empty());
}

}  // namespace
}  // namespace ostrel
