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
// glibc gives each new thread its own arena up to eight per core, and an
// arena other than the main one keeps its highest top for ever (neither the
// trim threshold nor malloc_trim shrink it). A program that starts new
// threads on every connection then grows with every connection: measured,
// 22 -> 58 MiB resident over a thousand relay reconnects with 3 MiB in use.
// Two arenas bound that, and relayed throughput was the same or better.
constexpr int kMaxArenas = 2;

}  // namespace

void KeepLargeBuffersInProcess() {
  ::mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
  ::mallopt(M_ARENA_MAX, kMaxArenas);
}

void ReturnFreeMemory() { ::malloc_trim(0); }

}  // namespace wexlam::runtime
