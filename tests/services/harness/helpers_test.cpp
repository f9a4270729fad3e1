// The small shared helpers: model list cache, working directory, the
// table of running prompts and the output stream pump.
#include <unistd.h>

#include <gtest/gtest.h>

#include "services/harness/active_prompts.h"
#include "services/harness/model_cache.h"
#include "services/harness/stream_pump.h"
#include "services/harness/workdir.h"
#include "tests/support/address_limit.h"

namespace wexlam::harness {
namespace {

using namespace std::chrono_literals;

TEST(ModelListCacheTest, HitsOnlyForAFreshNonEmptyList) {
  runtime::Clock::time_point now = runtime::Clock::now();
  // The clock is a lambda that reads now by reference, so advancing now ages the entry without
  // sleeping. A hit at 29 s and a miss at 31 s put the lifetime between the two.
  ModelListCache cache([&] { return now; });
  EXPECT_FALSE(cache.Get().has_value()) << "a new cache is empty";

  cache.Set({});
  EXPECT_FALSE(cache.Get().has_value()) << "an empty list is never a hit";

  cache.Set({{"m1", "One"}, {"m2", "Two"}});
  now += 29s;
  auto hit = cache.Get();
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(*hit, (std::vector<ModelInfo>{{"m1", "One"}, {"m2", "Two"}}));

  // The appended model and the renamed first entry touch only the copy that Get returned.
  hit->push_back({"m3", "Three"});
  (*hit)[0].Name = "changed";
  EXPECT_EQ(cache.Get()->size(), 2u) << "the returned list is a copy";
  EXPECT_EQ(cache.Get()->at(0).Name, "One");

  now += 2s;  // 31 s after Set
  EXPECT_FALSE(cache.Get().has_value());

  cache.Set({{"m1", "One"}});
  // Clear drops even a fresh list, so the next Get misses.
  cache.Clear();
  EXPECT_FALSE(cache.Get().has_value());
}

TEST(ResolveWorkingDirTest, TrimsOrFallsBackToTheCurrentDirectory) {
  // The fallback is the process's current directory, read here with getcwd for comparison. A real
  // path is trimmed of spaces, tabs and newlines at both ends.
  char buf[4096];
  ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
  EXPECT_EQ(ResolveWorkingDir(" \t\n"), buf);
  EXPECT_EQ(ResolveWorkingDir(""), buf);
  EXPECT_EQ(ResolveWorkingDir("  /work/project \n"), "/work/project");
}

TEST(ActivePromptsTest, CancelEndsThePromptAndForgetsIt) {
  ActivePrompts prompts;
  auto handle = prompts.Start(runtime::Background(), "r1");
  EXPECT_EQ(prompts.Size(), 1u);
  // An unknown id is ignored, and the live prompt's context stays open.
  prompts.Cancel("unknown");
  EXPECT_FALSE(handle->Context().Done());

  prompts.Cancel("r1");
  EXPECT_TRUE(handle->Context().Done());
  EXPECT_EQ(prompts.Size(), 0u);
}

// Two Starts use one id. The table keeps the later entry, yet dropping the earlier handle still
// cancels its own context and leaves the later entry in place, so the handle, not the id, decides
// what is removed.
TEST(ActivePromptsTest, EndingAPromptCancelsItsContextAndRemovesOnlyItsOwnEntry) {
  ActivePrompts prompts;
  auto first = prompts.Start(runtime::Background(), "same");
  runtime::Context firstCtx = first->Context();
  auto second = prompts.Start(runtime::Background(), "same");
  EXPECT_FALSE(firstCtx.Done()) << "replacing an entry does not stop the earlier prompt";

  first.reset();
  EXPECT_TRUE(firstCtx.Done());
  EXPECT_EQ(prompts.Size(), 1u) << "the later prompt under the same id is still cancellable";
  prompts.Cancel("same");
  EXPECT_TRUE(second->Context().Done());
}

TEST(ActivePromptsTest, FollowsTheParentContext) {
  ActivePrompts prompts;
  auto [parent, cancel] = runtime::WithCancel(runtime::Background());
  auto handle = prompts.Start(parent, "r");
  cancel();
  EXPECT_TRUE(handle->Context().Done());
}

TEST(StreamPumpTest, ReadsToTheEndKeepingTheBeginning) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string kept;
  // KeepBeginning(kept, 5) keeps the first five of the eleven bytes written. Closing the write end
  // gives end of file, so Finish returns once the pump has read everything.
  auto pump = StreamPump::Start(runtime::UniqueFd(fds[0]), KeepBeginning(kept, 5));
  ASSERT_TRUE(pump) << pump.error().Message();
  ASSERT_EQ(::write(fds[1], "hello world", 11), 11);
  ::close(fds[1]);
  (*pump)->Finish();
  EXPECT_EQ(kept, "hello");
}

// In a child process the address space is capped at 1 MiB, so the pump's thread cannot start.
// Start must then fail with a message that begins "starting a thread: ". Exit codes 3 to 6 tell
// which step went wrong instead.
TEST(StreamPumpDeathTest, WithoutAThreadThePumpIsRefused) {
  if (!wexlam::testing::kAddressLimitUsable) GTEST_SKIP() << "not under a sanitizer";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int fds[2];
        if (::pipe(fds) != 0) std::_Exit(3);
        if (!wexlam::testing::CapAddressSpace(1 << 20)) std::_Exit(4);
        auto pump = StreamPump::Start(runtime::UniqueFd(fds[0]), nullptr);
        if (pump) std::_Exit(5);
        std::_Exit(pump.error().Message().rfind("starting a thread: ", 0) == 0 ? 0 : 6);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace wexlam::harness
