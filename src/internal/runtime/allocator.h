// Process-wide allocator settings for programs that move streams of bytes.
#pragma once

namespace wexlam::runtime {

// Keeps freed memory of large buffers in the process. Relayed streams move
// data in buffers of a few hundred KiB that are allocated by one thread and
// freed by another; with glibc's defaults each such buffer is either mapped
// and unmapped or trimmed from its arena again, so every frame pays page
// faults for memory it had a moment ago. Also caps the number of arenas, so
// that threads started and ended per connection do not each leave an arena
// behind. Call once at the start of main, before other threads exist.
void KeepLargeBuffersInProcess();

// Gives free memory of every arena back to the kernel. With the settings
// above, free memory inside an arena stays resident until the same arena
// needs it again: call it when a long-lived piece of work has ended, such as
// a relay connection, not per frame.
void ReturnFreeMemory();

}  // namespace wexlam::runtime
