// The ACP glue against a stand-in agent process: the text chunk filter, the
// initialize / session / prompt sequence, and RunACPClient's handling of the
// child (errors, peer death, cancellation, logging).
#include <gtest/gtest.h>

#include <thread>

#include "internal/harness/acp/error.h"
#include "internal/process/streams.h"
#include "services/harness/acp_session.h"
#include "services/harness/workdir.h"
#include "tests/services/harness/harness_test_support.h"

namespace wexlam::harness {
namespace {

using testing::CapturedLog;
using testing::Chunks;

const std::string kPython = "/usr/bin/python3";

std::string AgentScript() { return testing::FixturePath("acp/fake_agent.py"); }

// Builds the params of a session/update notification. Doubled braces are literal braces for fmt,
// and contentJSON is pasted in unquoted, so it must itself be JSON. For example,
// SessionUpdate("user_message_chunk", R"({"type":"text","text":"echo"})") gives
// {"sessionId":"s","update":{"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"echo"}}}.
std::string SessionUpdate(std::string_view kind, std::string_view contentJSON) {
  return fmt::format(R"({{"sessionId":"s","update":{{"sessionUpdate":"{}","content":{}}}}})", kind, contentJSON);
}

// No process is started here; the handler is called directly. Of the eight notifications, only
// agent message and thought chunks with text content reach the callback, in call order, and an
// empty text still passes. The image content, the user echo, the chunk without content, the tool
// call and the other method are all dropped.
TEST(TextChunkFilterTest, PassesMessageAndThoughtTextOnly) {
  Chunks chunks;
  acp::AcpClient client = acp::NewAcpClient(nullptr, "wexlam-dev", "1.0.0");
  ConfigureTextChunkHandler(client, chunks.Callback());
  auto handler = client.NotificationHandlerFunc();
  handler("session/update", SessionUpdate("agent_message_chunk", R"({"type":"text","text":"answer"})"));
  handler("session/update", SessionUpdate("agent_thought_chunk", R"({"type":"text","text":"reasoning"})"));
  handler("session/update", SessionUpdate("agent_message_chunk", R"({"type":"text","text":""})"));
  handler("session/update", SessionUpdate("agent_message_chunk", R"({"type":"image","data":"AA"})"));
  handler("session/update", SessionUpdate("user_message_chunk", R"({"type":"text","text":"echo"})"));
  handler("session/update", R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk"}})");
  handler("session/update", R"({"sessionId":"s","update":{"sessionUpdate":"tool_call","title":"Read"}})");
  handler("session/other", SessionUpdate("agent_message_chunk", R"({"type":"text","text":"other"})"));
  EXPECT_EQ(chunks.Items(), (std::vector<std::string>{"answer", "reasoning", ""}));

  // The last notification has no text field. With no callback installed, the test asks only that
  // handling it does not fail.
  ConfigureTextChunkHandler(client, nullptr);  // nobody listening: nothing is called
  client.NotificationHandlerFunc()("session/update", SessionUpdate("agent_message_chunk", R"({"type":"text"})"));
}

// Runs one prompt against the stand-in agent.
struct PromptRun {
  runtime::Status status;
  std::vector<std::string> chunks;
  // stopReason and sessionID are set only when RunPromptSession succeeds. After a failure they
  // stay empty, and only status tells what happened.
  std::string stopReason;
  std::string sessionID;
};

PromptRun RunPrompt(const runtime::Context& ctx, std::string_view prompt, const runtime::LoggerPtr& logger = nullptr) {
  PromptRun run;
  Chunks chunks;
  acp::AcpClient client = acp::NewAcpClient(nullptr, "wexlam-dev", "1.0.0");
  run.status = RunACPClient(
      ctx, logger, client, "req-7", "Gemini",
      [&](const acp::AcpClient& bound) -> runtime::Status {
        // The session must use bound, the client tied to the child's transport. The outer client
        // has no transport, as the last check of InitializeSessionTest shows.
        auto answer = RunPromptSession(ctx, bound, "  /work/project  ", prompt, chunks.Callback());
        // The session's error becomes the callback's own error, so RunACPClient hands it back and
        // the error tests can look inside it.
        if (!answer) return runtime::Fail(answer.error());
        run.stopReason = answer->prompt.stopReason;
        run.sessionID = answer->session.sessionId;
        return runtime::Ok();
      },
      kPython, {AgentScript()});
  // This copy is taken once RunACPClient has returned, so it holds every chunk of the run in
  // arrival order.
  run.chunks = chunks.Items();
  return run;
}

TEST(RunACPClientTest, StreamsThoughtAndMessageChunksUntilTheAnswer) {
  CapturedLog log;
  PromptRun run = RunPrompt(runtime::Background(), "hello", log.Logger());
  ASSERT_TRUE(run.status.has_value()) << run.status.error().Message();
  EXPECT_EQ(run.chunks, (std::vector<std::string>{"thinking", "Hel", "lo"}));
  EXPECT_EQ(run.stopReason, "end_turn");
  EXPECT_EQ(run.sessionID, "sess-1");

  // Both log messages begin with the name that RunPrompt passes. The single finished record
  // carries the request id and the stop reason.
  auto finished = log.WithMessage("Gemini ACP prompt finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].at("requestID"), "req-7");
  EXPECT_EQ(finished[0].at("stopReason"), "end_turn");
  EXPECT_FALSE(log.WithMessage("Gemini ACP update").empty());
}

TEST(RunACPClientTest, ErrorsOfThePeerAndOfTheRun) {
  auto fail = RunPrompt(runtime::Background(), "fail");
  ASSERT_FALSE(fail.status.has_value());
  // runtime::As finds the agent's JSON-RPC error in the returned chain, so its code and message
  // survive RunACPClient.
  const auto* acpErr = runtime::As<acp::Error>(fail.status.error());
  ASSERT_NE(acpErr, nullptr) << fail.status.error().Message();
  EXPECT_EQ(acpErr->code, -32000);
  EXPECT_EQ(acpErr->message, "boom");

  // The peer dies in the middle of the prompt call: the call ends with the
  // transport's stored error and the run returns it.
  auto died = RunPrompt(runtime::Background(), "die");
  ASSERT_FALSE(died.status.has_value());
  EXPECT_TRUE(runtime::Is(died.status.error(), process::ErrEOF)) << died.status.error().Message();

  auto prefixed = RunPrompt(runtime::Background(), "prefix");
  ASSERT_TRUE(prefixed.status.has_value()) << prefixed.status.error().Message();
  EXPECT_EQ(prefixed.stopReason, "prefixed");
}

// A binary that cannot start fails the run before the callback is ever called. A callback error
// comes back so that runtime::Is still matches the very value the callback returned.
TEST(RunACPClientTest, StartFailureAndCallbackErrorAreReturnedUnchanged) {
  acp::AcpClient client = acp::NewAcpClient(nullptr, "wexlam-dev", "1.0.0");
  bool called = false;
  auto missing = RunACPClient(
      runtime::Background(), nullptr, client, "r", "Gemini",
      [&](const acp::AcpClient&) {
        called = true;
        return runtime::Ok();
      },
      "/nonexistent/agent", {});
  EXPECT_FALSE(missing.has_value());
  EXPECT_FALSE(called);

  const runtime::Error mine = runtime::NewError("callback failed");
  auto st = RunACPClient(
      runtime::Background(), nullptr, client, "r", "Gemini",
      [&](const acp::AcpClient&) -> runtime::Status { return runtime::Fail(mine); }, kPython, {AgentScript()});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(runtime::Is(st.error(), mine));
}

TEST(RunACPClientTest, CancellationEndsAHangingPrompt) {
  // The prompt "hang" never gets an answer, so only the cancel after 300 ms ends the run. The
  // jthread joins when the test leaves, after cancel has run.
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  std::jthread canceller([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  PromptRun run = RunPrompt(ctx, "hang");
  ASSERT_FALSE(run.status.has_value());
  EXPECT_TRUE(runtime::Is(run.status.error(), runtime::ErrCanceled)) << run.status.error().Message();
}

// Cancellation wins over the callback's success. The context is cancelled inside the callback,
// which then returns Ok, yet the run still reports ErrCanceled.
TEST(RunACPClientTest, ACallbackThatSucceedsAfterCancellationStillReportsIt) {
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  acp::AcpClient client = acp::NewAcpClient(nullptr, "wexlam-dev", "1.0.0");
  auto st = RunACPClient(
      ctx, nullptr, client, "r", "Gemini",
      [&, &cancel = cancel](const acp::AcpClient&) {
        cancel();
        return runtime::Ok();
      },
      kPython, {AgentScript()});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(runtime::Is(st.error(), runtime::ErrCanceled));
}

TEST(InitializeSessionTest, OpensTheSessionInTheResolvedDirectory) {
  acp::AcpClient client = acp::NewAcpClient(nullptr, "wexlam-dev", "1.0.0");
  std::optional<acp::NewSessionResponse> session;
  auto st = RunACPClient(
      runtime::Background(), nullptr, client, "list-models", "Gemini",
      [&](const acp::AcpClient& bound) -> runtime::Status {
        auto opened = InitializeSession(runtime::Background(), bound, " ");
        if (!opened) return runtime::Fail(opened.error());
        session = *opened;
        return runtime::Ok();
      },
      kPython, {AgentScript()});
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  ASSERT_TRUE(session && session->models);
  EXPECT_EQ(session->models->currentModelId, "m1");

  // Called with the client that was never bound to a process, InitializeSession fails because that
  // client has no transport.
  EXPECT_FALSE(InitializeSession(runtime::Background(), client, "").has_value()) << "no transport";
}

}  // namespace
}  // namespace wexlam::harness
