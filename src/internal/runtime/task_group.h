// A group of tasks, each on a thread of its own: start, wait for all, and
// finished threads joined as they end, so a long-lived group (a server's
// connections, a tunnel's sessions) does not grow with the work it has done.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "internal/runtime/context.h"
#include "internal/runtime/error.h"
#include "internal/runtime/mutex.h"

namespace wexlam::runtime {

// Start found the group at its cap.
extern const Error ErrTaskLimit;  // "too many tasks running"

class TaskGroup {
 public:
  // `maxTasks` caps the tasks running at once; 0 means no cap.
  explicit TaskGroup(size_t maxTasks = 0) : maxTasks_(maxTasks) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Waits for every task. Must not run on one of the group's own tasks.
  ~TaskGroup() { Wait(); }

  // Runs fn on a new thread. Fails, and fn is destroyed without having run,
  // when the group is at its cap (ErrTaskLimit) or when the system refuses
  // a thread ("starting a thread: Resource temporarily unavailable"); the
  // caller then refuses that piece of work. fn must not let an exception
  // out (it would end the process).
  Status Start(std::function<void()> fn);

  // Like Start, but at the cap it waits for a running task to end, or for
  // ctx to end (its error comes back). For callers whose work must not be
  // turned away and whose producer can be held up meanwhile.
  Status StartWhenFree(const Context& ctx, std::function<void()> fn);

  // Waits until every task has ended, those started while waiting too, and
  // joins them. The group can be used again afterwards. Must not run on one
  // of the group's own tasks.
  void Wait();

  // Tasks started and not yet ended.
  size_t Running() const;
  // Threads the group still holds, running or ended but not yet joined.
  // An ended task's thread is joined by the next task to end (or by Wait),
  // so at most one ended thread is held at any time.
  size_t ThreadsHeld() const;

 private:
  // Needs room for one more task.
  Status startLocked(std::function<void()>& fn) REQUIRES(mu_);
  void finish(uint64_t id);

  const size_t maxTasks_;
  mutable Mutex mu_;
  std::condition_variable_any changed_;  // a task ended
  uint64_t nextID_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::thread> tasks_ GUARDED_BY(mu_);  // running tasks
  std::thread lastEnded_ GUARDED_BY(mu_);                  // the one ended thread not yet joined
};

}  // namespace wexlam::runtime
