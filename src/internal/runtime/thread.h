// Starting a task's thread when the system may refuse one.
#pragma once

#include <system_error>
#include <thread>
#include <utility>

#include "internal/runtime/error.h"

namespace wexlam::runtime {

// Starts fn on a new thread (a std::jthread when asked, for a thread that
// takes a stop token). When the system refuses one (thread or memory
// limits), the error comes back ("starting a thread: Resource temporarily
// unavailable") so the caller refuses that piece of work instead of the
// process ending; fn is then destroyed without having run.
template <class Thread = std::thread, class F>
Result<Thread> StartThread(F&& fn) {
  try {
    return Thread(std::forward<F>(fn));
  } catch (const std::system_error& e) {
    return Fail(Wrap(ErrnoError(e.code().value()), "starting a thread"));
  }
}

}  // namespace wexlam::runtime
