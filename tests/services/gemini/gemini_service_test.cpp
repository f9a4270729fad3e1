// The Gemini adapter against a fake ACP tool selected through GEMINI_PATH:
// prompts with text and thought chunks, permission answers, ACP errors, a
// peer that dies, cancellation, the model list and its cache, and the
// command line.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "internal/harness/acp/error.h"
#include "internal/process/runner.h"
#include "services/gemini/gemini_service.h"
#include "services/harness/permission.h"
#include "services/harness/structured_error.h"
#include "services/harness/workdir.h"
#include "tests/services/harness/harness_test_support.h"

namespace wexlam::gemini {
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
namespace v1 = dev::agent::v1;

// Each test gets a service built in SetUp. The fixture script named by GEMINI_PATH logs its starts
// to runLog_ and its process ids to pidFile_.
class GeminiServiceTest : public ::testing::Test {
 protected:
  // ASSERT_NE inside SetUp stops the test before its body runs when construction failed.
  void SetUp() override {
    service_ = Make();
    ASSERT_NE(service_, nullptr);
  }

  std::shared_ptr<GeminiService> Make() {
    auto service = NewGeminiService(log_.Logger(), std::make_shared<process::ExecRunner>(),
                                    acp::NewAcpClient(log_.Logger(), "wexlam-dev", "1.0.0"));
    EXPECT_TRUE(service.has_value()) << service.error().Message();
    return service ? *service : nullptr;
  }

  // The prompt text names the scenario the fixture script plays. Every call uses request id
  // "req-1" and the shared chunk collector.
  runtime::Status Prompt(const std::string& scenario, std::optional<std::string> model = std::nullopt,
                         std::string workingDir = "") {
    return service_->SendPrompt(runtime::Background(), "req-1", workingDir, scenario, model, chunks_.Callback());
  }

  // The argument lists of every start of the tool, in order.
  std::vector<json::value> Starts() const {
    std::vector<json::value> out;
    for (auto& rec : ReadJSONLines(runLog_)) {
      if (rec.as_object().contains("argv")) out.push_back(rec.as_object().at("argv"));
    }
    return out;
  }
  // Records with "sessionCwd" give the working directory of each ACP session the adapter opened,
  // in order.
  std::vector<std::string> SessionDirs() const {
    std::vector<std::string> out;
    for (auto& rec : ReadJSONLines(runLog_)) {
      if (auto* cwd = rec.as_object().if_contains("sessionCwd")) out.emplace_back(cwd->as_string());
    }
    return out;
  }

  TempDir dir_;
  std::string runLog_ = dir_.File("runs.jsonl");
  std::string pidFile_ = dir_.File("pids");
  ScopedEnv path_{"GEMINI_PATH", FixturePath("gemini/fake_gemini.py")};
  ScopedEnv log_env_{"FAKE_GEMINI_LOG", runLog_};
  ScopedEnv pids_{"FAKE_GEMINI_PIDS", pidFile_};
  // Both model variables are unset, so each test starts with no model chosen unless it sets one
  // itself.
  ScopedEnv models_{"FAKE_GEMINI_MODELS", std::nullopt};
  ScopedEnv model_{"GEMINI_MODEL", std::nullopt};
  CapturedLog log_;
  std::shared_ptr<GeminiService> service_;
  Chunks chunks_;
};

// These are the arguments of a start without a model: "--model" is simply absent.
const json::value kNoModelArgs = json::array{"--approval-mode", "yolo", "--acp"};

TEST_F(GeminiServiceTest, PromptStreamsThoughtAndMessageText) {
  // The working directory is padded with spaces to show it is trimmed before the session opens, as
  // SessionDirs confirms.
  auto st = Prompt("hello", std::nullopt, " " + dir_.Path() + " ");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(chunks_.Items(), (std::vector<std::string>{"Thinking. ", "Hel", "lo"}))
      << "tool calls, images and user echoes carry no reply text; a log prefix before the JSON is skipped";
  EXPECT_EQ(Starts(), std::vector<json::value>{kNoModelArgs}) << "no --model without GEMINI_MODEL or SetModel";
  EXPECT_EQ(SessionDirs(), std::vector<std::string>{dir_.Path()});

  // The finish log line carries the request id given to SendPrompt.
  auto finished = log_.WithMessage("Gemini ACP prompt finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].at("requestID"), "req-1");
}

// The model is trimmed and "--model <id>" is placed before the fixed arguments.
TEST_F(GeminiServiceTest, PromptModelIsPassedOnTheCommandLine) {
  ASSERT_TRUE(Prompt("hello", " gemini-2.5-flash ").has_value());
  EXPECT_EQ(Starts().back(), (json::array{"--model", "gemini-2.5-flash", "--approval-mode", "yolo", "--acp"}));

  // A blank model fails before any process starts, so the start count stays at the single earlier
  // start.
  auto blank = Prompt("hello", "  ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Message(), "model ID cannot be empty");
  EXPECT_EQ(Starts().size(), 1u) << "a blank model starts no process";

  // GEMINI_MODEL is read and trimmed when the service is built. It becomes the current model and
  // is used whenever a prompt names none.
  ScopedEnv envModel("GEMINI_MODEL", " gemini-exp ");
  auto fromEnv = Make();
  EXPECT_EQ(fromEnv->CurrentModel(), "gemini-exp");
  ASSERT_TRUE(fromEnv->SendPrompt(runtime::Background(), "r", "", "hello", std::nullopt, nullptr).has_value());
  EXPECT_EQ(Starts().back(), (json::array{"--model", "gemini-exp", "--approval-mode", "yolo", "--acp"}));
}

// The tool's permission request is answered by the adapter. The chunk shows the outcome and the
// option id it chose.
TEST_F(GeminiServiceTest, PermissionRequestsAreAnsweredByTheAdapter) {
  ASSERT_TRUE(Prompt("permission").has_value());
  EXPECT_EQ(chunks_.Items(), std::vector<std::string>{"selected:proceed_always"});
}

// An ACP error reply keeps its source, message, code and data as JSON. A tool that exits
// mid-prompt is reported with the agent as source instead.
TEST_F(GeminiServiceTest, ToolErrorsAndAPeerThatDies) {
  auto failed = Prompt("fail");
  ASSERT_FALSE(failed.has_value());
  auto described = harness::DescribeError(failed.error());
  EXPECT_EQ(described.source, v1::ERROR_SOURCE_ACP);
  EXPECT_EQ(described.message, "Quota exceeded");
  EXPECT_EQ(described.code, -32000);
  EXPECT_EQ(described.dataJSON, R"({"retryAfter":5})");

  auto died = Prompt("die");
  ASSERT_FALSE(died.has_value()) << "a tool that exits in the middle of a prompt fails it";
  EXPECT_EQ(harness::DescribeError(died.error()).source, v1::ERROR_SOURCE_AGENT);
}

// Each stderr line becomes its own warning tagged with the request id. A last line with no newline
// is still logged when the stream ends.
TEST_F(GeminiServiceTest, StandardErrorIsLoggedAsWarnings) {
  ASSERT_TRUE(Prompt("stderr").has_value());
  auto warnings = log_.WithMessage("Gemini ACP stderr");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].at("output"), "warning: slow network");
  EXPECT_EQ(warnings[1].at("output"), "partial") << "the unfinished last line is flushed";
  EXPECT_EQ(warnings[0].at("requestID"), "req-1");
}

// The prompt runs on another thread. The promise tells this thread that output has started, and
// std::exchange ensures set_value runs once, since a second call would throw.
TEST_F(GeminiServiceTest, CancelEndsThePromptAndTheToolsProcessGroup) {
  std::promise<void> firstChunk;
  auto result = std::async(std::launch::async, [&] {
    bool signalled = false;
    return service_->SendPrompt(runtime::Background(), "req-9", "", "hang", std::nullopt, [&](std::string_view) {
      if (!std::exchange(signalled, true)) firstChunk.set_value();
    });
  });
  firstChunk.get_future().wait();
  // Two ids are expected: the tool and a helper it started.
  auto pids = WaitForPids(pidFile_);
  ASSERT_EQ(pids.size(), 2u);

  // Cancelling an unknown id must leave the running prompt alone. Only "req-9" ends it, with
  // ErrCanceled. Both processes dying shows the whole process group is ended, not only the direct
  // child.
  service_->Cancel("other");
  service_->Cancel("req-9");
  runtime::Status st = result.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(runtime::Is(st.error(), runtime::ErrCanceled)) << st.error().Message();
  EXPECT_TRUE(EventuallyDead(pids[0])) << "the tool";
  EXPECT_TRUE(EventuallyDead(pids[1])) << "its helper in the same process group";
}

// A listing opens a session in the directory ResolveWorkingDir("") gives, under request id
// "list-models". The session's current model becomes the adapter's current model.
TEST_F(GeminiServiceTest, ModelListComesFromASessionAndIsCached) {
  auto listed = service_->ListModels(runtime::Background());
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  EXPECT_EQ(listed->Models, (std::vector<ModelInfo>{{"gemini-2.5-pro", "Gemini 2.5 Pro"},
                                                    {"gemini-2.5-flash", "gemini-2.5-flash"}}));
  EXPECT_EQ(listed->CurrentModel, "gemini-2.5-pro") << "the session's current model becomes the adapter's";
  EXPECT_EQ(service_->CurrentModel(), "gemini-2.5-pro");
  ASSERT_EQ(SessionDirs().size(), 1u);
  EXPECT_EQ(SessionDirs()[0], harness::ResolveWorkingDir("")) << "a listing opens its session in the agent's directory";
  EXPECT_EQ(log_.WithMessage("Gemini ACP session ready").at(0).at("requestID"), "list-models");

  // A second listing, SetModel's check and the next two start counts all show the cache at work.
  // Choosing a model clears the cache, so the next listing starts the tool with the new "--model".
  ASSERT_TRUE(service_->ListModels(runtime::Background()).has_value());
  EXPECT_EQ(Starts().size(), 1u) << "the second listing within 30 s is served from the cache";

  auto selected = service_->SetModel(runtime::Background(), " gemini-2.5-flash ");
  ASSERT_TRUE(selected.has_value()) << selected.error().Message();
  EXPECT_EQ(*selected, "gemini-2.5-flash");
  EXPECT_EQ(Starts().size(), 1u) << "SetModel checks against the cached list";

  ASSERT_TRUE(service_->ListModels(runtime::Background()).has_value());
  ASSERT_EQ(Starts().size(), 2u) << "changing the model cleared the cache";
  EXPECT_EQ(Starts().back(), (json::array{"--model", "gemini-2.5-flash", "--approval-mode", "yolo", "--acp"}));

  // Unknown and blank ids are refused with the same messages as in the Cursor adapter.
  auto unknown = service_->SetModel(runtime::Background(), "nope");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), R"(model "nope" is not available)");
  EXPECT_EQ(service_->SetModel(runtime::Background(), " ").error().Message(), "model ID cannot be empty");
}

// When no model list is reported, the empty list is not cached. SetModel therefore lists again,
// which is the second start, and accepts any id.
TEST_F(GeminiServiceTest, WithoutAModelListAnyModelIsAccepted) {
  ScopedEnv none("FAKE_GEMINI_MODELS", "absent");
  auto listed = service_->ListModels(runtime::Background());
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->Models.empty());
  EXPECT_EQ(listed->CurrentModel, "");
  EXPECT_EQ(*service_->SetModel(runtime::Background(), "anything"), "anything");
  EXPECT_EQ(Starts().size(), 2u) << "an empty list is never served from the cache";
}

// A list that fails to parse is returned as an error and not cached, so each call starts a new
// child.
TEST_F(GeminiServiceTest, AFailedListingIsNotCached) {
  ScopedEnv broken("FAKE_GEMINI_MODELS", R"({"availableModels":"not a list"})");
  EXPECT_FALSE(service_->ListModels(runtime::Background()).has_value());
  EXPECT_FALSE(service_->ListModels(runtime::Background()).has_value());
  EXPECT_EQ(Starts().size(), 2u);
}

TEST_F(GeminiServiceTest, AListingThatGetsNoAnswerEndsWithItsChild) {
  ScopedEnv hang("FAKE_GEMINI_MODELS", "hang");
  // The timeout is shortened to 3 s so the hanging listing ends well within the 20 s wait. It
  // fails with ErrDeadlineExceeded, and its child is killed.
  service_->SetModelListTimeout(std::chrono::seconds(3));
  auto call = std::async(std::launch::async, [&] { return service_->ListModels(runtime::Background()); });
  auto pids = WaitForPids(pidFile_);
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the listing has no time limit";
  auto listed = call.get();
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().Message().starts_with("gemini CLI did not report its models within "))
      << listed.error().Message();
  EXPECT_TRUE(runtime::Is(listed.error(), runtime::ErrDeadlineExceeded));
  EXPECT_TRUE(EventuallyDead(pids[0]));

  // SetModel lists too; the caller's own end (its session closing) ends
  // the child as well, before the time limit.
  std::filesystem::remove(pidFile_);
  service_->SetModelListTimeout(std::chrono::minutes(10));
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  // The lambda takes its own copy of the context, so the async thread holds its own handle to it.
  auto set = std::async(std::launch::async, [&, c = ctx] { return service_->SetModel(c, "gemini-2.5-pro"); });
  pids = WaitForPids(pidFile_);
  ASSERT_EQ(pids.size(), 1u);
  cancel();
  auto result = set.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(runtime::Is(result.error(), runtime::ErrCanceled)) << result.error().Message();
  EXPECT_TRUE(EventuallyDead(pids[0]));
}

// The version comes from the fixture script's report, and Update is refused outright.
TEST_F(GeminiServiceTest, VersionAndUpdate) {
  auto version = service_->Version();
  ASSERT_TRUE(version.has_value()) << version.error().Message();
  EXPECT_EQ(*version, "0.9.0");
  auto update = service_->Update();
  ASSERT_FALSE(update.has_value());
  EXPECT_EQ(update.error().Message(), "gemini harness update is not supported");
}

// With GEMINI_PATH unset and PATH pointing at an empty directory, the lookup fails during
// construction. The function from NewFactory reports the same message.
TEST(NewGeminiServiceTest, MissingToolIsReported) {
  TempDir empty;
  ScopedEnv path("GEMINI_PATH", std::nullopt);
  ScopedEnv search("PATH", empty.Path());
  auto service = NewGeminiService(nullptr, nullptr, acp::NewAcpClient(nullptr, "wexlam-dev", "1.0.0"));
  ASSERT_FALSE(service.has_value());
  EXPECT_EQ(service.error().Message(), "application gemini not found in system PATH");
  auto viaFactory = NewFactory()(nullptr, nullptr);
  ASSERT_FALSE(viaFactory.has_value());
  EXPECT_EQ(viaFactory.error().Message(), "application gemini not found in system PATH");
}

// The model is trimmed, and a blank one adds no "--model" pair to the arguments.
TEST(AcpArgsTest, ModelOnlyWhenNotBlank) {
  EXPECT_EQ(acpArgs(""), (std::vector<std::string>{"--approval-mode", "yolo", "--acp"}));
  EXPECT_EQ(acpArgs("  "), (std::vector<std::string>{"--approval-mode", "yolo", "--acp"}));
  EXPECT_EQ(acpArgs(" m "), (std::vector<std::string>{"--model", "m", "--approval-mode", "yolo", "--acp"}));
}

// Case 2 shows an allow kind beating an earlier reject option. In cases 3 and 4 no option has an
// allow kind, and the first option is chosen. With no options at all, the answer is "cancelled"
// with an empty id.
TEST(SelectPermissionOptionTest, PrefersAllowAndProceed) {
  struct Case {
    std::vector<acp::PermissionOption> options;
    std::string outcome;
    std::string optionId;
  } cases[] = {
      {{{"allow_once", "Allow", "allow_once"}, {"reject", "Reject", "reject_once"}}, "selected", "allow_once"},
      {{{"reject", "Reject", "reject_once"}, {"ok", "Always", "allow_always"}}, "selected", "ok"},
      {{{"proceed_always", "", "other"}, {"cancel", "", "other"}}, "selected", "proceed_always"},
      {{{"a", "", "x"}, {"b", "", "y"}}, "selected", "a"},
      {{}, "cancelled", ""},
  };
  for (const auto& c : cases) {
    acp::PermissionRequest request;
    request.options = c.options;
    auto answer = harness::SelectPermissionOption(request);
    EXPECT_EQ(answer.outcome.outcome, c.outcome);
    EXPECT_EQ(answer.outcome.optionId, c.optionId);
  }
  // The JSON form of a cancelled answer has no optionId field at all.
  EXPECT_EQ(json::value(harness::SelectPermissionOption({}).ToJson()), json::parse(R"({"outcome":{"outcome":"cancelled"}})"));
}

}  // namespace
}  // namespace wexlam::gemini
