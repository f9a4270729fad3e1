#include "internal/runtime/allocator.h"

#include <malloc.h>

namespace wexlam::runtime {

namespace {

// Allocations below this come from the arenas, not from their own mapping.
constexpr int kMmapThresholdBytes = 4 * 1024 * 1024;
// An arena gives memory back to the kernel only when this much is free at
// its top: a burst's buffers are reused instead of faulted in again, and an
// idle process still returns what a large transfer left behind above it.
constexpr int kTrimThresholdBytes = 64 * 1024 * 1024;

}  // namespace

void KeepLargeBuffersInProcess() {
  ::mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
}

}  // namespace wexlam::runtime
