/*
 * Exercises the runtime's synchronization primitives with real threads: a one-shot Signal, a
 * BoundedQueue whose pushes can end by timeout or close, and a counting WaitGroup. Several cases
 * end through a Context made by WithTimeout, so a blocking call that returns false or nullopt
 * shows it honoured cancellation.
 */
#include "internal/runtime/sync.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace wexlam::runtime {
namespace {

using namespace std::chrono_literals;

TEST(SignalTest, FiresOnceForAllWaiters) {
  Signal s;
  // An unfired signal makes a timed wait time out and return false.
  EXPECT_FALSE(s.WaitFor(1ms));
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) waiters.emplace_back([&] { s.Wait(); });
  s.Fire();
  // The second Fire changes nothing, because the first one already released every waiter.
  s.Fire();
  for (auto& t : waiters) t.join();
  EXPECT_TRUE(s.Fired());
}

TEST(SignalTest, WaitReturnsFalseWhenContextEnds) {
  Signal s;
  auto [ctx, cancel] = WithTimeout(Background(), 10ms);
  EXPECT_FALSE(s.Wait(ctx));
}

TEST(BoundedQueueTest, TimedPushFailsWhenFullAndSucceedsAfterPop) {
  BoundedQueue<int> q(2);
  using R = BoundedQueue<int>::PushResult;
  EXPECT_EQ(q.TryPush(1), R::kOk);
  EXPECT_EQ(q.TryPush(2), R::kOk);
  // With both slots full, the timed push gives up with kTimeout.
  EXPECT_EQ(q.Push(3, 10ms), R::kTimeout);
  std::thread consumer([&] {
    std::this_thread::sleep_for(10ms);
    q.TryPop();
  });
  // This push blocks until the consumer frees a slot, about 10ms in. The 5s limit only guards
  // against a hang.
  EXPECT_EQ(q.Push(3, 5s), R::kOk);
  consumer.join();
  // Order is first in, first out: the consumer took 1, which leaves 2 then 3.
  EXPECT_EQ(q.TryPop(), 2);
  EXPECT_EQ(q.TryPop(), 3);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

TEST(BoundedQueueTest, CloseWakesBlockedPushAndPopAndDrains) {
  BoundedQueue<int> q(1);
  using R = BoundedQueue<int>::PushResult;
  ASSERT_EQ(q.TryPush(1), R::kOk);
  R blocked = R::kOk;
  std::thread pusher([&] { blocked = q.Push(2, 1h); });
  // The sleep lets the pusher block on the full queue before Close runs.
  std::this_thread::sleep_for(10ms);
  q.Close();
  pusher.join();
  EXPECT_EQ(blocked, R::kClosed);
  // After Close, new pushes are refused but Pop still drains the queued items before it returns
  // nullopt.
  EXPECT_EQ(q.Pop(Background()), 1);  // what was queued is still delivered
  EXPECT_EQ(q.Pop(Background()), std::nullopt);
}

TEST(BoundedQueueTest, PopEndsWithContext) {
  BoundedQueue<int> q(1);
  auto [ctx, cancel] = WithTimeout(Background(), 10ms);
  EXPECT_EQ(q.Pop(ctx), std::nullopt);
}

TEST(WaitGroupTest, WaitsForAllTasks) {
  WaitGroup wg;
  std::atomic<int> done{0};
  std::vector<std::thread> ts;
  wg.Add(4);
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] {
    std::this_thread::sleep_for(5ms);
    done++;
    wg.Done();
  });
  wg.Wait();
  EXPECT_EQ(done.load(), 4);
  for (auto& t : ts) t.join();
  // With the counter back at zero, even a zero-length wait succeeds.
  EXPECT_TRUE(wg.WaitFor(0ms));
}

}  // namespace
}  // namespace wexlam::runtime
