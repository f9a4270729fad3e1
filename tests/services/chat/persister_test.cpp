// The chat file writer: bursts coalesce into few writes, the newest state
// always lands, the simple mode writes every change, failures are retried.
#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "services/chat/persister.h"
#include "tests/internal/process/test_support.h"
#include "tests/services/harness/harness_test_support.h"
#include "tests/support/address_limit.h"

namespace wexlam::chat {
namespace {

using namespace std::chrono_literals;
using harness::testing::CapturedLog;
using process::testing::ReadFile;
using process::testing::TempDir;

// A state whose only content is a counter, shown as the model id.
struct Counter {
  // Atomic because the snapshot lambda may run on the persister's writer task while the test
  // stores new values.
  std::atomic<int> value{0};
  PersistedChatSessionState Snapshot() const {
    PersistedChatSessionState s;
    s.CurrentModelID = std::to_string(value.load());
    return s;
  }
};

// Exact file text for a counter state, e.g. FileFor(7) gives {"currentModelId":"7"}; the tests
// compare the whole file against it.
std::string FileFor(int n) { return R"({"currentModelId":")" + std::to_string(n) + R"("})"; }

TEST(ChatPersisterTest, BurstsCoalesceAndTheNewestStateLands) {
  TempDir dir;
  Counter c;
  const std::string path = dir.File("chat.json");
  // With a 50ms interval, 1000 marks in a tight loop arrive far faster than spaced writes could
  // follow, so they must fold together.
  ChatPersister p(runtime::DefaultLogger(), path, [&] { return c.Snapshot(); }, PersistMode::kCoalesced, 50ms);
  for (int i = 1; i <= 1000; ++i) {
    c.value = i;
    p.MarkDirty();
  }
  // The writer task catches up by itself.
  for (int i = 0; i < 200 && ReadFile(path) != FileFor(1000); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ReadFile(path), FileFor(1000));
  // Fewer than 20 writes for 1000 marks shows coalescing; one write per mark would give 1000.
  EXPECT_LT(p.GetStats().writes, 20u);

  // Flush after a change writes at once; without a change it writes nothing.
  c.value = 1001;
  p.MarkDirty();
  // Flush writes the pending change before returning, so the file is read right after it.
  p.Flush();
  EXPECT_EQ(ReadFile(path), FileFor(1001));
  const auto before = p.GetStats().writes;
  p.Flush();
  EXPECT_EQ(p.GetStats().writes, before);
  // WriteNow writes even so.
  p.WriteNow();
  EXPECT_EQ(p.GetStats().writes, before + 1);
}

TEST(ChatPersisterDeathTest, WithoutAWriterTaskEveryChangeIsWrittenAtOnce) {
  if (!wexlam::testing::kAddressLimitUsable) GTEST_SKIP() << "not under a sanitizer";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child caps its address space at 1 << 20 = 1048576 bytes before building the persister,
  // which then has no writer task; exit 3 means the cap failed, 4 that the file lacked the 7, and
  // only 0 passes.
  EXPECT_EXIT(
      {
        TempDir dir;
        Counter c;
        const std::string path = dir.File("chat.json");
        if (!wexlam::testing::CapAddressSpace(1 << 20)) std::_Exit(3);
        ChatPersister p(runtime::DefaultLogger(), path, [&] { return c.Snapshot(); }, PersistMode::kCoalesced, 1h);
        c.value = 7;
        p.MarkDirty();
        // Not an hour later: at once, with no task to do it.
        std::_Exit(ReadFile(path) == FileFor(7) ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ChatPersisterTest, ConcurrentChangesEndWithTheNewestState) {
  TempDir dir;
  std::mutex mu;
  int value = 0;
  const std::string path = dir.File("chat.json");
  ChatPersister p(runtime::DefaultLogger(), path, [&] {
    std::lock_guard lock(mu);
    PersistedChatSessionState s;
    s.CurrentModelID = std::to_string(value);
    return s;
  }, PersistMode::kCoalesced, 1ms);
  std::vector<std::jthread> writers;
  // 4 threads × 500 increments = 2000, the value the file must end with.
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        {
          std::lock_guard lock(mu);
          ++value;
        }
        p.MarkDirty();
        if (i % 100 == 0) p.Flush();
      }
    });
  }
  // Clearing the jthreads joins them, so every increment and mark is done before the final Flush.
  writers.clear();
  p.Flush();
  EXPECT_EQ(ReadFile(path), FileFor(2000));
}

TEST(ChatPersisterTest, EveryChangeModeWritesEachChange) {
  TempDir dir;
  Counter c;
  ChatPersister p(runtime::DefaultLogger(), dir.File("chat.json"), [&] { return c.Snapshot(); },
                  PersistMode::kEveryChange);
  for (int i = 1; i <= 25; ++i) {
    c.value = i;
    p.MarkDirty();
    // In this mode MarkDirty writes before returning, so each value is already in the file.
    EXPECT_EQ(ReadFile(dir.File("chat.json")), FileFor(i));
  }
  EXPECT_EQ(p.GetStats().writes, 25u);
}

TEST(ChatPersisterTest, PendingChangesAreWrittenOnDestruction) {
  TempDir dir;
  Counter c;
  {
    ChatPersister p(runtime::DefaultLogger(), dir.File("chat.json"), [&] { return c.Snapshot(); },
                    PersistMode::kCoalesced, 10s);
    c.value = 7;
    p.MarkDirty();
  }
  EXPECT_EQ(ReadFile(dir.File("chat.json")), FileFor(7));
}

TEST(ChatPersisterTest, BlankPathWritesNothing) {
  Counter c;
  int snapshots = 0;
  // A path of only spaces counts as blank.
  ChatPersister p(runtime::DefaultLogger(), "   ", [&] {
    ++snapshots;
    return c.Snapshot();
  });
  p.MarkDirty();
  p.WriteNow();
  // No snapshot is taken at all, by MarkDirty or by WriteNow.
  EXPECT_EQ(snapshots, 0);
  EXPECT_EQ(p.GetStats().writes, 0u);
}

TEST(ChatPersisterTest, FailedWriteIsLoggedAndRetriedByTheNextFlush) {
  TempDir dir;
  CapturedLog log;
  Counter c;
  const std::string path = dir.File("sub/chat.json");
  // A regular file named sub blocks making the sub directory, so writing sub/chat.json fails.
  process::testing::WriteFile(dir.File("sub"), "a file where the directory should be");
  ChatPersister p(log.Logger(), path, [&] { return c.Snapshot(); }, PersistMode::kCoalesced, 10s);
  c.value = 1;
  p.MarkDirty();
  p.Flush();
  auto warnings = log.WithMessage("Failed to persist chat session");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].at("path").as_string(), path);
  EXPECT_EQ(warnings[0].at("level").as_string(), "WARN");

  std::filesystem::remove(dir.File("sub"));
  p.Flush();  // no new change, but the last one never reached the file
  // Once the blocking file is gone the retry succeeds, so the persister creates the missing
  // directory itself.
  EXPECT_EQ(ReadFile(path), FileFor(1));
}

}  // namespace
}  // namespace wexlam::chat
