// Prompts end to end: the real agent with the stand-in Claude tool, driven
// over /ws; the answer and the "wexlam/promptDelta" notifications are read
// in the order the phone would see them.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "tests/internal/process/test_support.h"
#include "tests/support/agent_fixture.h"

namespace wexlam::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// One agent serves every test of the suite, so chat state, the chosen model and request ids carry
// over from one test to the next. The members are static, so the subclass suite below shares them
// and reuses these hooks for its own agent.
class PromptE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    // The first test names notes.txt as a context file, and then expects the chat file to hold a
    // file tag naming it.
    fx = AgentFixture::Start({.prepareWorkspace = [](const std::string& ws) {
                                std::ofstream(ws + "/notes.txt") << "remember this";
                              }},
                             &error)
             .release();
    ASSERT_NE(fx, nullptr) << error;
    ws = fx->Workspace();
    client = fx->Local();
    // This is set again at each suite start because the shutdown suite clears it after stopping
    // the agent itself, and the flag keeps the teardown from stopping the agent a second time.
    agentRunning = true;
  }

  static void TearDownTestSuite() {
    if (fx != nullptr && agentRunning) {
      // The local connection is closed before the SIGTERM stop, whose exit status must be 0.
      fx->CloseLocal();
      EXPECT_EQ(fx->StopAgent(SIGTERM).status, 0);
    }
    delete fx;
    fx = nullptr;
    client = nullptr;
  }

  // Keeps the last entry the iterator yields, so it relies on a single chat file being there.
  static std::string ChatFileText() {
    std::string chatFile;
    for (const auto& e : std::filesystem::directory_iterator(fx->Root() + "/config/wexlam-dev/chat-sessions")) {
      chatFile = e.path();
    }
    std::stringstream text;
    text << std::ifstream(chatFile).rdbuf();
    return text.str();
  }

  static int Send(const std::string& method, const std::string& params) {
    // Ids count up from 1 across all tests, so each reply can be matched to its request. params is
    // pasted in as raw JSON text.
    const int id = ++nextID;
    EXPECT_TRUE(client->SendText(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                                 R"(,"method":"wexlam.dev.agent.v1.)" + method + R"(","params":)" + params + "}"));
    return id;
  }

  // Reads messages until `done` accepts one; returns them all in order.
  static std::vector<json::object> ReadUntil(const std::function<bool(const json::object&)>& done) {
    std::vector<json::object> out;
    // Each read waits up to 15 seconds, and a read that yields nothing ends the loop.
    while (auto text = client->Read(15s)) {
      out.push_back(json::parse(*text).as_object());
      if (done(out.back())) return out;
    }
    // The test is marked failed, but the messages read so far are still returned.
    ADD_FAILURE() << "no matching message; got " << out.size();
    return out;
  }

  static json::object Call(const std::string& method, const std::string& params = "{}") {
    const int id = Send(method, params);
    // Notifications that arrive before the reply are read and dropped.
    auto msgs = ReadUntil([&](const json::object& m) { return m.contains("id") && m.at("id") == id; });
    return msgs.empty() ? json::object() : msgs.back();
  }

  static bool IsFinal(const json::object& m, const std::string& requestID) {
    if (!m.contains("method") || m.at("method") != "wexlam/promptDelta") return false;
    const auto& p = m.at("params").as_object();
    // True only for the FINAL promptDelta of this request. Its PARTIAL or THINKING deltas, and
    // deltas of other requests, do not end a read.
    return p.at("requestId") == requestID.c_str() && p.contains("responseType") && p.at("responseType") == "FINAL";
  }

  // The prompt notifications of `requestID` as "P:<chunk>", "T", "F" or
  // "F:<error message>", and the position of the answer with id `answerID`
  // ("A").
  static std::vector<std::string> Trace(const std::vector<json::object>& msgs, const std::string& requestID,
                                        int answerID) {
    std::vector<std::string> out;
    for (const auto& m : msgs) {
      if (m.contains("id") && m.at("id") == answerID) {
        // A reply without a result is recorded whole, so a failed comparison shows it.
        out.push_back(m.contains("result") ? "A" : "A:" + json::serialize(m));
        continue;
      }
      if (!m.contains("method") || m.at("method") != "wexlam/promptDelta") continue;
      const auto& p = m.at("params").as_object();
      if (p.at("requestId") != requestID.c_str()) continue;
      EXPECT_EQ(p.at("contentFormat"), "CONTENT_FORMAT_MARKDOWN");
      // A delta without responseType counts as PARTIAL.
      const std::string type = p.contains("responseType") ? std::string(p.at("responseType").as_string()) : "PARTIAL";
      if (type == "PARTIAL") out.push_back("P:" + std::string(p.at("contentChunk").as_string()));
      if (type == "THINKING") out.push_back("T");
      if (type == "FINAL") {
        out.push_back(p.contains("error") ? "F:" + std::string(p.at("error").at("message").as_string()) : "F");
      }
    }
    return out;
  }

  static inline AgentFixture* fx;
  static inline std::string ws;
  static inline int nextID = 0;
  static inline bool agentRunning = true;
  static inline WsClient* client;
};

TEST_F(PromptE2ETest, PromptStreamsItsTextAndTheChatShowsTheFinishedTurn) {
  // The agent is shared by the suite: start from an empty chat, whatever
  // ran before.
  ASSERT_TRUE(Call("PromptService/ResetChatSession").contains("result"));
  // notes.txt is attached as context, and the answer to "deltas" is checked below as three chunks.
  const int id = Send("PromptService/SendPrompt",
                      R"({"request_id":"e1","prompt":"deltas","context_file_paths":["notes.txt"]})");
  auto msgs = ReadUntil([](const json::object& m) { return IsFinal(m, "e1"); });
  auto trace = Trace(msgs, "e1", id);
  // The answer is not ordered against the notifications; the notifications
  // are in order among themselves.
  if (std::erase(trace, "A") == 0) {
    // The answer comes after FINAL: read it now.
    auto rest = ReadUntil([&](const json::object& m) { return m.contains("id") && m.at("id") == id; });
    EXPECT_TRUE(rest.back().contains("result")) << json::serialize(rest.back());
  }
  // The three chunks join to "Hello world", the text the chat holds for the assistant turn below.
  EXPECT_EQ(trace, (std::vector<std::string>{"P:Hel", "P:lo", "P: world", "F"}));

  auto state = Call("PromptService/GetChatSessionState");
  const auto& r = state.at("result").as_object();
  const auto& messages = r.at("messages").as_array();
  ASSERT_EQ(messages.size(), 2u) << json::serialize(state);
  EXPECT_EQ(messages[0].at("id"), "user-e1");
  EXPECT_EQ(messages[0].at("text"), "deltas");
  EXPECT_EQ(messages[1].at("id"), "assistant-e1");
  EXPECT_EQ(messages[1].at("text"), "Hello world");
  EXPECT_FALSE(messages[1].as_object().contains("pending"));
  EXPECT_EQ(r.at("workingDirectory"), ws.c_str());
  EXPECT_EQ(r.at("backendInstanceId").as_string().size(), 8u);

  // The chat file beside the other per-workspace state.
  const std::string text = ChatFileText();
  EXPECT_NE(text.find(R"("text":"Hello world")"), std::string::npos) << text;
  EXPECT_NE(text.find("<file path=\\\"notes.txt\\\">"), std::string::npos) << text;
}

TEST_F(PromptE2ETest, CancelEndsTheRunningPromptWithTheCancellation) {
  // The reply to SendPrompt arrives while quiet_hang is still running.
  const int id = Send("PromptService/SendPrompt", R"({"request_id":"e2","prompt":"quiet_hang"})");
  auto started = ReadUntil([&](const json::object& m) { return m.contains("id") && m.at("id") == id; });
  ASSERT_TRUE(started.back().contains("result")) << json::serialize(started.back());

  auto busy = Call("PromptService/SendPrompt", R"({"request_id":"e3","prompt":"deltas"})");
  // Only one prompt runs at a time; the refusal names the running request id.
  EXPECT_EQ(busy.at("error").at("message"), "PromptService.SendPrompt failed: request \"e2\" is already running");

  const int cancelID = Send("PromptService/CancelOperation", R"({"request_id":"e2"})");
  auto msgs = ReadUntil([](const json::object& m) { return IsFinal(m, "e2"); });
  // Here the answer placed in the trace is the reply to CancelOperation, not to SendPrompt.
  auto trace = Trace(msgs, "e2", cancelID);
  if (std::erase(trace, "A") == 0) {
    ReadUntil([&](const json::object& m) { return m.contains("id") && m.at("id") == cancelID; });
  }
  // No partial chunk came before the cancellation: the only delta of e2 is FINAL carrying the
  // error message.
  EXPECT_EQ(trace, std::vector<std::string>{"F:context canceled"});
  const auto& err = msgs.back().at("params").at("error").as_object();
  EXPECT_EQ(err.at("source"), "ERROR_SOURCE_AGENT");

  auto state = Call("PromptService/GetChatSessionState");
  const auto& messages = state.at("result").at("messages").as_array();
  EXPECT_EQ(messages.back().at("text"), "Request cancelled.") << json::serialize(state);
}

TEST_F(PromptE2ETest, RefusalsAndTheModelChoice) {
  auto other = Call("PromptService/SendPrompt", R"({"request_id":"x","prompt":"q","harness":"HARNESS_GEMINI_CLI"})");
  // A harness other than Claude Code is refused.
  EXPECT_EQ(other.at("error").at("message"), "PromptService.SendPrompt failed: unsupported harness");
  auto blank = Call("PromptService/SendPrompt", R"({"request_id":"  ","prompt":"q"})");
  EXPECT_EQ(blank.at("error").at("message"), "PromptService.SendPrompt failed: request_id cannot be empty");

  auto set = Call("PromptService/SetModel", R"({"model_id":"opus"})");
  ASSERT_TRUE(set.contains("result")) << json::serialize(set);
  auto state = Call("PromptService/GetChatSessionState");
  EXPECT_EQ(state.at("result").at("currentModel").at("modelId"), "opus");

  auto reset = Call("PromptService/ResetChatSession");
  ASSERT_TRUE(reset.contains("result"));
  state = Call("PromptService/GetChatSessionState");
  // After the reset, the messages field is left out rather than sent as an empty array.
  EXPECT_FALSE(state.at("result").as_object().contains("messages")) << json::serialize(state);
  EXPECT_EQ(state.at("result").at("currentModel").at("modelId"), "opus");
}

// A suite of its own: it stops the agent it started.
class PromptShutdownE2ETest : public PromptE2ETest {};

// This runs in its own suite because it stops the shared agent itself.
TEST_F(PromptShutdownE2ETest, StopSignalDuringAPromptEndsTheToolAndTheAgentCleanly) {
  const int id = Send("PromptService/SendPrompt", R"({"request_id":"s1","prompt":"quiet_hang"})");
  auto answer = ReadUntil([&](const json::object& m) { return m.contains("id") && m.at("id") == id; });
  ASSERT_TRUE(answer.back().contains("result")) << json::serialize(answer.back());
  // The pid file can hold several whitespace-separated pids, and each is checked below.
  const std::string pidText = process::testing::WaitForLine(fx->StandInPidFile());
  ASSERT_FALSE(pidText.empty());

  auto exit = fx->StopAgent(SIGTERM);
  agentRunning = false;
  EXPECT_EQ(exit.status, 0) << exit.err;

  std::istringstream pids(pidText);
  for (pid_t p; pids >> p;) EXPECT_TRUE(process::testing::EventuallyDead(p)) << p;
  // The prompt's end reached the chat file before the agent went away.
  const std::string text = ChatFileText();
  // The interrupted turn was saved with the cancellation text as its answer.
  EXPECT_NE(text.find(R"("id":"assistant-s1","request_id":"s1","role":"assistant","text":"context canceled")"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("activeRequestId"), std::string::npos) << text;
}

}  // namespace
}  // namespace wexlam::testing
