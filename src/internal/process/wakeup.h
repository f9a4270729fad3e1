// A pollable wake-up flag (an eventfd) used to interrupt a poll(2) wait
// from another thread.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "internal/runtime/unique_fd.h"

namespace wexlam::process {

class Wakeup {
 public:
  // Invalid() when the eventfd could not be made; callers report that.
  Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  bool Valid() const { return fd_.Valid(); }
  int Fd() const { return fd_.Get(); }
  // Makes Fd() readable until Drain().
  void Notify() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_.Get(), &one, sizeof one);
  }
  void Drain() const {
    uint64_t value;
    [[maybe_unused]] ssize_t n = ::read(fd_.Get(), &value, sizeof value);
  }

 private:
  runtime::UniqueFd fd_;
};

}  // namespace wexlam::process
