/*
 * Tests the cancellation tree. Background never ends, and WithCancel and WithTimeout make children
 * that end with their parent. Each returns a cancel function, and calling it or destroying it ends
 * the context. Errors tell cancellation (ErrCanceled) apart from expiry (ErrDeadlineExceeded), and
 * a child's deadline is capped at its parent's. OnDone callbacks run once, or at once when
 * registered late, unless their DoneCallback handle was destroyed first.
 */
#include "internal/runtime/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/address_limit.h"

namespace wexlam::runtime {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.WaitFor(5ms));
}

TEST(ContextTest, CancelEndsContextAndChildrenButNotParent) {
  auto [parent, cancelParent] = WithCancel(Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrand] = WithCancel(child);
  // Cancelling the middle node ends it and everything under it, while the parent above stays live.
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  ASSERT_TRUE(grandchild.Err().has_value());
  EXPECT_TRUE(Is(*grandchild.Err(), ErrCanceled));
}

TEST(ContextTest, ChildOfEndedParentIsEndedAtOnce) {
  auto [parent, cancel] = WithCancel(Background());
  cancel();
  auto [child, cancelChild] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
}

TEST(ContextTest, DeadlineEndsWithDeadlineExceededAndPropagates) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  auto [child, cancelChild] = WithCancel(ctx);
  // The wait is bounded at 5 s for a 20 ms deadline. The child ends from its parent's expiry and
  // carries the parent's error.
  EXPECT_TRUE(child.WaitFor(5s));
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(Is(*child.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
}

TEST(ContextDeathTest, ADeadlineThatCannotBeTimedEndsTheContextWithTheReason) {
  if (!testing::kAddressLimitUsable) GTEST_SKIP() << "not under a sanitizer";
  // The threadsafe style runs the block in a freshly started copy of the test program rather than
  // in a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit codes 3, 4 and 5 mark which step failed. Code 0 means that, under a 1 MiB address-space
  // cap, WithTimeout could not start a thread and ended the context at once with a message
  // starting "starting a thread: ".
  EXPECT_EXIT(
      {
        if (!testing::CapAddressSpace(1 << 20)) std::_Exit(3);
        auto timed = WithTimeout(Background(), 1h);
        const Context& ctx = timed.first;
        // Not an hour of work without its deadline: ended at once.
        if (!ctx.Done()) std::_Exit(4);
        std::_Exit(ctx.Err()->Message().rfind("starting a thread: ", 0) == 0 ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ContextTest, ChildDeadlineNeverLaterThanParent) {
  auto [parent, c1] = WithTimeout(Background(), 1h);
  auto [child, c2] = WithTimeout(parent, 2h);
  ASSERT_TRUE(child.Deadline().has_value());
  // Asking for 2 h under a 1 h parent gives exactly the parent's deadline.
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
}

TEST(ContextTest, OnDoneRunsOnceAndUnblocksWaiter) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> calls{0};
  DoneCallback cb = ctx.OnDone([&] { calls++; });
  std::thread waiter([&] { ctx.Wait(); });
  cancel();
  // The second cancel must have no effect, so the callback count stays at 1.
  cancel();
  waiter.join();
  EXPECT_EQ(calls.load(), 1);
  // Registered after the end: runs at once.
  DoneCallback late = ctx.OnDone([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(ContextTest, UnregisteredCallbackDoesNotRun) {
  auto [ctx, cancel] = WithCancel(Background());
  bool ran = false;
  {
    // The handle goes out of scope before cancel, which unregisters the callback.
    DoneCallback cb = ctx.OnDone([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(ContextTest, DestroyingCancelFuncEndsContext) {
  Context ctx;
  {
    auto [c, cancel] = WithTimeout(Background(), 1h);
    // The copy outlives the cancel function destroyed at the end of the block. That destruction
    // counts as a cancel, not as reaching the deadline.
    ctx = c;
  }
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(*ctx.Err(), ErrCanceled));
}

}  // namespace
}  // namespace wexlam::runtime
