// The start-up thread that builds the context, and its failure paths.
#include <gtest/gtest.h>
#include <pthread.h>

#include "manifest/generated_context.hpp"
#include "manifest/startup.hpp"

using namespace ostrel::manifest;

// The stack size can be read only from inside the thread, so the builder measures it there and
// hands it out through captured variables. These are read after the call has returned its context.
TEST(Startup, BuildsOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  bool other_thread = false;
  const pthread_t caller = pthread_self();
  bool started = false;
  auto ctx = run_on_startup_thread(
      [&](Context& out) {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        // `pthread_getattr_np` may allocate memory for the attributes, so they have to be
        // destroyed.
        pthread_attr_destroy(&attr);
        other_thread = !pthread_equal(caller, pthread_self());
        generated_context(out, Assets{});
      },
      started);
  ASSERT_TRUE(started);
  ASSERT_TRUE(ctx.has_value());
  EXPECT_TRUE(other_thread);
  // 8 << 20 is 8388608 bytes; a larger stack is accepted as well.
  EXPECT_GE(stack, std::size_t(8) << 20);
  EXPECT_EQ(ctx->config.windows.at(0).label, "main");

  Context full = build_context_at_startup(Assets{});
  EXPECT_EQ(full.acl.resolved().allowed_commands.size(), 139u);
}

// The statement runs in a child process, since it ends the process. The pattern expects the
// builder's own message before the general one.
TEST(StartupDeathTest, FailedBuildEndsWithStatus101) {
  EXPECT_EXIT(build_context_at_startup_with([](Context&) { throw ContextError("broken pattern"); }),
              testing::ExitedWithCode(101), "broken pattern.*creating the application context failed");
}

// Running out of memory has its own exit status, apart from the 101 of other failures.
TEST(StartupDeathTest, OutOfMemoryEndsWithStatus7) {
  EXPECT_EXIT(build_context_at_startup_with([](Context&) { throw std::bad_alloc(); }),
              testing::ExitedWithCode(7), "memory allocation failed");
}
