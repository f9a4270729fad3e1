// The client and transport against a stand-in agent process speaking ACP on
// its standard streams.
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/harness/acp/client.h"
#include "internal/process/child_process.h"
#include "internal/process/streams.h"

namespace wexlam::acp {
namespace {

// Uses the absolute interpreter path when that file is executable, and falls back to the bare name
// otherwise.
std::string Python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// A set, non-empty WEXLAM_SOURCE_DIR overrides the compile-time WEXLAM_TEST_SOURCE_DIR; the
// fixture script path is appended to whichever is chosen.
std::string FakeAgentScript() {
  const char* src = std::getenv("WEXLAM_SOURCE_DIR");
  return std::string(src != nullptr && *src != '\0' ? src : WEXLAM_TEST_SOURCE_DIR) +
         "/tests/fixtures/acp/fake_agent.py";
}

// Each test gets a fresh agent process, a transport on its stdin and stdout pipes, and a client
// whose handlers are set before WithTransport so that binding installs them.
class FakeAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    process::SpawnOptions o;
    o.binary = Python();
    o.args = {FakeAgentScript()};
    o.pipeStdin = true;
    o.pipeStdout = true;
    auto child = process::ChildProcess::Spawn(o);
    // On failure the ASSERT leaves SetUp early with child_ empty, so TearDown skips Wait.
    ASSERT_TRUE(child.has_value()) << child.error().Message();
    child_.emplace(std::move(*child));
    // Both pipe ends move out of the child: the transport reads the agent's stdout and writes to
    // its stdin.
    transport_ = NewAcpTransport(nullptr, std::make_unique<process::PipeReader>(child_->TakeStdout()),
                                 std::make_unique<process::PipeWriter>(child_->TakeStdin()));

    AcpClient client = NewAcpClient(nullptr, "wexlam-dev", "1.0.0");
    // Handlers run on transport threads, hence mu_. Each update is stored as "kind:text", using
    // the content text or, for updates without content such as tool calls, the title.
    client.SetUpdateHandler([this](const SessionUpdateNotification& n) {
      std::lock_guard lock(mu_);
      updates_.push_back(n.update.sessionUpdate + ":" + (n.update.content ? n.update.content->text : n.update.title));
    });
    // Records the tool call's title, or an empty string when none is attached, and selects the
    // first option; at(0) throws if the agent offers no options.
    client.SetPermissionHandler([this](const PermissionRequest& r) -> std::expected<PermissionResponse, Error> {
      std::lock_guard lock(mu_);
      permissionTools_.push_back(r.toolCall ? r.toolCall->title : "");
      return PermissionResponse{{"selected", r.options.at(0).optionId}};
    });
    // client is a local template; client_ holds the bound copy that the tests use.
    client_.emplace(client.WithTransport(transport_));
  }

  // The order matters. Dropping the client and the transport first ends the agent's input; waiting
  // on the child before that would block, since the agent only exits at end of input.
  void TearDown() override {
    client_.reset();
    transport_.reset();  // closes the agent's input; it exits on end of input
    if (child_) child_->Wait();
  }

  // Common preamble. It uses EXPECT because ASSERT cannot return a value, and it yields an empty
  // session id when NewSession fails.
  std::string StartSession() {
    auto init = client_->Initialize(runtime::Background());
    EXPECT_TRUE(init.has_value()) << init.error().Message();
    auto session = client_->NewSession(runtime::Background(), "/work/project");
    EXPECT_TRUE(session.has_value());
    return session ? session->sessionId : "";
  }

  // Copies the list under the lock so a test compares a snapshot while handler threads may still
  // append.
  std::vector<std::string> Updates() {
    std::lock_guard lock(mu_);
    return updates_;
  }

  std::optional<process::ChildProcess> child_;
  std::shared_ptr<AcpTransport> transport_;
  std::optional<AcpClient> client_;
  std::mutex mu_;
  std::vector<std::string> updates_;
  std::vector<std::string> permissionTools_;
};

// The update order must match the order in which the agent emitted updates before answering, so
// all notifications have to be handled before Prompt returns.
TEST_F(FakeAgent, SessionAndPromptWithUpdatesInOrder) {
  auto init = client_->Initialize(runtime::Background());
  ASSERT_TRUE(init.has_value()) << init.error().Message();
  auto session = client_->NewSession(runtime::Background(), "/work/project");
  ASSERT_TRUE(session.has_value()) << session.error().Message();
  EXPECT_EQ(session->sessionId, "sess-1");
  ASSERT_TRUE(session->models.has_value());
  EXPECT_EQ(session->models->availableModels.at(0).name, "Model One");
  EXPECT_EQ(session->configOptions.at(0).currentValue, "ask");

  auto reply = client_->Prompt(runtime::Background(), session->sessionId, "hello");
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  EXPECT_EQ(reply->stopReason, "end_turn");
  ASSERT_TRUE(reply->usage.has_value());
  // Usage figures are read from the prompt answer, not from the updates.
  EXPECT_EQ(reply->usage->totalTokens, 8);
  EXPECT_EQ(Updates(), (std::vector<std::string>{"agent_thought_chunk:thinking", "agent_message_chunk:Hel",
                                                 "tool_call:Read file", "agent_message_chunk:lo"}));
}

// The "permission" prompt makes the agent send three permission requests: one with a string id,
// one with a numeric id and one with invalid params. The handler runs only for the two valid ones,
// hence two recorded titles, and each reply echoes the agent's id unchanged.
TEST_F(FakeAgent, PermissionRequestsAreAnswered) {
  std::string sid = StartSession();
  auto reply = client_->Prompt(runtime::Background(), sid, "permission");
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  // The agent reports each raw reply it received as a message chunk.
  EXPECT_EQ(Updates(),
            (std::vector<std::string>{
                R"(agent_message_chunk:{"jsonrpc":"2.0","id":"perm-1","result":{"outcome":{"outcome":"selected","optionId":"allow"}}})",
                R"(agent_message_chunk:{"jsonrpc":"2.0","id":7,"result":{"outcome":{"outcome":"selected","optionId":"allow"}}})",
                R"(agent_message_chunk:{"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"invalid permission request params"}})"}));
  // permissionTools_ is written on a handler thread, so it is read under the same mutex.
  std::lock_guard lock(mu_);
  EXPECT_EQ(permissionTools_, (std::vector<std::string>{"Write file", "Write file"}));
}

// The "fs" prompt makes the agent call a client method that has no registered handler. The
// transport refuses it with -32601 and echoes id 42, which the agent reports back as a message
// chunk.
TEST_F(FakeAgent, UnsupportedClientMethodIsRefused) {
  std::string sid = StartSession();
  ASSERT_TRUE(client_->Prompt(runtime::Background(), sid, "fs").has_value());
  EXPECT_EQ(Updates(), std::vector<std::string>{
                           R"(agent_message_chunk:{"jsonrpc":"2.0","id":42,"error":{"code":-32601,"message":"unsupported client method"}})"});
}

// Each prompt word selects an answer shape from the agent; the stop reasons show that the answer
// is found after a text prefix, with a numeric id, and after noise lines.
TEST_F(FakeAgent, AnswerShapes) {
  std::string sid = StartSession();
  struct Case {
    const char* prompt;
    const char* stopReason;
  };
  for (const Case& c : {Case{"prefix", "prefixed"}, Case{"numeric-id", "numeric"}, Case{"noise", "end_turn"}}) {
    auto reply = client_->Prompt(runtime::Background(), sid, c.prompt);
    ASSERT_TRUE(reply.has_value()) << c.prompt << ": " << reply.error().Message();
    EXPECT_EQ(reply->stopReason, c.stopReason) << c.prompt;
  }
}

TEST_F(FakeAgent, ErrorAnswer) {
  std::string sid = StartSession();
  auto reply = client_->Prompt(runtime::Background(), sid, "fail");
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().Message(), "acp error -32000: boom");
  // runtime::As recovers the ACP error from the generic error, keeping data as raw JSON text.
  const Error* e = runtime::As<Error>(reply.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->data, R"({"x":1})");
  // The session goes on after an error answer.
  EXPECT_TRUE(client_->Prompt(runtime::Background(), sid, "hello").has_value());
}

// The "die" prompt makes the agent exit with code 3 without answering; the pending call fails with
// ErrEOF once the agent's stdout ends.
TEST_F(FakeAgent, AgentDyingMidCallFailsTheCall) {
  std::string sid = StartSession();
  auto reply = client_->Prompt(runtime::Background(), sid, "die");
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(runtime::Is(reply.error(), process::ErrEOF)) << reply.error().Message();
  EXPECT_EQ(child_->Wait().code, 3);
}

// KillOnDone sends SIGKILL to the agent when ctx ends after 200 ms, while the "hang" prompt keeps
// the call waiting until then.
TEST_F(FakeAgent, CancelledPromptReturnsAndKillingTheChildEndsTheTransport) {
  std::string sid = StartSession();
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), std::chrono::milliseconds(200));
  runtime::DoneCallback kill = child_->KillOnDone(ctx);
  auto r = client_->Prompt(ctx, sid, "hang");
  ASSERT_FALSE(r.has_value());
  // Either the context's end or the killed agent's end of output may come
  // first; both end the call.
  EXPECT_TRUE(runtime::Is(r.error(), runtime::ErrDeadlineExceeded) || runtime::Is(r.error(), process::ErrEOF))
      << r.error().Message();
  // SIGKILL shows the agent was killed rather than exiting on its own.
  EXPECT_EQ(child_->Wait().signal, SIGKILL);
  // Returns once the transport has observed the end of the killed agent's output.
  transport_->WaitClosed();
}

}  // namespace
}  // namespace wexlam::acp
