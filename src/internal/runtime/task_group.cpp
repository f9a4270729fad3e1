#include "internal/runtime/task_group.h"

#include <utility>

#include "internal/runtime/thread.h"

namespace wexlam::runtime {

const Error ErrTaskLimit = NewError("too many tasks running");

Status TaskGroup::Start(std::function<void()> fn) {
  LockGuard lock(mu_);
  if (maxTasks_ != 0 && tasks_.size() >= maxTasks_) return Fail(ErrTaskLimit);
  return startLocked(fn);
}

Status TaskGroup::StartWhenFree(const Context& ctx, std::function<void()> fn) {
  UniqueLock lock(mu_);
  if (maxTasks_ != 0) {
    std::stop_token stop = ctx.StopToken();
    if (!changed_.wait(lock, stop, [&]() REQUIRES(mu_) { return tasks_.size() < maxTasks_; })) {
      return Fail(ctx.Err().value_or(ErrCanceled));
    }
  }
  return startLocked(fn);
}

Status TaskGroup::startLocked(std::function<void()>& fn) {
  const uint64_t id = nextID_++;
  // The new task cannot end before its thread is stored: its last step
  // waits for mu_, which is held here.
  auto thread = StartThread([this, id, fn = std::move(fn)] {
    fn();
    finish(id);
  });
  if (!thread) return Fail(thread.error());
  tasks_.emplace(id, std::move(*thread));
  return Ok();
}

void TaskGroup::finish(uint64_t id) {
  std::thread previous;
  {
    LockGuard lock(mu_);
    auto it = tasks_.find(id);
    previous = std::exchange(lastEnded_, std::move(it->second));
    tasks_.erase(it);
  }
  changed_.notify_all();
  // The previous task ended the same way: it has only its return left.
  if (previous.joinable()) previous.join();
}

void TaskGroup::Wait() {
  std::thread last;
  {
    UniqueLock lock(mu_);
    changed_.wait(lock, [&]() REQUIRES(mu_) { return tasks_.empty(); });
    last = std::move(lastEnded_);
  }
  // The last task to end has joined the one before it, and so on.
  if (last.joinable()) last.join();
}

size_t TaskGroup::Running() const {
  LockGuard lock(mu_);
  return tasks_.size();
}

size_t TaskGroup::ThreadsHeld() const {
  LockGuard lock(mu_);
  return tasks_.size() + (lastEnded_.joinable() ? 1 : 0);
}

}  // namespace wexlam::runtime
