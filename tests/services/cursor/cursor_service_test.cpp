// The Cursor adapter: the model id translation table, the model listing
// parser, and the adapter against a stand-in "agent" selected through
// CURSOR_PATH (merged model list and its cache, SetModel's check session,
// Update, version).
#include <gtest/gtest.h>

#include "internal/process/runner.h"
#include "services/cursor/cursor_service.h"
#include "services/cursor/model_id.h"
#include "tests/services/harness/harness_test_support.h"

namespace wexlam::cursor {
namespace {

using harness::ModelInfo;
using harness::testing::CapturedLog;
using harness::testing::Chunks;
using harness::testing::FixturePath;
using harness::testing::ReadJSONLines;
using harness::testing::ScopedEnv;
using harness::testing::TempDir;
namespace json = boost::json;

// Each row pairs an ACP model spec with the id the command line expects, and the rows fix these
// rules. Input is trimmed, and blank input gives "". Any "default[...]" becomes "auto". Reasoning,
// fast, thinking and context values become suffixes in a fixed order. Values must match case
// exactly, so "True" and "TRUE" add nothing. An unknown base keeps its parameters, but empty
// brackets are dropped. Misplaced brackets pass through whole. A repeated key keeps its last
// value. For example, "gpt-5.2[reasoning=high,fast=true]" gives base gpt-5.2, then "-high", then
// "-fast", which makes "gpt-5.2-high-fast".
TEST(TranslateACPModelIDTest, Table) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" default ", "default"},
      {"default[]", "auto"},
      {"default[fast=true]", "auto"},
      {"gpt-5.1[reasoning=high]", "gpt-5.1-high"},
      {"gpt-5.2[reasoning=high,fast=true]", "gpt-5.2-high-fast"},
      {"gpt-5.2[reasoning=medium]", "gpt-5.2"},
      {"gpt-5.2[]", "gpt-5.2"},
      {"gpt-5.2[fast=true]", "gpt-5.2-fast"},
      {"gpt-5.4[]", "gpt-5.4-medium"},
      {"gpt-5.4[reasoning=medium,fast=true]", "gpt-5.4-medium-fast"},
      {"gpt-5.4[reasoning= low ]", "gpt-5.4-low"},
      {"gpt-5.4-mini[]", "gpt-5.4-mini-medium"},
      {"gpt-5.4-nano[reasoning=high]", "gpt-5.4-nano-high"},
      {"gpt-5.2-codex[reasoning=medium]", "gpt-5.2-codex"},
      {"gpt-5.3-codex[reasoning=xhigh]", "gpt-5.3-codex-xhigh"},
      {"gpt-5.1-codex-max[]", "gpt-5.1-codex-max-medium"},
      {"gpt-5.1-codex-mini[reasoning=low]", "gpt-5.1-codex-mini-low"},
      {"gpt-5.3-codex-spark[]", "gpt-5.3-codex-spark-preview"},
      {"gpt-5.3-codex-spark[reasoning=high,fast=true]", "gpt-5.3-codex-spark-preview-high-fast"},
      {"grok-4-20[thinking=true]", "grok-4-20-thinking"},
      {"grok-4-20[thinking=True]", "grok-4-20"},
      {"composer-2[fast=true]", "composer-2-fast"},
      {"composer-2[fast=TRUE]", "composer-2"},
      {"kimi-k2.5[x=1]", "kimi-k2.5"},
      {"gpt-5-mini[]", "gpt-5-mini"},
      {"composer-1.5[fast=true]", "composer-1.5"},
      {"gemini-3-flash[]", "gemini-3-flash"},
      {"gemini-3.1-pro[thinking=true]", "gemini-3.1-pro"},
      {"gemini-2.5-flash[]", "gemini-2.5-flash"},
      {"claude-opus-4-5[thinking=true]", "claude-4.5-opus-high-thinking"},
      {"claude-opus-4-5[]", "claude-4.5-opus-high"},
      {"claude-opus-4-6[effort=high,thinking=true]", "claude-4.6-opus-high-thinking"},
      {"claude-opus-4-6[]", "claude-4.6-opus-medium"},
      {"claude-sonnet-4-6[effort=low]", "claude-4.6-sonnet-low"},
      {"claude-sonnet-4-5[thinking=true]", "claude-4.5-sonnet-thinking"},
      {"claude-haiku-4-5[]", "claude-4.5-haiku"},
      {"claude-sonnet-4[context=1000k,thinking=true]", "claude-4-sonnet-1m-thinking"},
      {"claude-sonnet-4[context=1m]", "claude-4-sonnet-1m"},
      {"claude-sonnet-4[context=200k]", "claude-4-sonnet"},
      {"foo[x=1]", "foo[x=1]"},
      {"foo[]", "foo"},
      {"[x=1]", "[x=1]"},
      {"gpt-5.2]x[", "gpt-5.2]x["},
      {" gpt-5.2 [ reasoning = high , fast = true ] ", "gpt-5.2-high-fast"},
      {"gpt-5.2[reasoning=low,reasoning=high]", "gpt-5.2-high"},
  };
  // The input is streamed into the failure message, so a failing row names itself among the many
  // rows checked by this one loop.
  for (const auto& c : cases) EXPECT_EQ(translateACPModelID(c.in), c.out) << c.in;
}

// Pieces are split at commas and each is split at its first '='. Key and value are trimmed, so " b
// = x=y " gives b → "x=y". The bare "flag" and the empty piece after the last comma are dropped.
// In "a]b[c" the closing bracket comes before the opening one, so the whole string is the base and
// no parameters are parsed.
TEST(ParseACPModelSpecTest, PiecesWithoutEqualsAreIgnored) {
  ACPModelSpec spec = parseACPModelSpec(" base [a=1, flag ,b = x=y ,]");
  EXPECT_EQ(spec.base, "base");
  EXPECT_EQ(spec.parameters, (std::map<std::string, std::string>{{"a", "1"}, {"b", "x=y"}}));
  EXPECT_TRUE(parseACPModelSpec("a]b[c").parameters.empty());
  EXPECT_EQ(parseACPModelSpec("a]b[c").base, "a]b[c");
}

// Only lines of the form "id - name" with both sides non-empty after trimming are kept. The
// heading, the blank line, the tip, " - No id", "nodash" and "x -   (note only)" all give nothing.
// A trailing "(current)" note is cut from the name. Only the first separator splits a line, so
// "Sonnet 4 - 1M" stays whole as a name.
TEST(ParseCLIModelsTest, SkipsHeadingsTipsAndMalformedLines) {
  auto models = parseCLIModels(
      "Available models\n\n gpt-5 - GPT-5  (current)\nauto - Auto\n - No id\nnodash\nx -   (note only)\n"
      "Tip: use --model\nsonnet - Sonnet 4 - 1M\n");
  EXPECT_EQ(models, (std::vector<ModelInfo>{{"gpt-5", "GPT-5"}, {"auto", "Auto"}, {"sonnet", "Sonnet 4 - 1M"}}));
}

// Each test gets its own scratch directory and run log, with CURSOR_PATH aimed at the fixture
// script. Both model variables are unset, so nothing from the host environment changes which
// models or command lines the tests see.
class CursorServiceTest : public ::testing::Test {
 protected:
  // The service uses a real process runner and ACP client. On failure the error message is
  // recorded and nullptr is returned.
  std::shared_ptr<CursorService> Make() {
    auto service = NewCursorService(log_.Logger(), std::make_shared<process::ExecRunner>(),
                                    acp::NewAcpClient(log_.Logger(), "wexlam-dev", "1.0.0"));
    EXPECT_TRUE(service.has_value()) << service.error().Message();
    return service ? *service : nullptr;
  }
  // The fixture script appends one JSON record per line to the run log. Records carrying "argv"
  // mark a start of the agent, so the result lists every start's arguments in order. Other records
  // are skipped.
  std::vector<json::value> Starts() const {
    std::vector<json::value> out;
    for (auto& rec : ReadJSONLines(runLog_)) {
      if (rec.as_object().contains("argv")) out.push_back(rec.as_object().at("argv"));
    }
    return out;
  }

  TempDir dir_;
  // Members initialise in declaration order, so dir_ must stay above this line for the file name
  // to be built inside an existing directory.
  std::string runLog_ = dir_.File("runs.jsonl");
  ScopedEnv path_{"CURSOR_PATH", FixturePath("cursor/fake_agent.py")};
  ScopedEnv log_env_{"FAKE_ACP_LOG", runLog_};
  // std::nullopt unsets the variable for the test's lifetime rather than setting it to an empty
  // string.
  ScopedEnv models_{"FAKE_CURSOR_MODELS", std::nullopt};
  ScopedEnv model_{"CURSOR_MODEL", std::nullopt};
  CapturedLog log_;
};

// The first listing starts two children, the ACP session and then the "models" command, as the
// argv check shows. The result is in the order shown, with translated ids and display names. The
// session's current model "default[...]"-style id comes back translated as "auto".
TEST_F(CursorServiceTest, ListModelsMergesTheCommandLineListingAndCaches) {
  auto service = Make();
  auto list = service->ListModels(runtime::Background());
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  EXPECT_EQ(list->Models, (std::vector<ModelInfo>{{"gpt-5.2-high-fast", "GPT-5.2 High Fast"},
                                                  {"auto", "Auto"},
                                                  {"claude-4-sonnet", "Claude 4 Sonnet"},
                                                  {"grok-4-20-thinking", "Grok Thinking"}}));
  EXPECT_EQ(list->CurrentModel, "auto") << "the session's current model, translated";
  EXPECT_EQ(Starts(), (std::vector<json::value>{json::array{"acp"}, json::array{"models"}}));

  // Only the count of starts is checked here: a cached listing must not add a third start.
  ASSERT_TRUE(service->ListModels(runtime::Background()).has_value());
  EXPECT_EQ(Starts().size(), 2u) << "a second listing within the cache's lifetime runs nothing";
}

// When the session reports no models, the command-line listing is never run and the empty result
// is not cached. Each call therefore starts one more ACP child, which gives two starts over two
// calls.
TEST_F(CursorServiceTest, ListModelsWithoutSessionModelsRunsNoListingAndCachesNothing) {
  ScopedEnv absent("FAKE_CURSOR_MODELS", "absent");
  ScopedEnv model("CURSOR_MODEL", " gpt-5.2[reasoning=high] ");
  auto service = Make();
  auto list = service->ListModels(runtime::Background());
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->Models.empty());
  EXPECT_EQ(list->CurrentModel, "gpt-5.2[reasoning=high]") << "CURSOR_MODEL is taken trimmed, untranslated";
  ASSERT_TRUE(service->ListModels(runtime::Background()).has_value());
  EXPECT_EQ(Starts().size(), 2u) << "two ACP children, no models listing";
  // The trimmed CURSOR_MODEL is passed to "--model" as it stands, with no translation, before the
  // "acp" argument.
  EXPECT_EQ(Starts()[0], (json::array{"--model", "gpt-5.2[reasoning=high]", "acp"}));
}

// SetModel translates the spec, checks it against the listed models, then opens a session started
// with that model before it takes the model as current. The last start shows that check session.
TEST_F(CursorServiceTest, SetModelChecksAgainstTheListAndASession) {
  auto service = Make();
  auto chosen = service->SetModel(runtime::Background(), "claude-sonnet-4[context=200k]");
  ASSERT_TRUE(chosen.has_value()) << chosen.error().Message();
  EXPECT_EQ(*chosen, "claude-4-sonnet");
  EXPECT_EQ(service->CurrentModel(), "claude-4-sonnet");
  EXPECT_EQ(Starts().back(), (json::array{"--model", "claude-4-sonnet", "acp"})) << "the check session";

  // An id that is neither listed nor translates to a listed id fails the list check.
  auto unknown = service->SetModel(runtime::Background(), "gpt-9");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "model \"gpt-9\" is not available");

  // A blank id is refused before any check. Both failures leave the model set above unchanged, as
  // the next check confirms.
  auto blank = service->SetModel(runtime::Background(), "  ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Message(), "model ID cannot be empty");
  EXPECT_EQ(service->CurrentModel(), "claude-4-sonnet");
}

// An empty available list lets any id past the list check, so here the check session alone
// decides. The agent's refusal comes back with the adapter's prefix and the agent's own reason
// after it. Nothing becomes current, so the current model stays "".
TEST_F(CursorServiceTest, SetModelRejectedByTheToolKeepsTheCurrentModel) {
  ScopedEnv anyModel("FAKE_CURSOR_MODELS", R"({"availableModels":[],"currentModelId":""})");
  auto service = Make();
  auto rejected = service->SetModel(runtime::Background(), "rejected");
  ASSERT_FALSE(rejected.has_value());
  // rfind with position 0 only looks for a match at the very start, so this is a prefix test.
  EXPECT_EQ(rejected.error().Message().rfind("cursor agent rejected model \"rejected\": ", 0), 0u)
      << rejected.error().Message();
  EXPECT_NE(rejected.error().Message().find("model not available: rejected"), std::string::npos);
  EXPECT_EQ(service->CurrentModel(), "");
}

// Prompts run the spec through the same translation, so "gpt-5.4[]" starts the agent with
// "gpt-5.4-medium". Chunks reach the callback in the order the agent sends them, thought text
// first.
TEST_F(CursorServiceTest, PromptsTranslateTheirModelAndUpdateIsRefused) {
  auto service = Make();
  Chunks chunks;
  ASSERT_TRUE(service->SendPrompt(runtime::Background(), "r1", dir_.Path(), "hello", "gpt-5.4[]", chunks.Callback())
                  .has_value());
  EXPECT_EQ(chunks.Items(), (std::vector<std::string>{"Thinking. ", "Hel", "lo"}));
  EXPECT_EQ(Starts().back(), (json::array{"--model", "gpt-5.4-medium", "acp"}));

  // "[]x" has text after the closing bracket, so it is not parsed as a spec. It passes through
  // unchanged, and a null callback is accepted.
  auto blank = service->SendPrompt(runtime::Background(), "r2", "", "hello", "[]x", nullptr);
  EXPECT_TRUE(blank.has_value()) << "an unknown base passes through whole";
  // A whitespace-only model is refused as empty before any process starts.
  auto empty = service->SendPrompt(runtime::Background(), "r3", "", "hello", " ", nullptr);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "model ID cannot be empty");

  const size_t starts = Starts().size();
  // Update is called twice to show the refusal repeats and starts no child either time. The start
  // count is taken just before the loop.
  for (int i = 0; i < 2; ++i) {
    auto update = service->Update();
    ASSERT_FALSE(update.has_value());
    EXPECT_EQ(update.error().Message(), "cursor harness update is not supported");
  }
  EXPECT_EQ(Starts().size(), starts) << "Update runs nothing";

  // The version string is the one the fixture script reports, returned unchanged.
  auto version = service->Version();
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(*version, "2026.11.02-abc123");
}

}  // namespace
}  // namespace wexlam::cursor
