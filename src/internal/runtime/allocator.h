// Process-wide allocator settings for programs that move streams of bytes.
#pragma once

namespace wexlam::runtime {

// Keeps freed memory of large buffers in the process. Relayed streams move
// data in buffers of a few hundred KiB that are allocated by one thread and
// freed by another; with glibc's defaults each such buffer is either mapped
// and unmapped or trimmed from its arena again, so every frame pays page
// faults for memory it had a moment ago. Call once at the start of main,
// before other threads exist.
void KeepLargeBuffersInProcess();

}  // namespace wexlam::runtime
