// Waiting on a condition instead of sleeping a fixed time.
#pragma once

#include <chrono>
#include <thread>

namespace wexlam::testing {

// Polls `ready` until it holds (true) or `timeout` has passed (false).
template <typename Pred>
bool Eventually(Pred&& ready, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                std::chrono::milliseconds interval = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace wexlam::testing
