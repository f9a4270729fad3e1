// The Copilot adapter against a stand-in "copilot" selected through
// COPILOT_PATH: the per-model check before the first prompt (ACP probe, CLI
// probe, the reasoning-effort fallback), prompts in both execution modes,
// hidden models, SetModel against the cached list, Update, cancellation.
#include <gtest/gtest.h>

#include <future>

#include "internal/process/runner.h"
#include "services/copilot/copilot_service.h"
#include "tests/services/harness/harness_test_support.h"

namespace wexlam::copilot {
namespace {

using harness::ModelInfo;
using harness::testing::CapturedLog;
using harness::testing::Chunks;
using harness::testing::EventuallyDead;
using harness::testing::FixturePath;
using harness::testing::ReadJSONLines;
using harness::testing::ScopedEnv;
using harness::testing::TempDir;
using harness::testing::WaitForPids;
namespace json = boost::json;

// The fake copilot logs each start's argv to runs.jsonl and writes its pids to the pid file.
// COPILOT_MODEL is removed. The service gets the captured logger, ExecRunner and an ACP client.
class CopilotServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto service = NewCopilotService(log_.Logger(), std::make_shared<process::ExecRunner>(),
                                     acp::NewAcpClient(log_.Logger(), "wexlam-dev", "1.0.0"));
    ASSERT_TRUE(service.has_value()) << service.error().Message();
    service_ = *service;
  }
  runtime::Status Prompt(const std::string& text, std::optional<std::string> model, Chunks& chunks,
                         const std::string& id = "req") {
    return service_->SendPrompt(runtime::Background(), id, dir_.Path(), text, model, chunks.Callback());
  }
  // The argument lists of every start of the tool, in order.
  std::vector<json::value> Starts() const {
    // Only log records with an argv member count as starts; other records are skipped.
    std::vector<json::value> out;
    for (auto& rec : ReadJSONLines(runLog_)) {
      if (rec.as_object().contains("argv")) out.push_back(rec.as_object().at("argv"));
    }
    return out;
  }
  // A start is an ACP run when its first argument is --acp; anything else is a CLI run.
  static bool IsACP(const json::value& argv) { return argv.as_array().front() == "--acp"; }

  TempDir dir_;
  std::string runLog_ = dir_.File("runs.jsonl");
  std::string pidFile_ = dir_.File("pids");
  ScopedEnv path_{"COPILOT_PATH", FixturePath("copilot/fake_copilot.py")};
  ScopedEnv log_env_{"FAKE_ACP_LOG", runLog_};
  ScopedEnv pids_{"FAKE_ACP_PIDS", pidFile_};
  ScopedEnv model_{"COPILOT_MODEL", std::nullopt};
  CapturedLog log_;
  std::shared_ptr<CopilotService> service_;
};

TEST_F(CopilotServiceTest, DefaultModelRunsOverACPWithoutACheck) {
  Chunks chunks;
  ASSERT_TRUE(Prompt("hello", std::nullopt, chunks).has_value());
  EXPECT_EQ(chunks.Items(), (std::vector<std::string>{"Thinking. ", "Hel", "lo"}));
  EXPECT_EQ(Starts(), (std::vector<json::value>{json::array{"--acp", "--allow-all-tools", "--allow-all-paths",
                                                            "--allow-all-urls", "--no-color"}}));
  // The default model needs no check, so the single start is the ACP prompt itself, logged once.
  EXPECT_EQ(log_.WithMessage("Starting Copilot process").size(), 1u);
}

TEST_F(CopilotServiceTest, ModelsAreCheckedOnceInTheRightMode) {
  const struct {
    const char* model;
    bool supported;
    ExecutionMode mode;
    const char* reason;
    size_t acpProbes;
    // Per model: whether it is supported, the mode it runs in, the stored reason, and how many ACP
    // and CLI probe starts the check takes. "effort" is probed over ACP, then falls back to CLI.
    size_t cliProbes;
  } cases[] = {
      {"claude-sonnet-4.5", true, ExecutionMode::ACP, "", 1, 0},
      {"gpt-5", true, ExecutionMode::CLI, "", 0, 1},
      {"effort", true, ExecutionMode::CLI, "", 1, 1},
      {"sloppy", false, ExecutionMode::ACP, "copilot CLI rejected model \"sloppy\" for ACP prompts: OK.", 1, 0},
      {"silent", false, ExecutionMode::ACP, "copilot CLI did not confirm model \"silent\" for ACP prompts", 1, 0},
      {"gpt-5-denied", false, ExecutionMode::CLI,
       "copilot CLI rejected model \"gpt-5-denied\": model gpt-5-denied is not enabled", 0, 1},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(runLog_);
    Chunks chunks;
    // The id is padded with spaces; the remembered state is looked up by the trimmed id.
    auto st = Prompt("say hi", std::string(" ") + c.model + " ", chunks);
    EXPECT_EQ(st.has_value(), c.supported) << c.model;
    // A reason is set only for models that fail their check.
    if (!c.supported && !st.has_value()) { EXPECT_EQ(st.error().Message(), c.reason); }
    auto state = service_->ValidationState(c.model);
    ASSERT_TRUE(state.has_value()) << c.model;
    EXPECT_EQ(state->supported, c.supported) << c.model;
    EXPECT_EQ(state->executionMode, c.mode) << c.model;
    EXPECT_EQ(state->reason, c.reason) << c.model;

    size_t acp = 0, cli = 0;
    // A supported model's prompt adds one start of its mode, and a refused one adds none. For
    // "effort": ACP 1 + 0 = 1, CLI 1 + 1 = 2.
    for (auto& argv : Starts()) (IsACP(argv) ? acp : cli)++;
    const size_t promptRuns = c.supported ? 1 : 0;
    EXPECT_EQ(acp, c.acpProbes + (c.supported && c.mode == ExecutionMode::ACP ? promptRuns : 0)) << c.model;
    EXPECT_EQ(cli, c.cliProbes + (c.supported && c.mode == ExecutionMode::CLI ? promptRuns : 0)) << c.model;

    // The result is remembered: a second prompt runs no probe.
    std::filesystem::remove(runLog_);
    (void)Prompt("again", c.model, chunks);
    // The second prompt uses the unpadded id. It starts only the prompt for a supported model, and
    // nothing at all for a refused one.
    EXPECT_EQ(Starts().size(), promptRuns) << c.model;
  }
}

TEST_F(CopilotServiceTest, CLIPromptsStreamStandardOutputInOrder) {
  Chunks chunks;
  ASSERT_TRUE(Prompt("line one\nline two", "gpt-5", chunks).has_value());
  std::string all;
  for (auto& c : chunks.Items()) all += c;
  // In CLI mode the fake echoes the prompt behind "echo:", delivered in at least two pieces.
  EXPECT_EQ(all, "echo:line one\nline two");
  EXPECT_GE(chunks.Items().size(), 2u) << "output is passed on as it arrives, not at the end";
  // CLI argv: silent text output, the permission flags, and --model with its id last.
  EXPECT_EQ(Starts().back(), (json::array{"-s", "--output-format", "text", "--allow-all-tools", "--allow-all-paths",
                                          "--allow-all-urls", "--no-color", "--model", "gpt-5"}));

  auto failed = Prompt("fail", "gpt-5", chunks);
  ASSERT_FALSE(failed.has_value());
  // The tool's stderr becomes the error text and is also logged once.
  EXPECT_EQ(failed.error().Message(), "copilot CLI prompt failed: quota exceeded");
  EXPECT_EQ(log_.WithMessage("Copilot CLI stderr").size(), 1u);
}

TEST_F(CopilotServiceTest, CancelEndsACLIPromptAndItsHelpers) {
  Chunks warmup;
  // The warm-up prompt checks gpt-5, so the hanging prompt below starts no probe.
  ASSERT_TRUE(Prompt("warm", "gpt-5", warmup).has_value());
  Chunks chunks;
  auto running = std::async(std::launch::async, [&] { return Prompt("hang", "gpt-5", chunks, "slow"); });
  auto pids = WaitForPids(pidFile_);
  // The hang scenario's tool and its helper.
  ASSERT_EQ(pids.size(), 2u);
  service_->Cancel("slow");
  // The prompt must return within 10 s of the cancel.
  ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto st = running.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(runtime::Is(st.error(), runtime::ErrCanceled)) << st.error().Message();
  for (pid_t pid : pids) EXPECT_TRUE(EventuallyDead(pid)) << pid;
}

TEST_F(CopilotServiceTest, FailedModelsAreHiddenAndSetModelUsesTheCachedList) {
  Chunks chunks;
  // "sloppy" fails its check; this hides it from the listing and logs one skip.
  ASSERT_FALSE(Prompt("x", "sloppy", chunks).has_value());
  auto list = service_->ListModels(runtime::Background());
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  EXPECT_EQ(list->Models, (std::vector<ModelInfo>{{"claude-sonnet-4.5", "Claude Sonnet 4.5"},
                                                  {"gpt-5", "GPT-5"},
                                                  {"effort", "Effort"}}));
  EXPECT_EQ(list->CurrentModel, "claude-sonnet-4.5");
  EXPECT_EQ(log_.WithMessage("Skipping unsupported model").size(), 1u);

  // The id is trimmed and must be one of the listed models.
  auto missing = service_->SetModel(runtime::Background(), " gpt-9 ");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "model \"gpt-9\" is not available");
  auto chosen = service_->SetModel(runtime::Background(), " gpt-5 ");
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, "gpt-5");
  EXPECT_EQ(service_->CurrentModel(), "gpt-5");

  const size_t starts = Starts().size();
  ASSERT_TRUE(service_->ListModels(runtime::Background()).has_value());
  EXPECT_EQ(Starts().size(), starts) << "cached";
  ASSERT_TRUE(service_->Update().has_value());
  ASSERT_TRUE(service_->ListModels(runtime::Background()).has_value());
  // The listing is cached, so listing again starts nothing. Update runs the tool once and drops
  // the cache, so the next listing starts it again: two starts in all.
  EXPECT_EQ(Starts().size(), starts + 2) << "update runs the tool, and the next listing asks it again";

  ScopedEnv failing("FAKE_COPILOT_UPDATE_FAIL", "1");
  // A failed update is an error, and Version still works afterwards.
  EXPECT_FALSE(service_->Update().has_value());
  auto version = service_->Version();
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(*version, "GitHub Copilot CLI 0.0.400");
}

}  // namespace
}  // namespace wexlam::copilot
