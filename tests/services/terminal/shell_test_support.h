// Helpers for tests that run real shells on pseudo-terminals.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "services/terminal/process.h"
#include "tests/support/eventually.h"

namespace wexlam::terminal::testing {

using namespace std::chrono_literals;

using wexlam::testing::Eventually;

// Collects everything a shell prints, on a task of its own.
class OutputCollector {
 public:
  explicit OutputCollector(TerminalProcessPtr proc)
      : reader_([this, proc] {
          char buf[4096];
          for (;;) {
            auto n = proc->Read(buf);
            std::lock_guard lock(mu_);
            if (!n) {
              ended_ = true;
              cv_.notify_all();
              return;
            }
            text_.append(buf, *n);
            cv_.notify_all();
          }
        }) {}

  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return text_.find(needle) != std::string::npos; });
  }
  bool WaitEnded(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return ended_; });
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool ended_ = false;
  std::jthread reader_;  // last: joined before the rest goes
};

}  // namespace wexlam::terminal::testing
