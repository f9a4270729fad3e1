// Not built: compiled by thread_safety_check.sh with clang's -Wthread-safety
// to show that the annotations in internal/runtime/mutex.h are seen. Each
// line marked "expect" must draw a warning, no other line may.
#include <condition_variable>

#include "internal/runtime/mutex.h"

namespace wexlam::runtime {

class Account {
 public:
  void Deposit(int n) {
    LockGuard lock(mu_);
    balance_ += n;
  }
  void DepositUnlocked(int n) {
    balance_ += n;  // expect
  }
  void AddLocked(int n) REQUIRES(mu_) { balance_ += n; }
  void CallerForgetsTheLock() {
    AddLocked(1);  // expect
  }
  void CallerHoldsTheLock() EXCLUDES(mu_) {
    LockGuard lock(mu_);
    AddLocked(1);
    Report();  // expect
  }
  void Report() EXCLUDES(mu_) {}
  void WaitForMoney() {
    UniqueLock lock(mu_);
    cv_.wait(lock, [&]() REQUIRES(mu_) { return balance_ > 0; });
    balance_ -= 1;
    lock.unlock();
    balance_ -= 1;  // expect
  }
  int Rate() {
    SharedLock lock(rateMu_);
    return rate_;
  }
  void SetRateUnderReaderLock(int r) {
    SharedLock lock(rateMu_);
    rate_ = r;  // expect
  }

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  int balance_ GUARDED_BY(mu_) = 0;
  SharedMutex rateMu_;
  int rate_ GUARDED_BY(rateMu_) = 0;
};

}  // namespace wexlam::runtime
