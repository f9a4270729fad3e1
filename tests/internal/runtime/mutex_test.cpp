#include "internal/runtime/mutex.h"

#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

namespace wexlam::runtime {
namespace {

using namespace std::chrono_literals;

TEST(MutexTest, LockGuardHoldsUntilItsEnd) {
  Mutex mu;
  {
    LockGuard lock(mu);
    std::thread other([&] { EXPECT_FALSE(mu.TryLock()); });
    other.join();
  }
  // (A plain branch: the lock analysis cannot see through ASSERT_TRUE.)
  if (mu.TryLock()) {
    mu.Unlock();
  } else {
    ADD_FAILURE() << "the mutex is still held";
  }
}

// A waiter on a condition variable lets go of the lock while it waits and
// holds it again when the predicate holds.
TEST(MutexTest, UniqueLockWaitsOnConditionVariable) {
  Mutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  std::thread setter([&] {
    LockGuard lock(mu);
    ready = true;
    cv.notify_all();
  });
  UniqueLock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return ready; }));
  EXPECT_TRUE(lock.owns_lock());
  setter.join();

  lock.unlock();
  EXPECT_FALSE(lock.owns_lock());
  std::thread other([&] {
    if (mu.TryLock()) {
      mu.Unlock();
    } else {
      ADD_FAILURE() << "the mutex is still held";
    }
  });
  other.join();
  lock.lock();
  std::thread blocked([&] { EXPECT_FALSE(mu.TryLock()); });
  blocked.join();
}

TEST(MutexTest, SharedLocksAdmitReadersAndKeepWritersOut) {
  SharedMutex mu;
  SharedLock reader(mu);
  std::thread other([&] {
    SharedLock second(mu);  // would block forever if readers excluded each other
    EXPECT_FALSE(mu.TryLock());
  });
  other.join();
  reader.unlock();
  {
    LockGuard writer(mu);
    std::thread blocked([&] { EXPECT_FALSE(mu.TryLock()); });
    blocked.join();
  }
  reader.lock();
}

}  // namespace
}  // namespace wexlam::runtime
