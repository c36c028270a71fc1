/*
 * Checks how a cancel spreads through a tree of tokens and whom it wakes. It reaches the token's
 * copies and its descendants, even a child made afterwards, but not its parent or siblings. The
 * second test cancels a parent from another thread while two tasks and a plain thread wait on it
 * or its child.
 */
#include "runtime/cancel.hpp"

#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace ostrel {
namespace {

TEST(CancelToken, CopiesShareOneStateAndChildrenFollowTheirParent) {
  CancelToken root;
  CancelToken clone = root;
  CancelToken child = root.child();
  CancelToken grandchild = child.child();
  CancelToken other = root.child();

  child.cancel();  // a child does not cancel its parent or siblings
  EXPECT_TRUE(child.cancelled());
  EXPECT_TRUE(grandchild.cancelled());
  EXPECT_FALSE(root.cancelled());
  EXPECT_FALSE(other.cancelled());

  clone.cancel();
  EXPECT_TRUE(root.cancelled());
  EXPECT_TRUE(other.cancelled());
  EXPECT_TRUE(root.child().cancelled());  // born cancelled
}

Task<int> wait_for_cancel(CancelToken t) {
  co_await t.wait();
  co_return 1;
}

TEST(CancelToken, CancelFromAForeignThreadWakesWaitingTasksAndThreads) {
  Runtime rt(2);
  CancelToken token;
  auto child = token.child();
  auto h1 = rt.spawn(wait_for_cancel(token));
  auto h2 = rt.spawn(wait_for_cancel(child));
  // A plain bool is enough, since it is read only after the thread has been joined.
  bool thread_woke = false;
  std::thread plain([&] {
    child.blocking_wait();
    thread_woke = true;
  });
  std::thread([token] { token.cancel(); }).join();
  EXPECT_EQ(h1.blocking_join(), 1);
  EXPECT_EQ(h2.blocking_join(), 1);
  plain.join();
  EXPECT_TRUE(thread_woke);
}

}  // namespace
}  // namespace ostrel
