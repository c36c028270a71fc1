// The UI thread after exit(): jobs still queued are dropped, and the calls that
// wait for the UI thread return instead of waiting for a loop that is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "core/app_core.hpp"
#include "manifest/generated_context.hpp"
#include "memory/memory_shell.hpp"

using namespace ostrel;
using namespace ostrel::shell;

namespace {

// Runs `call` on a thread of its own and gives its result; nullopt when it has
// not returned within a generous limit (the thread is left behind, so the test
// fails instead of hanging).
template <class F>
std::optional<std::invoke_result_t<F&>> returns(F call) {
  using R = std::invoke_result_t<F&>;
  auto p = std::make_shared<std::promise<R>>();
  auto fut = p->get_future();
  std::thread([p, call = std::move(call)]() mutable { p->set_value(call()); }).detach();
  if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::nullopt;
  return fut.get();
}

std::unique_ptr<MemoryApp> started_app() {
  manifest::Context ctx;
  manifest::generated_context(ctx, manifest::Assets{});
  auto built = MemoryApp::build(std::move(ctx), AppOptions{});
  EXPECT_TRUE(built.ok());
  auto app = std::move(built).value();
  EXPECT_TRUE(app->start().ok());
  return app;
}

// Sets its flag when the last copy of the job holding it is destroyed.
struct DestroyedFlag {
  std::atomic<bool>& flag;
  ~DestroyedFlag() { flag = true; }
};

}  // namespace

TEST(MemoryShellExit, CallsThatWaitForTheUiThreadReturnAfterExit) {
  auto app = started_app();
  app->exit(3);
  ASSERT_EQ(app->wait(), 3);
  MemoryApp* a = app.get();

  std::atomic<bool> ran = false;
  auto synced = returns([a, &ran] { return a->run_ui_sync([&ran] { ran = true; }); });
  ASSERT_TRUE(synced.has_value()) << "run_ui_sync did not return";
  EXPECT_FALSE(*synced);
  EXPECT_FALSE(ran);

  WindowOptions config;
  config.label = "late";
  for (int attempt = 0; attempt < 2; ++attempt) {  // the second: the label was not left reserved
    auto made = returns([a, config] { return a->create_window(config); });
    ASSERT_TRUE(made.has_value()) << "create_window did not return";
    ASSERT_FALSE(made->ok());
    EXPECT_EQ(made->error().message(), "la boucle de l'interface est terminée");
  }
  EXPECT_EQ(a->window("late"), nullptr);

  auto main = a->memory_window("main");
  ASSERT_NE(main, nullptr);
  const std::string before = main->url();
  auto navigated = returns([main] {
    main->navigate("ostrel-app://localhost/other.html");
    return true;
  });
  ASSERT_TRUE(navigated.has_value()) << "navigate did not return";
  EXPECT_EQ(main->url(), before);
}

TEST(MemoryShellExit, ExitDropsTheJobsStillQueued) {
  auto app = started_app();
  std::atomic<bool> ran = false, destroyed = false;
  // On the UI thread: a job is queued behind this one, then the loop is told to end.
  app->post_ui([&] {
    auto flag = std::make_shared<DestroyedFlag>(destroyed);
    app->post_ui([flag, &ran] { ran = true; });
    app->exit(0);
  });
  ASSERT_EQ(app->wait(), 0);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(destroyed);  // not kept queued while the app lives on
}

namespace {

// A UI queue that runs its jobs at once, drops them at once, or keeps them a while
// (on another thread) and then drops them, as a loop that ended with them queued.
class TestQueue : public UiPoster {
 public:
  enum class Mode { Run, DropAtOnce, DropLater };
  explicit TestQueue(Mode mode) : mode_(mode) {}
  void post(std::function<void()> fn) override {
    if (mode_ == Mode::Run) return fn();
    if (mode_ == Mode::DropLater) std::thread([fn = std::move(fn)] {}).detach();
  }

 private:
  Mode mode_;
};

}  // namespace

TEST(PostAndWait, TellsWhetherTheJobRan) {
  struct Case {
    TestQueue::Mode mode;
    bool ran;
  } cases[] = {{TestQueue::Mode::Run, true}, {TestQueue::Mode::DropAtOnce, false}, {TestQueue::Mode::DropLater, false}};
  for (const auto& c : cases) {
    auto q = std::make_shared<TestQueue>(c.mode);
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto waited = returns([q, ran] { return post_and_wait(*q, [ran] { *ran = true; }); });
    ASSERT_TRUE(waited.has_value()) << "post_and_wait did not return";
    EXPECT_EQ(*waited, c.ran);
    EXPECT_EQ(ran->load(), c.ran);
  }
}

TEST(PostAndWait, TheJobsExceptionReachesTheWaiter) {
  TestQueue q(TestQueue::Mode::Run);
  EXPECT_THROW(post_and_wait(q, [] { throw std::runtime_error("boom"); }), std::runtime_error);
}
