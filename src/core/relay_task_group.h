// The threads of the relay sessions: started from the tunnel reader, they
// live across tunnel connections and are joined when the tunnel stops, so
// no session thread outlives what it uses.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <thread>

#include "internal/runtime/mutex.h"

namespace wexlam::core {

class relayTaskGroup {
 public:
  relayTaskGroup() = default;
  relayTaskGroup(const relayTaskGroup&) = delete;
  relayTaskGroup& operator=(const relayTaskGroup&) = delete;
  ~relayTaskGroup() { Wait(); }

  // Runs fn on a new thread; threads that have finished are joined first.
  void Go(std::function<void()> fn) {
    runtime::LockGuard lock(mu_);
    reapLocked();
    auto task = std::make_unique<Task>();
    Task* t = task.get();
    t->thread = std::thread([t, fn = std::move(fn)] {
      fn();
      t->done.store(true);
    });
    tasks_.push_back(std::move(task));
  }

  // Joins every thread, also those started while waiting.
  void Wait() {
    for (;;) {
      std::list<std::unique_ptr<Task>> tasks;
      {
        runtime::LockGuard lock(mu_);
        tasks.swap(tasks_);
      }
      if (tasks.empty()) return;
      for (auto& t : tasks) t->thread.join();
    }
  }

 private:
  struct Task {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void reapLocked() REQUIRES(mu_) {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if ((*it)->done.load()) {
        (*it)->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }

  runtime::Mutex mu_;
  std::list<std::unique_ptr<Task>> tasks_ GUARDED_BY(mu_);
};

}  // namespace wexlam::core
