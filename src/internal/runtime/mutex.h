// Mutexes and lock holders that carry thread-safety annotations, so that
// GUARDED_BY / REQUIRES contracts on the classes using them are checked by
// clang. They behave like std::mutex, std::shared_mutex, std::lock_guard,
// std::unique_lock and std::shared_lock.
//
// UniqueLock and SharedLock meet the BasicLockable requirements, so a
// std::condition_variable_any waits on them directly; the wait's predicate
// is annotated REQUIRES(mu) (see thread_annotations.h).
#pragma once

#include <mutex>
#include <shared_mutex>

#include "internal/runtime/thread_annotations.h"

namespace wexlam::runtime {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis that the calling thread holds this mutex, where it
  // cannot see that for itself (checked by nothing at run time).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  std::mutex mu_;
};

class CAPABILITY("shared_mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds m exclusively for its lifetime.
template <class M>
class SCOPED_CAPABILITY LockGuard {
 public:
  explicit LockGuard(M& m) ACQUIRE(m) : mu_(m) { mu_.Lock(); }
  ~LockGuard() RELEASE() { mu_.Unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  M& mu_;
};

// Holds m exclusively, can let go of it and take it again before its end;
// a condition variable waits on it.
template <class M>
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(M& m) ACQUIRE(m) : mu_(m) { mu_.Lock(); }
  ~UniqueLock() RELEASE() {
    if (owns_) mu_.Unlock();
  }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() ACQUIRE() {
    mu_.Lock();
    owns_ = true;
  }
  void unlock() RELEASE() {
    owns_ = false;
    mu_.Unlock();
  }
  bool owns_lock() const { return owns_; }

 private:
  M& mu_;
  bool owns_ = true;
};

// Holds m shared (readers) for its lifetime; a condition variable may wait
// on it too.
template <class M>
class SCOPED_CAPABILITY SharedLock {
 public:
  explicit SharedLock(M& m) ACQUIRE_SHARED(m) : mu_(m) { mu_.LockShared(); }
  ~SharedLock() RELEASE() {
    if (owns_) mu_.UnlockShared();
  }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

  void lock() ACQUIRE_SHARED() {
    mu_.LockShared();
    owns_ = true;
  }
  // Scoped capabilities release through RELEASE(), shared or not (the
  // destructor does the same).
  void unlock() RELEASE() {
    owns_ = false;
    mu_.UnlockShared();
  }

 private:
  M& mu_;
  bool owns_ = true;
};

template <class M>
LockGuard(M&) -> LockGuard<M>;
template <class M>
UniqueLock(M&) -> UniqueLock<M>;
template <class M>
SharedLock(M&) -> SharedLock<M>;

}  // namespace wexlam::runtime
