// Making the system refuse new threads in a test's child process (a death
// test): the address space is capped just above what is in use, so a new
// thread's stack cannot be mapped. Root is not exempt from this limit, as it
// is from the process count limit.
#pragma once

#include <sys/resource.h>

#include <fstream>
#include <string>

#include "tests/support/sanitizer.h"

namespace wexlam::testing {

// Sanitizer runtimes reserve huge address ranges and fail under the cap.
inline constexpr bool kAddressLimitUsable = !kUnderSanitizer;

// Caps the address space at its current size plus `headroomBytes`.
inline bool CapAddressSpace(size_t headroomBytes) {
  std::ifstream status("/proc/self/status");
  std::string line;
  size_t kib = 0;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) kib = std::stoul(line.substr(7));
  }
  if (kib == 0) return false;
  const rlim_t cap = static_cast<rlim_t>(kib) * 1024 + headroomBytes;
  struct rlimit lim{cap, cap};
  return ::setrlimit(RLIMIT_AS, &lim) == 0;
}

}  // namespace wexlam::testing
