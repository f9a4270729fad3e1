// The chat against the real Claude Code tool, run offline against the
// stand-in model server of tests/fixtures/claude: a prompt of about 512 KiB
// whose context holds a NUL character reaches the model whole, its turn
// succeeds, and the chat goes on. Skipped when the tool is not installed
// (WEXLAM_REAL_CLAUDE names it, else "claude" is looked up in PATH).
#include <unistd.h>

#include <array>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/process/child_process.h"
#include "internal/process/lookpath.h"
#include "internal/process/streams.h"
#include "services/chat/coordinator.h"
#include "services/claude/claude_service.h"
#include "tests/services/chat/coordinator_test_support.h"
#include "tests/services/harness/harness_test_support.h"

namespace wexlam::chat {
namespace {

using namespace std::chrono_literals;
using harness::testing::FixturePath;
using harness::testing::ReadJSONLines;
using harness::testing::ScopedEnv;
using harness::testing::TempDir;
using testing::RecordingNotifier;

// Returns WEXLAM_REAL_CLAUDE when it is set and non-empty, else the PATH lookup for "claude";
// nullopt makes the test skip.
std::optional<std::string> RealClaude() {
  if (const char* path = std::getenv("WEXLAM_REAL_CLAUDE"); path != nullptr && *path != '\0') return path;
  auto found = process::LookPath("claude");
  if (!found) return std::nullopt;
  return *found;
}

// The stand-in model server, on a free port; ended with the test.
class ModelServer {
 public:
  // Starts the server script with the log path, then reads its stdout in 64-byte pieces until a
  // newline arrives or the stream ends. A first line "PORT n" sets port_. A failed spawn or any
  // other first line leaves port_ at 0, which the test treats as a failed start.
  explicit ModelServer(const std::string& log) {
    process::SpawnOptions options;
    options.binary = "python3";
    options.args = {FixturePath("claude/fake_model_server.py"), log};
    options.pipeStdout = true;
    auto child = process::ChildProcess::Spawn(options);
    if (!child) return;
    process::PipeReader out(child->TakeStdout());
    std::string line;
    std::array<char, 64> buf{};
    while (line.find('\n') == std::string::npos) {
      auto n = out.Read(buf);
      if (!n || *n == 0) break;
      line.append(buf.data(), *n);
    }
    // std::stoi parses the digits after the five-character prefix; for "PORT 41234\n" it gives
    // 41234, and the trailing newline ends the parse.
    if (line.starts_with("PORT ")) port_ = std::stoi(line.substr(5));
    // Keeping the child in the member ties the server's lifetime to this object.
    child_.emplace(std::move(*child));
  }
  int Port() const { return port_; }

 private:
  // Stays empty when the spawn failed.
  std::optional<process::ChildProcess> child_;
  int port_ = 0;
};

// Each entry of `paths` is moved, in order, into the request's context file paths.
v1::PromptRequest Request(const std::string& id, const std::string& prompt, std::vector<std::string> paths = {}) {
  v1::PromptRequest r;
  r.set_request_id(id);
  r.set_prompt(prompt);
  for (auto& p : paths) r.add_context_file_paths(std::move(p));
  return r;
}

TEST(RealClaudeTest, ALargePromptWithANulCharacterReachesTheModelWholeAndTheChatGoesOn) {
  auto tool = RealClaude();
  if (!tool) GTEST_SKIP() << "the Claude Code tool is not installed";

  // Layout: ws/ctx holds the context files, home becomes the tool's HOME, model.jsonl is the
  // server's record of prompts, and chat.json is the coordinator's saved chat.
  TempDir dir;
  const std::string workDir = dir.File("ws");
  const std::string serverLog = dir.File("model.jsonl");
  std::filesystem::create_directories(workDir + "/ctx");
  std::filesystem::create_directories(dir.File("home"));
  ModelServer server(serverLog);
  // Without a port the tool has nothing to reach, so the test stops here.
  ASSERT_GT(server.Port(), 0) << "the stand-in model server did not start";

  // CLAUDE_PATH selects the real tool for the adapter; the base URL sends the tool to the local
  // server; removing ANTHROPIC_MODEL leaves the tool on its default model.
  ScopedEnv path("CLAUDE_PATH", *tool);
  ScopedEnv base("ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(server.Port()));
  ScopedEnv key("ANTHROPIC_API_KEY", "sk-stand-in");
  ScopedEnv home("HOME", dir.File("home"));
  ScopedEnv offline("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
  ScopedEnv model("ANTHROPIC_MODEL", std::nullopt);
  // The tool refuses its bypassPermissions mode to root outside a sandbox.
  ScopedEnv sandbox("IS_SANDBOX", ::geteuid() == 0 ? std::optional<std::string>("1") : std::nullopt);

  // 32 files of 16 KiB, the most context one prompt may carry; one holds a NUL.
  for (int i = 0; i < 32; ++i) {
    std::string text;
    // The explicit length of 11 keeps the NUL and what follows it. Only file 7 gets this line.
    if (i == 7) text.append("alpha\0beta\n", 11);
    while (text.size() < 16384) text += "file " + std::to_string(i) + " line " + std::to_string(text.size()) + "\n";
    // Lines are appended until there are at least 16384 bytes, then the text is cut to exactly
    // 16384. That gives 32 × 16384 = 524288 bytes in all.
    text.resize(16384);
    // The names run from f10 to f41, so every name has two digits.
    process::testing::WriteFile(workDir + "/ctx/f" + std::to_string(10 + i), text);
  }

  // ExecRunner runs the installed tool for real.
  auto service = claude::NewClaudeService(std::make_shared<process::ExecRunner>());
  ASSERT_TRUE(service.has_value()) << service.error().Message();
  harness::ServicePtr harness = *service;
  RecordingNotifier notifier;
  // The workspace lambda always yields ws, and the harness resolver returns the Claude Code
  // service built above whatever harness is asked for.
  PromptSessionCoordinator coord(
      runtime::DefaultLogger(), notifier.Sink(), dir.File("chat.json"), [&] { return workDir; }, [](std::string) {},
      [harness](v1::Harness) -> runtime::Result<std::pair<v1::Harness, harness::ServicePtr>> {
        return std::make_pair(v1::HARNESS_CLAUDE_CODE, harness);
      });

  // Builds the prompt the coordinator is expected to send, so the server's record can be compared
  // with it byte for byte.
  PromptBuilder builder([&] { return workDir; }, {});
  auto expected = builder.BuildWithContext("summarise", {"ctx"});
  ASSERT_TRUE(expected.has_value()) << expected.error().Message();
  // The files alone are 512 KiB, so a prompt of 500 KiB or less would mean context was dropped.
  ASSERT_GT(expected->size(), 500u * 1024);
  // The NUL must be present in the expected text itself, else the final comparison would not cover
  // it.
  ASSERT_NE(expected->find(std::string("alpha\0beta", 10)), std::string::npos);

  // The model's prompts, as the stand-in server received them.
  auto received = [&] {
    std::vector<std::string> out;
    // Before the first prompt the log may not exist; an empty list is returned then.
    if (!std::filesystem::exists(serverLog)) return out;
    // The "prompt" member of each logged line, in arrival order.
    for (const auto& rec : ReadJSONLines(serverLog)) out.emplace_back(rec.at("prompt").as_string());
    return out;
  };

  ASSERT_TRUE(coord.SendPrompt(runtime::Background(), Request("r1", "summarise", {"ctx"})).has_value());
  // Waits up to 180 s for r1's final notification.
  ASSERT_TRUE(notifier.WaitFinal("r1", 180s));
  auto trace = notifier.Trace("r1");
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.back(), "F") << "the turn succeeded";
  // Message 1 is the reply to the user's message 0; the test requires its text to begin with
  // "received ".
  EXPECT_TRUE(coord.Snapshot("").messages(1).text().starts_with("received ")) << coord.Snapshot("").messages(1).text();
  auto prompts = received();
  ASSERT_FALSE(prompts.empty());
  // The last prompt the server received must equal the built one exactly, NUL included.
  EXPECT_EQ(prompts.back(), *expected) << "the prompt arrived whole";

  // The second request carries no context files.
  ASSERT_TRUE(coord.SendPrompt(runtime::Background(), Request("r2", "and now?")).has_value());
  ASSERT_TRUE(notifier.WaitFinal("r2", 180s));
  EXPECT_EQ(notifier.Trace("r2").back(), "F") << "the chat goes on";
  prompts = received();
  ASSERT_GE(prompts.size(), 2u);
  const std::string& replayed = prompts.back();
  EXPECT_TRUE(replayed.ends_with("and now?"));
  // The second prompt ends with the new text and contains the whole first prompt, so the first
  // turn's history travels with the next turn.
  EXPECT_NE(replayed.find(*expected), std::string::npos) << "the first turn, replayed whole";
}

}  // namespace
}  // namespace wexlam::chat
