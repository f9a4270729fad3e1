// The threads of the relay sessions: started from the tunnel reader, they
// live across tunnel connections and are joined when the tunnel stops, so
// no session thread outlives what it uses.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace wexlam::core {

class relayTaskGroup {
 public:
  relayTaskGroup() = default;
  relayTaskGroup(const relayTaskGroup&) = delete;
  relayTaskGroup& operator=(const relayTaskGroup&) = delete;
  ~relayTaskGroup() { Wait(); }

  // Runs fn on a new thread; threads that have finished are joined first.
  void Go(std::function<void()> fn) {
    std::lock_guard lock(mu_);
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
        std::lock_guard lock(mu_);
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

  void reapLocked() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if ((*it)->done.load()) {
        (*it)->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mu_;
  std::list<std::unique_ptr<Task>> tasks_;  // guarded by mu_
};

}  // namespace wexlam::core
