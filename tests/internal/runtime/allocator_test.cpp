// Runs as its own program: the allocator settings are process-wide and
// must be made before other threads have allocated.
#include "internal/runtime/allocator.h"

#include <malloc.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/sanitizer.h"

namespace wexlam::runtime {
namespace {

// The arenas glibc has made so far, read off malloc_info's report.
int ArenaCount() {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = ::open_memstream(&text, &size);
  if (out == nullptr) return -1;
  ::malloc_info(0, out);
  std::fclose(out);
  const std::string report(text, size);
  std::free(text);
  int n = 0;
  for (size_t at = report.find("<heap nr="); at != std::string::npos; at = report.find("<heap nr=", at + 1)) ++n;
  return n;
}

// Many threads alive at once, as when connections each start their own,
// round after round: they share the capped arenas instead of each leaving
// one behind that keeps its memory.
TEST(AllocatorTest, ManyThreadsAtOnceShareAFewArenas) {
  if (testing::kUnderSanitizer) GTEST_SKIP() << "a sanitizer replaces the allocator";
  KeepLargeBuffersInProcess();
  constexpr int kThreads = 24;
  for (int round = 0; round < 3; ++round) {
    std::barrier allAllocated(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        std::vector<void*> blocks;
        for (int b = 0; b < 16; ++b) blocks.push_back(std::malloc(16 * 1024));
        allAllocated.arrive_and_wait();
        for (void* p : blocks) std::free(p);
      });
    }
    for (auto& t : threads) t.join();
  }
  const int arenas = ArenaCount();
  EXPECT_GE(arenas, 1);
  EXPECT_LE(arenas, 2);
}

}  // namespace
}  // namespace wexlam::runtime
