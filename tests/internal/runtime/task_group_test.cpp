#include "internal/runtime/task_group.h"

#include <atomic>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "internal/runtime/sync.h"
#include "tests/support/address_limit.h"

namespace wexlam::runtime {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroupTest, WaitJoinsEveryTaskAlsoThoseStartedByTasks) {
  TaskGroup group;
  std::atomic<int> ran{0};
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(group.Start([&] {
      std::this_thread::sleep_for(1ms);
      // A task may start more work in its own group.
      ASSERT_TRUE(group.Start([&] { ran.fetch_add(1); }));
      ran.fetch_add(1);
    }));
  }
  group.Wait();
  EXPECT_EQ(ran.load(), 16);
  EXPECT_EQ(group.ThreadsHeld(), 0u);
  // Usable again after a wait.
  ASSERT_TRUE(group.Start([&] { ran.fetch_add(1); }));
  group.Wait();
  EXPECT_EQ(ran.load(), 17);
}

TEST(TaskGroupTest, DestructorWaitsForRunningTasks) {
  std::atomic<bool> ended{false};
  {
    TaskGroup group;
    ASSERT_TRUE(group.Start([&] {
      std::this_thread::sleep_for(50ms);
      ended.store(true);
    }));
  }
  EXPECT_TRUE(ended.load());
}

TEST(TaskGroupTest, ALongLivedGroupHoldsNoEndedThreads) {
  TaskGroup group;
  constexpr int kTasks = 10000;
  std::atomic<int> ran{0};
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(group.Start([&] { ran.fetch_add(1); }));
    // Never more than the running tasks and one ended thread. (Running
    // first: tasks may end between the two reads, none start.)
    const size_t running = group.Running();
    ASSERT_LE(group.ThreadsHeld(), running + 1);
  }
  // No Wait: the tasks join each other as they end.
  while (group.Running() != 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ran.load(), kTasks);
  EXPECT_LE(group.ThreadsHeld(), 1u);
}

TEST(TaskGroupTest, CapRefusesOrWaits) {
  TaskGroup group(2);
  Signal release;
  std::atomic<int> ran{0};
  auto blocked = [&] {
    release.Wait();
    ran.fetch_add(1);
  };
  ASSERT_TRUE(group.Start(blocked));
  ASSERT_TRUE(group.Start(blocked));
  EXPECT_EQ(group.Running(), 2u);

  // Start refuses at the cap and fn never runs.
  auto refused = group.Start([&] { ran.fetch_add(100); });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrTaskLimit));

  // StartWhenFree gives up when its context ends...
  auto [short_, cancel] = WithTimeout(Background(), 20ms);
  auto gaveUp = group.StartWhenFree(short_, [&] { ran.fetch_add(100); });
  ASSERT_FALSE(gaveUp);
  EXPECT_TRUE(Is(gaveUp.error(), ErrDeadlineExceeded));

  // ...and otherwise starts once a task has ended.
  std::atomic<bool> started{false};
  std::thread waiter([&] {
    EXPECT_TRUE(group.StartWhenFree(Background(), blocked));
    started.store(true);
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(started.load());
  release.Fire();
  waiter.join();
  group.Wait();
  EXPECT_EQ(ran.load(), 3);
}

TEST(TaskGroupDeathTest, AThreadTheSystemRefusesIsAnErrorAndTheGroupGoesOn) {
  if (!testing::kAddressLimitUsable) GTEST_SKIP() << "not under a sanitizer";
  EXPECT_EXIT(
      {
        TaskGroup group;
        Signal release;
        std::atomic<int> ran{0};
        // Room for a few thread stacks.
        if (!testing::CapAddressSpace(64 << 20)) std::_Exit(4);
        // Tasks that stay running, each holding its stack, until the
        // system refuses the next thread.
        Status st = Ok();
        for (int i = 0; i < 1000 && st; ++i) {
          st = group.Start([&] {
            release.Wait();
            ran.fetch_add(1);
          });
        }
        if (st) std::_Exit(5);  // never refused
        if (st.error().Message().rfind("starting a thread: ", 0) != 0) std::_Exit(6);
        const size_t running = group.Running();
        if (running == 0) std::_Exit(10);
        release.Fire();
        group.Wait();
        if (ran.load() != static_cast<int>(running)) std::_Exit(7);
        // The stacks are free again: work is taken once more.
        if (!group.Start([&] { ran.fetch_add(1); })) std::_Exit(8);
        group.Wait();
        std::_Exit(ran.load() == static_cast<int>(running) + 1 ? 0 : 9);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace wexlam::runtime
