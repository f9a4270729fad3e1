// The Claude Code adapter against a fake tool selected through CLAUDE_PATH:
// command line and environment, outcomes, cancellation, models, version and
// update, and discovery.
#include <gtest/gtest.h>

#include <future>

#include "internal/process/runner.h"
#include "services/claude/claude_service.h"
#include "services/claude/models.h"
#include "services/harness/tool_version.h"
#include "tests/services/harness/harness_test_support.h"

namespace wexlam::claude {
namespace {

using harness::testing::Chunks;
using harness::testing::EventuallyDead;
using harness::testing::FixturePath;
using harness::testing::ReadJSONLines;
using harness::testing::ScopedEnv;
using harness::testing::TempDir;
using harness::testing::WaitForPids;

namespace json = boost::json;

// Each test gets a fresh temp directory and a service over ExecRunner, with CLAUDE_PATH aimed at
// the fake tool and the fake's run log and pid file inside that directory. The three model
// variables are removed so the surrounding environment cannot change the models the tests expect.
// dir_ is declared first because runLog_ and pidFile_ are built from it.
class ClaudeServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto service = NewClaudeService(std::make_shared<process::ExecRunner>());
    // A failed assertion here ends SetUp, and the test body does not run.
    ASSERT_TRUE(service.has_value()) << service.error().Message();
    service_ = *service;
  }

  // Runs one prompt whose text picks the fake tool's scenario.
  runtime::Status Prompt(const std::string& scenario, std::optional<std::string> model = std::nullopt,
                         std::string workingDir = "", std::string requestID = "req-1") {
    // chunks_'s callback records every streamed piece in order.
    return service_->SendPrompt(runtime::Background(), requestID, workingDir, scenario, model, chunks_.Callback());
  }

  // The fake tool's record of its last prompt run.
  json::object LastRun() const {
    // The fake appends one JSON object per run, so the last line is the latest run. The result is
    // empty when nothing was logged, and at() on an empty object throws.
    auto runs = ReadJSONLines(runLog_);
    if (runs.empty()) return {};
    return runs.back().as_object();
  }

  TempDir dir_;
  std::string runLog_ = dir_.File("runs.jsonl");
  std::string pidFile_ = dir_.File("pids");
  ScopedEnv path_{"CLAUDE_PATH", FixturePath("claude/fake_claude.py")};
  ScopedEnv log_{"FAKE_CLAUDE_LOG", runLog_};
  ScopedEnv pids_{"FAKE_CLAUDE_PIDS", pidFile_};
  ScopedEnv model_{"ANTHROPIC_MODEL", std::nullopt};
  ScopedEnv custom_{"ANTHROPIC_CUSTOM_MODEL_OPTION", std::nullopt};
  ScopedEnv customName_{"ANTHROPIC_CUSTOM_MODEL_OPTION_NAME", std::nullopt};
  std::shared_ptr<ClaudeService> service_;
  Chunks chunks_;
};

// The fixed arguments come first; extras such as --model and its value are appended after them.
json::array Args(std::initializer_list<std::string_view> extra) {
  json::array args = {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages",
                      "--permission-mode", "bypassPermissions", "--no-session-persistence"};
  for (auto a : extra) args.emplace_back(a);
  return args;
}

TEST_F(ClaudeServiceTest, StreamsDeltasFromTheToolInTheWorkingDirectory) {
  // The working directory is passed padded with spaces; the recorded cwd must be the trimmed path.
  auto st = Prompt("deltas", std::nullopt, "  " + dir_.Path() + "  ");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(chunks_.Items(), (std::vector<std::string>{"Hel", "lo", " world"}));

  json::object run = LastRun();
  EXPECT_EQ(run.at("argv"), Args({}));
  EXPECT_EQ(run.at("cwd"), json::value(dir_.Path()));
  // The prompt goes to standard input, not argv; a null model_env means ANTHROPIC_MODEL was absent
  // in the child.
  EXPECT_EQ(run.at("prompt_source"), "stdin");
  EXPECT_EQ(run.at("prompt"), "deltas");
  EXPECT_EQ(run.at("model_env"), nullptr);
}

TEST_F(ClaudeServiceTest, ThePromptReachesTheToolWholeOnStandardInput) {
  // Far above the limit of one command-line argument, with NUL characters,
  // multi-byte text and line ends; the last line picks the scenario.
  std::string prompt;
  // Short lines are added until the prompt reaches at least 600 KiB.
  for (int i = 0; prompt.size() < 600 * 1024; ++i) prompt += "line " + std::to_string(i) + " \xc3\xa9t\xc3\xa9\n";
  // The explicit length keeps the embedded NUL.
  prompt += std::string("alpha\0beta\n", 11);
  prompt += "deltas";
  ASSERT_NE(prompt.find('\0'), std::string::npos);

  auto st = Prompt(prompt);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(chunks_.Items(), (std::vector<std::string>{"Hel", "lo", " world"}));
  json::object run = LastRun();
  EXPECT_EQ(run.at("prompt_source"), "stdin");
  EXPECT_EQ(run.at("prompt").as_string(), prompt);
  EXPECT_EQ(run.at("argv"), Args({})) << "the prompt is not on the command line";
}

TEST_F(ClaudeServiceTest, AToolThatDoesNotReadItsWholePromptFails) {
  // The tool reports success without reading its input: the prompt did not
  // reach it, which is no success.
  ScopedEnv ignore("FAKE_CLAUDE_IGNORE_STDIN", "1");
  // 4 MiB that the fake leaves unread; because the write falls short, the run fails with the
  // prompt-sending prefix even though the tool reports success.
  auto st = Prompt(std::string(4 * 1024 * 1024, 'x') + "\ndeltas");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("sending the prompt to claude CLI: ")) << st.error().Message();
}

TEST_F(ClaudeServiceTest, AModelIdWithANulCharacterIsRefused) {
  // Five bytes with a NUL in the middle; the error shows the NUL as \x00.
  const std::string model("op\0us", 5);
  auto st = Prompt("deltas", model);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), R"(model id "op\x00us" contains a NUL character)");
  // The refusal comes before any start of the tool, so the run log stays empty.
  EXPECT_TRUE(ReadJSONLines(runLog_).empty()) << "the tool was not started";

  auto set = service_->SetModel(runtime::Background(), model);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().Message(), R"(model id "op\x00us" contains a NUL character)");
  // A refused SetModel leaves the current model at "default".
  EXPECT_EQ(service_->CurrentModel(), "default");
}

TEST_F(ClaudeServiceTest, ModelReachesTheToolOnlyWhenNotDefault) {
  // Set after SetUp built the service, so the current model stays "default". The variable must
  // still be stripped from the child's environment.
  ScopedEnv agentModel("ANTHROPIC_MODEL", "from-agent-env");

  ASSERT_TRUE(Prompt("deltas", "default").has_value());
  EXPECT_EQ(LastRun().at("argv"), Args({})) << "no --model for the default model";
  EXPECT_EQ(LastRun().at("model_env"), nullptr) << "ANTHROPIC_MODEL removed from the child's environment";

  // Whitespace is trimmed to nothing, and an empty model counts as the default.
  ASSERT_TRUE(Prompt("deltas", "  ").has_value()) << "a blank explicit model means default";
  EXPECT_EQ(LastRun().at("argv"), Args({}));

  // Trimmed to "opus". A non-default model reaches the tool twice: as --model on the command line
  // and as ANTHROPIC_MODEL.
  ASSERT_TRUE(Prompt("deltas", " opus ").has_value());
  EXPECT_EQ(LastRun().at("argv"), Args({"--model", "opus"}));
  EXPECT_EQ(LastRun().at("model_env"), "opus");

  ASSERT_TRUE(service_->SetModel(runtime::Background(), "claude-x").has_value());
  ASSERT_TRUE(Prompt("deltas").has_value());
  // With no model in the request, the service's current model is used.
  EXPECT_EQ(LastRun().at("argv"), Args({"--model", "claude-x"})) << "no model given: the current one";
  EXPECT_EQ(LastRun().at("model_env"), "claude-x");
}

// Each scenario maps to an exact message: the tool's error subtype or result text, its stderr, or
// the exit status when nothing else explains the failure.
TEST_F(ClaudeServiceTest, FailureOutcomes) {
  struct Case {
    std::string scenario;
    std::string want;
  } cases[] = {
      {"max_turns", "claude CLI prompt failed: error_max_turns"},
      {"error_exit0", "claude CLI prompt failed: rate limited"},
      {"stderr", "claude CLI prompt failed: fatal: not logged in"},
      {"silent_exit", "exit status 3"},
  };
  for (const auto& c : cases) {
    auto st = Prompt(c.scenario);
    ASSERT_FALSE(st.has_value()) << c.scenario;
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

TEST_F(ClaudeServiceTest, AFloodOnStandardErrorKeepsOnlyItsBeginning) {
  auto st = Prompt("stderr_flood");
  ASSERT_FALSE(st.has_value());
  const std::string prefix = "claude CLI prompt failed: ";
  // The message keeps only the first kMaxStderrBytes of stderr. "fatal: " is 7 of those bytes and
  // the rest are x's, all after the fixed prefix.
  EXPECT_EQ(st.error().Message(),
            prefix + "fatal: " + std::string(ClaudeService::kMaxStderrBytes - std::string("fatal: ").size(), 'x'));
}

TEST_F(ClaudeServiceTest, AReaderStoppedByBadOutputEndsTheTool) {
  // Both tools keep writing after the bad line; the prompt still ends, and
  // the tool is gone afterwards.
  for (std::string scenario : {"invalid", "long_line"}) {
    auto st = Prompt(scenario);
    ASSERT_FALSE(st.has_value()) << scenario;
    if (scenario == "invalid") {
      // Both a line that is not valid JSON and an over-long line stop the reader before the tool
      // exits by itself.
      EXPECT_TRUE(st.error().Message().starts_with("claude CLI emitted invalid stream-json: "));
    } else {
      EXPECT_NE(st.error().Message().find("line longer than"), std::string::npos) << st.error().Message();
    }
    auto pids = WaitForPids(pidFile_);
    ASSERT_EQ(pids.size(), 1u);
    // The pid comes from the file the fake writes; that process must be gone soon after the prompt
    // returns.
    EXPECT_TRUE(EventuallyDead(pids[0]));
  }
}

TEST_F(ClaudeServiceTest, CancelEndsThePromptAndTheToolsProcessGroup) {
  // Cancel for an id with no running prompt has no effect and reports nothing.
  service_->Cancel("unknown");  // nothing runs: ignored

  // Fulfilled on the first chunk, so the cancel below arrives while the tool is known to be
  // streaming.
  std::promise<void> firstChunk;
  auto result = std::async(std::launch::async, [&] {
    bool signalled = false;
    return service_->SendPrompt(runtime::Background(), "req-9", "", "hang", std::nullopt, [&](std::string_view) {
      // std::exchange returns the old flag, so set_value runs only once; a second call on the
      // promise would throw.
      if (!std::exchange(signalled, true)) firstChunk.set_value();
    });
  });
  firstChunk.get_future().wait();
  auto pids = WaitForPids(pidFile_);
  // The hang scenario records two pids: the tool and a helper.
  ASSERT_EQ(pids.size(), 2u);

  // Cancelling another id must leave req-9 running.
  service_->Cancel("unknown");
  service_->Cancel("req-9");
  runtime::Status st = result.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(runtime::Is(st.error(), runtime::ErrCanceled)) << st.error().Message();
  // The error matches ErrCanceled by identity and also carries the exact text "context canceled".
  EXPECT_EQ(st.error().Message(), "context canceled");
  EXPECT_TRUE(EventuallyDead(pids[0])) << "the tool";
  // The helper dying as well shows that the cancel reaches the whole process group, not only the
  // direct child.
  EXPECT_TRUE(EventuallyDead(pids[1])) << "its helper in the same process group";
}

TEST_F(ClaudeServiceTest, ModelList) {
  using harness::ModelInfo;
  auto listed = service_->ListModels(runtime::Background());
  ASSERT_TRUE(listed.has_value());
  // Without a custom option the list is exactly the documented models, eight of them, and the
  // current model is "default".
  EXPECT_EQ(listed->Models, documentedModels());
  EXPECT_EQ(listed->Models.size(), 8u);
  EXPECT_EQ(listed->CurrentModel, "default");

  {
    // The custom id is trimmed, and a blank name falls back to the id.
    ScopedEnv custom("ANTHROPIC_CUSTOM_MODEL_OPTION", " my-model ");
    ScopedEnv name("ANTHROPIC_CUSTOM_MODEL_OPTION_NAME", "  ");
    EXPECT_EQ(service_->ListModels(runtime::Background())->Models.back(), (ModelInfo{"my-model", "my-model"}));
  }
  {
    ScopedEnv custom("ANTHROPIC_CUSTOM_MODEL_OPTION", "corp");
    ScopedEnv name("ANTHROPIC_CUSTOM_MODEL_OPTION_NAME", " Corp Model ");
    EXPECT_EQ(service_->ListModels(runtime::Background())->Models.back(), (ModelInfo{"corp", "Corp Model"}));
  }
  {
    // "opus" is already among the documented models, so nothing is appended.
    ScopedEnv custom("ANTHROPIC_CUSTOM_MODEL_OPTION", "opus");
    EXPECT_EQ(service_->ListModels(runtime::Background())->Models.size(), 8u) << "already listed";
  }

  // SetModel returns the trimmed id. A current model that is not listed is appended as an entry
  // whose id and name are both that id.
  EXPECT_EQ(*service_->SetModel(runtime::Background(), " claude-x "), "claude-x");
  listed = service_->ListModels(runtime::Background());
  EXPECT_EQ(listed->Models.back(), (ModelInfo{"claude-x", "claude-x"}));
  EXPECT_EQ(listed->CurrentModel, "claude-x");

  // Whitespace selects "default", and the extra entry for "claude-x" disappears from the listing.
  EXPECT_EQ(*service_->SetModel(runtime::Background(), "\t"), "default");
  EXPECT_EQ(service_->ListModels(runtime::Background())->Models.size(), 8u);
}

TEST(AppendModelIfMissingTest, ComparesTrimmedIdsAndTreatsBlankAsDefault) {
  std::vector<harness::ModelInfo> list = {{" ", "Unnamed"}, {" sonnet ", "Sonnet"}};
  // " " trims to blank, which counts as default, so "default" is not added. "sonnet" matches "
  // sonnet " after trimming, and "  " is default again. Only "haiku" is new.
  appendModelIfMissing(list, "default", "Default");
  appendModelIfMissing(list, "sonnet", "Sonnet");
  appendModelIfMissing(list, "  ", "Blank");
  EXPECT_EQ(list.size(), 2u);
  appendModelIfMissing(list, "haiku", "Haiku");
  EXPECT_EQ(list.back(), (harness::ModelInfo{"haiku", "Haiku"}));
}

TEST(WithModelEnvTest, RemovesEveryModelEntryAndAddsANonDefaultOne) {
  // Both exact ANTHROPIC_MODEL entries are removed, and ANTHROPIC_MODEL_X stays because only the
  // exact name matches. A non-default model is appended last; "default" adds nothing.
  std::vector<std::string> env = {"PATH=/bin", "ANTHROPIC_MODEL=a", "ANTHROPIC_MODEL_X=keep", "ANTHROPIC_MODEL=b"};
  EXPECT_EQ(withModelEnv(env, "default"), (std::vector<std::string>{"PATH=/bin", "ANTHROPIC_MODEL_X=keep"}));
  EXPECT_EQ(withModelEnv(env, "opus"),
            (std::vector<std::string>{"PATH=/bin", "ANTHROPIC_MODEL_X=keep", "ANTHROPIC_MODEL=opus"}));
}

TEST_F(ClaudeServiceTest, InitialModelComesFromTheAgentsEnvironment) {
  // The starting current model is the trimmed ANTHROPIC_MODEL read when the service is built.
  ScopedEnv model("ANTHROPIC_MODEL", "  sonnet[1m] ");
  auto service = NewClaudeService(std::make_shared<process::ExecRunner>());
  ASSERT_TRUE(service.has_value());
  EXPECT_EQ((*service)->CurrentModel(), "sonnet[1m]");
}

TEST_F(ClaudeServiceTest, VersionAndUpdate) {
  auto version = service_->Version();
  ASSERT_TRUE(version.has_value()) << version.error().Message();
  // The fake's version line is returned unchanged.
  EXPECT_EQ(*version, "2.0.14 (Claude Code)");

  auto updated = service_->Update();
  ASSERT_TRUE(updated.has_value()) << updated.error().Message();
  EXPECT_TRUE(*updated);

  ScopedEnv fail("FAKE_CLAUDE_UPDATE_FAIL", "1");
  updated = service_->Update();
  ASSERT_FALSE(updated.has_value());
  // With FAKE_CLAUDE_UPDATE_FAIL set, the tool's failure text must appear inside the error
  // message.
  EXPECT_NE(updated.error().Message().find("update failed: no network"), std::string::npos)
      << updated.error().Message();
}

// Runs commands for real and records the deadline each one ran under.
class DeadlineRecorder final : public process::Runner {
 public:
  // Records the context's deadline (nullopt when there is none), then runs the request with a
  // fresh ExecRunner, so the commands still really execute.
  process::Outcome Run(const runtime::Context& ctx, const process::Request& request) const override {
    deadlines.push_back(ctx.Deadline());
    return process::ExecRunner().Run(ctx, request);
  }
  // mutable because Run is const.
  mutable std::vector<std::optional<runtime::Clock::time_point>> deadlines;
};

TEST_F(ClaudeServiceTest, VersionAndUpdateRunUnderTimeLimits) {
  // A hanging tool must stall neither the start nor an update request.
  auto recorder = std::make_shared<DeadlineRecorder>();
  auto service = NewClaudeService(recorder);
  ASSERT_TRUE(service.has_value());
  // Taken before the calls so each deadline is bounded from both sides, between before + timeout
  // and now + timeout. That pins each deadline to the time of its own call plus its limit.
  const auto before = runtime::Clock::now();
  ASSERT_TRUE((*service)->Version().has_value());
  ASSERT_TRUE((*service)->Update().has_value());
  // Building the service plus the two calls run exactly two commands, Version first, so index 0 is
  // the version run and index 1 the update.
  ASSERT_EQ(recorder->deadlines.size(), 2u);
  ASSERT_TRUE(recorder->deadlines[0].has_value());
  ASSERT_TRUE(recorder->deadlines[1].has_value());
  EXPECT_LE(*recorder->deadlines[0], runtime::Clock::now() + harness::kToolVersionTimeout);
  EXPECT_GE(*recorder->deadlines[0], before + harness::kToolVersionTimeout);
  EXPECT_LE(*recorder->deadlines[1], runtime::Clock::now() + harness::kToolUpdateTimeout);
  EXPECT_GE(*recorder->deadlines[1], before + harness::kToolUpdateTimeout);
}

TEST(NewClaudeServiceTest, MissingToolIsReported) {
  TempDir empty;
  {
    ScopedEnv path("CLAUDE_PATH", std::nullopt);
    ScopedEnv search("PATH", empty.Path());
    // A null runner is enough, since the lookup fails before any command would run.
    auto service = NewClaudeService(nullptr);
    ASSERT_FALSE(service.has_value());
    // With CLAUDE_PATH unset, the tool is searched for in PATH, which here is an empty directory.
    EXPECT_EQ(service.error().Message(), "application claude not found in system PATH");
  }
  {
    // A CLAUDE_PATH naming a missing file yields a different message that names the path.
    ScopedEnv path("CLAUDE_PATH", empty.File("claude"));
    auto service = NewClaudeService(nullptr);
    ASSERT_FALSE(service.has_value());
    EXPECT_EQ(service.error().Message(),
              "application claude not found at path specified by env var CLAUDE_PATH: " + empty.File("claude"));
  }
  {
    // The factory reports the same failure, so an agent without its tool
    // does not start.
    ScopedEnv path("CLAUDE_PATH", std::nullopt);
    ScopedEnv search("PATH", empty.Path());
    // The factory, called with two null arguments, fails in the same case.
    EXPECT_FALSE(NewFactory()(nullptr, nullptr).has_value());
  }
}

}  // namespace
}  // namespace wexlam::claude
