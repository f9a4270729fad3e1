// What every harness adapter promises, run over all four adapters with
// their stand-in tools: a prompt streamed in order, a prompt cancelled
// before and while the tool runs with no process left behind, the model
// list and SetModel, a tool that fails, and a tool that cannot be found.
#include <gtest/gtest.h>

#include <future>

#include "internal/process/runner.h"
#include "services/claude/claude_service.h"
#include "services/copilot/copilot_service.h"
#include "services/cursor/cursor_service.h"
#include "services/gemini/gemini_service.h"
#include "tests/services/harness/harness_test_support.h"

namespace wexlam::harness {
namespace {

using testing::Chunks;
using testing::EventuallyDead;
using testing::FixturePath;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WaitForPids;

struct Adapter {
  std::string name;
  Factory (*factory)();
  std::string pathEnv;     // where the adapter looks for its tool
  std::string fixture;     // the stand-in tool under tests/fixtures
  std::string pidsEnv;     // where the stand-in writes the pids of "hang"
  std::string stream;      // a prompt answered with several chunks
  std::string streamText;  // the text of those chunks, joined
  std::string fail;        // a prompt the tool fails
  std::string model;       // a model id SetModel accepts
  bool stopsWithCaller;    // the caller's context ends the prompt
};

void PrintTo(const Adapter& a, std::ostream* os) { *os << a.name; }

const Adapter kAdapters[] = {
    {"claude", claude::NewFactory, "CLAUDE_PATH", "claude/fake_claude.py", "FAKE_CLAUDE_PIDS", "deltas",
     "Hello world", "stderr", "opus", true},
    {"gemini", gemini::NewFactory, "GEMINI_PATH", "gemini/fake_gemini.py", "FAKE_GEMINI_PIDS", "hello",
     "Thinking. Hello", "die", "gemini-2.5-flash", true},
    {"copilot", copilot::NewFactory, "COPILOT_PATH", "copilot/fake_copilot.py", "FAKE_ACP_PIDS", "hello",
     "Thinking. Hello", "die", "gpt-5", false},
    {"cursor", cursor::NewFactory, "CURSOR_PATH", "cursor/fake_agent.py", "FAKE_ACP_PIDS", "hello", "Thinking. Hello",
     "die", "auto", true},
};

class AdapterContract : public ::testing::TestWithParam<Adapter> {
 protected:
  void SetUp() override {
    auto service = GetParam().factory()(nullptr, std::make_shared<process::ExecRunner>());
    ASSERT_TRUE(service.has_value()) << service.error().Message();
    service_ = *service;
  }
  runtime::Status Prompt(const runtime::Context& ctx, const std::string& id, const std::string& text,
                         Chunks& chunks) {
    return service_->SendPrompt(ctx, id, dir_.Path(), text, std::nullopt, chunks.Callback());
  }
  static std::string Joined(const Chunks& chunks) {
    std::string all;
    for (const auto& c : chunks.Items()) all += c;
    return all;
  }

  TempDir dir_;
  std::string pidFile_ = dir_.File("pids");
  ScopedEnv path_{GetParam().pathEnv, FixturePath(GetParam().fixture)};
  ScopedEnv pids_{GetParam().pidsEnv, pidFile_};
  ScopedEnv noModel_{GetParam().name == "claude" ? "ANTHROPIC_MODEL" : "WEXLAM_UNUSED", std::nullopt};
  ServicePtr service_;
};

TEST_P(AdapterContract, StreamsAPromptInOrder) {
  Chunks chunks;
  auto st = Prompt(runtime::Background(), "r1", GetParam().stream, chunks);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_GE(chunks.Items().size(), 2u);
  EXPECT_EQ(Joined(chunks), GetParam().streamText);
}

TEST_P(AdapterContract, ACancelledPromptEndsWithTheCancellationAndLeavesNoProcess) {
  if (GetParam().stopsWithCaller) {
    auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
    cancel();
    Chunks chunks;
    auto early = Prompt(ctx, "early", "hang", chunks);
    ASSERT_FALSE(early.has_value());
    EXPECT_TRUE(runtime::Is(early.error(), runtime::ErrCanceled)) << early.error().Message();
  }

  Chunks chunks;
  auto running = std::async(std::launch::async, [&] { return Prompt(runtime::Background(), "mid", "hang", chunks); });
  auto pids = WaitForPids(pidFile_);
  ASSERT_EQ(pids.size(), 2u) << "the tool and a helper in its process group";
  service_->Cancel("mid");
  ASSERT_EQ(running.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  auto st = running.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(runtime::Is(st.error(), runtime::ErrCanceled)) << st.error().Message();
  for (pid_t pid : pids) EXPECT_TRUE(EventuallyDead(pid)) << pid;
  service_->Cancel("mid");  // unknown by now: ignored
}

TEST_P(AdapterContract, ListsModelsAndSetsOne) {
  auto list = service_->ListModels(runtime::Background());
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  EXPECT_FALSE(list->Models.empty());
  auto chosen = service_->SetModel(runtime::Background(), " " + GetParam().model + " ");
  ASSERT_TRUE(chosen.has_value()) << chosen.error().Message();
  EXPECT_EQ(*chosen, GetParam().model);
  auto version = service_->Version();
  ASSERT_TRUE(version.has_value()) << version.error().Message();
  EXPECT_FALSE(version->empty());
}

TEST_P(AdapterContract, AFailingToolFailsThePrompt) {
  Chunks chunks;
  auto st = Prompt(runtime::Background(), "r1", GetParam().fail, chunks);
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(st.error().Message().empty());
}

TEST_P(AdapterContract, MalformedToolOutputFailsThePromptClearly) {
  // Claude's stream-json reader has malformed-line tests of its own; Gemini
  // shares the ACP transport with the two stand-ins that play these.
  if (GetParam().name == "claude" || GetParam().name == "gemini") GTEST_SKIP();
  const std::pair<const char*, const char*> cases[] = {{"badutf8", "not valid UTF-8"}, {"badshape", "object"}};
  for (const auto& [scenario, says] : cases) {
    Chunks chunks;
    auto st = Prompt(runtime::Background(), "r1", scenario, chunks);
    ASSERT_FALSE(st.has_value()) << scenario << ": the tool's output was " << ::testing::PrintToString(chunks.Items());
    EXPECT_NE(st.error().Message().find(says), std::string::npos) << scenario << ": " << st.error().Message();
  }
}

TEST_P(AdapterContract, AMissingToolFailsConstruction) {
  TempDir emptyBin;
  ScopedEnv noTool(GetParam().pathEnv, std::nullopt);
  ScopedEnv path("PATH", emptyBin.Path());
  auto service = GetParam().factory()(nullptr, std::make_shared<process::ExecRunner>());
  ASSERT_FALSE(service.has_value());
  EXPECT_FALSE(service.error().Message().empty());
}

INSTANTIATE_TEST_SUITE_P(Adapters, AdapterContract, ::testing::ValuesIn(kAdapters),
                         [](const ::testing::TestParamInfo<Adapter>& info) { return info.param.name; });

}  // namespace
}  // namespace wexlam::harness
