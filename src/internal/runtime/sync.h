// Small synchronisation types: a one-shot signal, a bounded queue with timed
// push, and a wait group.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <optional>

#include "internal/runtime/context.h"
#include "internal/runtime/mutex.h"

namespace wexlam::runtime {

// Fires once; every waiter, present and future, is released.
class Signal {
 public:
  void Fire() {
    {
      LockGuard lock(mu_);
      if (fired_) return;
      fired_ = true;
    }
    cv_.notify_all();
  }
  bool Fired() const {
    LockGuard lock(mu_);
    return fired_;
  }
  void Wait() const {
    UniqueLock lock(mu_);
    cv_.wait(lock, [&]() REQUIRES(mu_) { return fired_; });
  }
  // True when fired within d.
  bool WaitFor(Clock::duration d) const {
    UniqueLock lock(mu_);
    return cv_.wait_for(lock, d, [&]() REQUIRES(mu_) { return fired_; });
  }
  // True when fired; false when ctx ended first.
  bool Wait(const Context& ctx) const {
    UniqueLock lock(mu_);
    std::stop_token tok = ctx.StopToken();
    return cv_.wait(lock, tok, [&]() REQUIRES(mu_) { return fired_; });
  }

 private:
  mutable Mutex mu_;
  mutable std::condition_variable_any cv_;
  bool fired_ GUARDED_BY(mu_) = false;
};

// A FIFO queue holding at most `capacity` items. Push waits (bounded in
// time) for room; Close wakes every waiter, after which pushes fail and pops
// drain what is left.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  enum class PushResult { kOk, kTimeout, kClosed };

  PushResult Push(T item, Clock::duration timeout) {
    UniqueLock lock(mu_);
    if (!notFull_.wait_for(lock, timeout, [&]() REQUIRES(mu_) { return closed_ || items_.size() < capacity_; })) {
      return PushResult::kTimeout;
    }
    if (closed_) return PushResult::kClosed;
    items_.push_back(std::move(item));
    notEmpty_.notify_one();
    return PushResult::kOk;
  }

  PushResult TryPush(T item) { return Push(std::move(item), Clock::duration::zero()); }

  // Waits for an item; nullopt when the queue is closed and empty, or when
  // ctx ends.
  std::optional<T> Pop(const Context& ctx) {
    UniqueLock lock(mu_);
    std::stop_token tok = ctx.StopToken();
    if (!notEmpty_.wait(lock, tok, [&]() REQUIRES(mu_) { return closed_ || !items_.empty(); })) return std::nullopt;
    return PopLocked();
  }

  std::optional<T> PopFor(Clock::duration d) {
    UniqueLock lock(mu_);
    if (!notEmpty_.wait_for(lock, d, [&]() REQUIRES(mu_) { return closed_ || !items_.empty(); })) return std::nullopt;
    return PopLocked();
  }

  std::optional<T> TryPop() {
    LockGuard lock(mu_);
    return PopLocked();
  }

  void Close() {
    {
      LockGuard lock(mu_);
      closed_ = true;
    }
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

  bool Closed() const {
    LockGuard lock(mu_);
    return closed_;
  }

  size_t Size() const {
    LockGuard lock(mu_);
    return items_.size();
  }

 private:
  std::optional<T> PopLocked() REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return item;
  }

  const size_t capacity_;
  mutable Mutex mu_;
  std::condition_variable_any notFull_;
  std::condition_variable_any notEmpty_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// Counts running tasks; Wait blocks until the count is back to zero.
class WaitGroup {
 public:
  void Add(int n = 1) {
    LockGuard lock(mu_);
    count_ += n;
    if (count_ == 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    UniqueLock lock(mu_);
    cv_.wait(lock, [&]() REQUIRES(mu_) { return count_ <= 0; });
  }
  bool WaitFor(Clock::duration d) {
    UniqueLock lock(mu_);
    return cv_.wait_for(lock, d, [&]() REQUIRES(mu_) { return count_ <= 0; });
  }

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  int count_ GUARDED_BY(mu_) = 0;
};

}  // namespace wexlam::runtime
