// The prompt coordinator driven with the stand-in Claude tool (and, where a
// real tool cannot act on cue, a scripted harness): refusals, the
// notification sequence, heartbeats, cancellation, reset, failures, the
// one-prompt-at-a-time rule and the prompt the harness receives.
#include <barrier>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/jsonrpc/protojson.h"
#include "services/chat/coordinator.h"
#include "services/claude/claude_service.h"
#include "tests/services/chat/coordinator_test_support.h"
#include "tests/support/address_limit.h"
#include "tests/services/harness/harness_test_support.h"

namespace wexlam::chat {
namespace {

using namespace std::chrono_literals;
using harness::testing::EventuallyDead;
using harness::testing::FixturePath;
using harness::testing::ReadFile;
using harness::testing::ReadJSONLines;
using harness::testing::ScopedEnv;
using harness::testing::TempDir;
using harness::testing::WaitForPids;
using testing::RecordingNotifier;
using testing::ScriptedHarness;

// Builds a prompt request. Context paths are added in the given order and are resolved later
// against the workspace.
v1::PromptRequest Request(const std::string& id, const std::string& prompt,
                          const std::vector<std::string>& paths = {}) {
  v1::PromptRequest r;
  r.set_request_id(id);
  r.set_prompt(prompt);
  for (const auto& p : paths) r.add_context_file_paths(p);
  return r;
}

// Counts the entries of `trace` equal to `what` in [from, to).
size_t Count(const std::vector<std::string>& trace, const std::string& what, size_t from = 0,
             size_t to = std::string::npos) {
  size_t n = 0;
  // The upper bound is clamped to the trace size, so the npos default counts to the end. A from
  // past the end counts nothing.
  for (size_t i = from; i < std::min(to, trace.size()); ++i) n += trace[i] == what;
  return n;
}

size_t IndexOf(const std::vector<std::string>& trace, const std::string& what) {
  // Returns trace.size() when what is absent, which is why callers ASSERT_LT the index against the
  // size before using it.
  return std::find(trace.begin(), trace.end(), what) - trace.begin();
}

// Shared setup: a workspace ws and a chat file state/chat.json inside one TempDir. The notifier
// copies the chat file when a FINAL is recorded, so tests see what had been written before the end
// was reported.
class CoordinatorFixture : public ::testing::Test {
 protected:
  CoordinatorFixture() {
    std::filesystem::create_directories(workDir_);
    // onFinal runs on whichever thread delivers the FINAL. The copy is therefore stored under mu_
    // and read back through FileAtFinal under the same lock.
    notifier_.onFinal = [this](const v1::PromptNotification&) {
      std::lock_guard lock(mu_);
      fileAtFinal_ = ReadFile(chatFile_);
    };
  }

  // Builds a coordinator with the given heartbeat and chat file, and a workspace getter that
  // returns ws. The resolver maps HARNESS_UNSPECIFIED and HARNESS_CLAUDE_CODE to the given service
  // and refuses every other harness with ErrUnsupportedHarness.
  std::unique_ptr<PromptSessionCoordinator> Make(harness::ServicePtr service, runtime::Clock::duration heartbeat,
                                                 std::string chatFile) {
    CoordinatorOptions opts;
    opts.ThinkingHeartbeatInterval = heartbeat;
    return std::make_unique<PromptSessionCoordinator>(
        runtime::DefaultLogger(), notifier_.Sink(), std::move(chatFile), [this] { return workDir_; },
        [](std::string) {},
        [service](v1::Harness h) -> runtime::Result<std::pair<v1::Harness, harness::ServicePtr>> {
          if (h != v1::HARNESS_UNSPECIFIED && h != v1::HARNESS_CLAUDE_CODE) {
            return runtime::Fail(harness::ErrUnsupportedHarness);
          }
          return std::make_pair(v1::HARNESS_CLAUDE_CODE, service);
        },
        opts);
  }

  std::string FileAtFinal() {
    std::lock_guard lock(mu_);
    return fileAtFinal_;
  }

  TempDir dir_;
  // Declared after dir_, so dir_ is already constructed when these initialisers call File; members
  // initialise in declaration order.
  std::string workDir_ = dir_.File("ws");
  std::string chatFile_ = dir_.File("state/chat.json");
  RecordingNotifier notifier_;
  std::mutex mu_;
  std::string fileAtFinal_;
};

class CoordinatorClaudeTest : public CoordinatorFixture {
 protected:
  void SetUp() override {
    // A service that starts real processes through ExecRunner. The ScopedEnv members below point
    // it at the fixture script.
    auto s = claude::NewClaudeService(std::make_shared<process::ExecRunner>());
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    service_ = *s;
  }
  std::unique_ptr<PromptSessionCoordinator> Make(runtime::Clock::duration heartbeat) {
    return CoordinatorFixture::Make(service_, heartbeat, chatFile_);
  }
  // The prompt texts the tool received, in order.
  std::vector<std::string> ToolPrompts() const {
    std::vector<std::string> out;
    // Each line of the run log is one run, and its prompt field holds the full text the tool
    // received.
    for (const auto& run : ReadJSONLines(runLog_)) out.emplace_back(run.at("prompt").as_string());
    return out;
  }

  std::string runLog_ = dir_.File("runs.jsonl");
  std::string pidFile_ = dir_.File("pids");
  // Each ScopedEnv restores the earlier value when the test ends. CLAUDE_PATH selects the fixture
  // script, and FAKE_CLAUDE_LOG and FAKE_CLAUDE_PIDS say where it logs its runs and process ids.
  // The model variable is unset so that an outer value cannot reach the runs.
  ScopedEnv path_{"CLAUDE_PATH", FixturePath("claude/fake_claude.py")};
  ScopedEnv log_{"FAKE_CLAUDE_LOG", runLog_};
  ScopedEnv pids_{"FAKE_CLAUDE_PIDS", pidFile_};
  ScopedEnv model_{"ANTHROPIC_MODEL", std::nullopt};
  harness::ServicePtr service_;
};

TEST_F(CoordinatorClaudeTest, TextStreamsAsPartialsThenOneFinalAfterTheFileShowsTheEnd) {
  auto coord = Make(3s);
  // Both the request id and the prompt are trimmed: the request is r1 and the chat shows deltas.
  ASSERT_TRUE(coord->SendPrompt(runtime::Background(), Request("  r1 ", " deltas ")).has_value());
  // Accepted: both turns are in the chat and in the file before the answer.
  const std::string atStart = ReadFile(chatFile_);
  EXPECT_NE(atStart.find(R"("activeRequestId":"r1")"), std::string::npos) << atStart;
  EXPECT_NE(atStart.find(R"({"id":"assistant-r1","request_id":"r1","role":"assistant","pending":true)"),
            std::string::npos)
      << atStart;

  ASSERT_TRUE(notifier_.WaitFinal("r1"));
  // Trace entries read P:<chunk> for a PARTIAL, T for a thinking heartbeat, F for a FINAL without
  // an error and F:<message> for one with an error. The deltas answer arrives in three chunks, and
  // no T appears.
  EXPECT_EQ(notifier_.Trace("r1"), (std::vector<std::string>{"P:Hel", "P:lo", "P: world", "F"}));
  for (const auto& n : notifier_.Items()) EXPECT_EQ(n.content_format(), v1::CONTENT_FORMAT_MARKDOWN);

  const std::string atFinal = FileAtFinal();
  // Read at the FINAL, the file already holds the joined text and no activeRequestId. The file is
  // therefore rewritten before the phone learns of the end.
  EXPECT_NE(atFinal.find(R"({"id":"assistant-r1","request_id":"r1","role":"assistant","text":"Hello world",)"
                         R"("content_format":2})"),
            std::string::npos)
      << atFinal;
  EXPECT_EQ(atFinal.find("activeRequestId"), std::string::npos) << atFinal;

  auto snap = coord->Snapshot("inst");
  ASSERT_EQ(snap.messages_size(), 2);
  EXPECT_EQ(snap.messages(0).text(), "deltas");
  EXPECT_EQ(snap.messages(1).text(), "Hello world");
  EXPECT_EQ(snap.working_directory(), workDir_);
  // No lifecycle entry outlives the prompt.
  EXPECT_EQ(coord->PromptLifecycles().Size(), 0u);

  // The tool ran in the working directory.
  auto runs = ReadJSONLines(runLog_);
  ASSERT_EQ(runs.size(), 1u);
  // The fixture logs its working directory, which must be ws.
  EXPECT_EQ(runs[0].at("cwd").as_string(), workDir_);
}

TEST_F(CoordinatorClaudeTest, HeartbeatsWhileTheToolIsSilentAndNoneAfterText) {
  // The fixture waits 1.2 s before it answers. With a 150 ms heartbeat that allows about eight T
  // entries, and asking for at least 3 leaves room for a slow scheduler. Once text has come, no T
  // may follow.
  ScopedEnv delay("FAKE_CLAUDE_DELAY", "1.2");
  auto coord = Make(150ms);
  ASSERT_TRUE(coord->SendPrompt(runtime::Background(), Request("r1", "slow")).has_value());
  ASSERT_TRUE(notifier_.WaitFinal("r1"));
  auto trace = notifier_.Trace("r1");
  const size_t text = IndexOf(trace, "P:late answer");
  ASSERT_LT(text, trace.size()) << ::testing::PrintToString(trace);
  EXPECT_GE(Count(trace, "T", 0, text), 3u) << ::testing::PrintToString(trace);
  EXPECT_EQ(Count(trace, "T", text), 0u) << ::testing::PrintToString(trace);
  EXPECT_EQ(trace.back(), "F");
}

TEST_F(CoordinatorClaudeTest, WhiteSpaceTextKeepsTheHeartbeatGoing) {
  // A 0.8 s delay with a 100 ms heartbeat. blank_first sends a chunk of two spaces before its
  // text, and only text that is not blank stops the heartbeat.
  ScopedEnv delay("FAKE_CLAUDE_DELAY", "0.8");
  auto coord = Make(100ms);
  ASSERT_TRUE(coord->SendPrompt(runtime::Background(), Request("r1", "blank_first")).has_value());
  ASSERT_TRUE(notifier_.WaitFinal("r1"));
  auto trace = notifier_.Trace("r1");
  const size_t blank = IndexOf(trace, "P:  ");
  const size_t text = IndexOf(trace, "P:text");
  ASSERT_LT(blank, text) << ::testing::PrintToString(trace);
  ASSERT_LT(text, trace.size());
  EXPECT_GE(Count(trace, "T", blank, text), 2u) << ::testing::PrintToString(trace);
  EXPECT_EQ(Count(trace, "T", text), 0u) << ::testing::PrintToString(trace);
  // Chunks are joined as they were sent, so the stored text keeps the leading spaces.
  EXPECT_EQ(coord->Snapshot("").messages(1).text(), "  text");
}

TEST_F(CoordinatorClaudeTest, CancelWithoutTextStopsTheToolAndEndsWithTheCancellation) {
  auto coord = Make(3s);
  ASSERT_TRUE(coord->SendPrompt(runtime::Background(), Request("r1", "quiet_hang")).has_value());
  // Waits until the fixture has written its process ids. Two are expected, and each must die, so
  // cancellation has to end every recorded process.
  auto pids = WaitForPids(pidFile_);
  ASSERT_EQ(pids.size(), 2u);
  // The id given to Cancel is trimmed like the request id.
  coord->Cancel(" r1 ");
  ASSERT_TRUE(notifier_.WaitFinal("r1"));
  auto items = notifier_.Items();
  // The only notification is the FINAL: no text came and no 3 s heartbeat was due.
  ASSERT_EQ(items.size(), 1u);
  // Cancellation is reported as an agent error that carries the context's message.
  EXPECT_EQ(items[0].error().source(), v1::ERROR_SOURCE_AGENT);
  EXPECT_EQ(items[0].error().message(), "context canceled");
  for (pid_t p : pids) EXPECT_TRUE(EventuallyDead(p)) << p;

  auto snap = coord->Snapshot("");
  // The turn shows Request cancelled. as its text and keeps the error beside it.
  EXPECT_EQ(snap.messages(1).text(), "Request cancelled.");
  EXPECT_EQ(snap.messages(1).error().message(), "context canceled");
  EXPECT_FALSE(snap.messages(1).pending());
  EXPECT_EQ(snap.active_request_id(), "");
  EXPECT_EQ(coord->PromptLifecycles().Size(), 0u);
}

TEST_F(CoordinatorClaudeTest, CancelAfterTextKeepsTheText) {
  auto coord = Make(3s);
  ASSERT_TRUE(coord->SendPrompt(runtime::Background(), Request("r1", "hang")).has_value());
  // Waits for the working chunk so that the cancel comes after text has been sent.
  ASSERT_TRUE(notifier_.WaitFor([](const v1::PromptNotification& n) { return n.content_chunk() == "working"; }));
  auto pids = WaitForPids(pidFile_);
  coord->Cancel("r1");
  ASSERT_TRUE(notifier_.WaitFinal("r1"));
  // Text already sent survives the cancel, in both the trace and the turn.
  EXPECT_EQ(notifier_.Trace("r1"), (std::vector<std::string>{"P:working", "F:context canceled"}));
  EXPECT_EQ(coord->Snapshot("").messages(1).text(), "working");
  for (pid_t p : pids) EXPECT_TRUE(EventuallyDead(p)) << p;
}

TEST_F(CoordinatorClaudeTest, ResetDuringAPromptCancelsItAndEmptiesTheChat) {
  auto coord = Make(3s);
  // The model is trimmed and survives the reset.
  coord->SetCurrentModel(" sonnet ");
  ASSERT_TRUE(coord->SendPrompt(runtime::Background(), Request("r1", "quiet_hang")).has_value());
  auto pids = WaitForPids(pidFile_);
  // Reset cancels the running prompt and empties the chat before it returns, as the snapshot right
  // after it shows.
  coord->Reset();
  auto snap = coord->Snapshot("");
  EXPECT_EQ(snap.messages_size(), 0);
  EXPECT_EQ(snap.current_model().model_id(), "sonnet");
  // The prompt's end is still reported.
  ASSERT_TRUE(notifier_.WaitFinal("r1"));
  EXPECT_EQ(notifier_.Trace("r1"), std::vector<std::string>{"F:context canceled"});
  for (pid_t p : pids) EXPECT_TRUE(EventuallyDead(p)) << p;
  EXPECT_EQ(coord->Snapshot("").messages_size(), 0);
  // The file written at the end holds only the working directory and the model: the cancelled turn
  // does not come back after the reset.
  EXPECT_EQ(FileAtFinal(), R"({"workingDirectory":")" + workDir_ + R"(","currentModelId":"sonnet"})");
  // And the chat is free for the next prompt.
  EXPECT_TRUE(coord->SendPrompt(runtime::Background(), Request("r2", "deltas")).has_value());
  ASSERT_TRUE(notifier_.WaitFinal("r2"));
}

TEST_F(CoordinatorClaudeTest, FailingToolEndsWithTheErrorInTheFinalAndTheTurn) {
  auto coord = Make(3s);
  // The max_turns prompt makes the fixture fail. Its message becomes both the FINAL's error and
  // the assistant text.
  ASSERT_TRUE(coord->SendPrompt(runtime::Background(), Request("r1", "max_turns")).has_value());
  ASSERT_TRUE(notifier_.WaitFinal("r1"));
  auto items = notifier_.Items();
  ASSERT_EQ(items.size(), 1u);
  ASSERT_TRUE(items[0].has_error());
  const std::string msg = items[0].error().message();
  EXPECT_NE(msg.find("error_max_turns"), std::string::npos) << msg;
  EXPECT_EQ(items[0].error().source(), v1::ERROR_SOURCE_AGENT);
  auto assistant = coord->Snapshot("").messages(1);
  EXPECT_EQ(assistant.text(), msg);
  EXPECT_EQ(assistant.error().message(), msg);
  EXPECT_FALSE(assistant.pending());
  // In the file, an error from the agent source is written with source 1.
  EXPECT_NE(FileAtFinal().find(R"("error":{"source":1,"message":")"), std::string::npos) << FileAtFinal();
}

TEST_F(CoordinatorClaudeTest, SecondPromptWhileOneRunsIsRefused) {
  auto coord = Make(3s);
  ASSERT_TRUE(coord->SendPrompt(runtime::Background(), Request("r1", "quiet_hang")).has_value());
  // The refusal names the running request, and the chat keeps only r1's two turns.
  auto second = coord->SendPrompt(runtime::Background(), Request("r2", "deltas"));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "request \"r1\" is already running");
  EXPECT_EQ(coord->Snapshot("").messages_size(), 2);
  coord->Cancel("r1");
  ASSERT_TRUE(notifier_.WaitFinal("r1"));
  // r2 sent nothing to the phone.
  EXPECT_EQ(notifier_.Trace("r2"), std::vector<std::string>{});
}

TEST_F(CoordinatorClaudeTest, ContextFilesAndTheReplayOfEarlierTurnsWithoutNesting) {
  // Context files are resolved relative to ws and inlined in a file block ahead of the request.
  process::testing::WriteFile(workDir_ + "/notes.txt", "remember this");
  auto coord = Make(3s);
  ASSERT_TRUE(coord->SendPrompt(runtime::Background(), Request("r1", "deltas", {"notes.txt"})).has_value());
  ASSERT_TRUE(notifier_.WaitFinal("r1"));
  ASSERT_TRUE(coord->SendPrompt(runtime::Background(), Request("r2", "deltas")).has_value());
  ASSERT_TRUE(notifier_.WaitFinal("r2"));
  ASSERT_TRUE(coord->SendPrompt(runtime::Background(), Request("r3", "deltas")).has_value());
  ASSERT_TRUE(notifier_.WaitFinal("r3"));

  const std::string first =
      "Use the following file context when answering.\n\n<file path=\"notes.txt\">\nremember this\n</file>\n\n"
      "User request:\ndeltas";
  const std::string preamble =
      "You are continuing an existing Wexlam Dev conversation. The backend is replaying the prior transcript "
      "because the frontend may disconnect and the ACP session may need to be recreated. Treat the transcript "
      "below as the authoritative conversation history and continue naturally from it.\n\n";
  const std::string continuation = "Continue from that conversation and answer the latest user request below.\n\n";
  const std::string turn1 = "<message role=\"user\">\n" + first +
                            "\n</message>\n<message role=\"assistant\">\nHello world\n</message>\n";
  const std::string turn2 = "<message role=\"user\">\ndeltas\n</message>\n"
                            "<message role=\"assistant\">\nHello world\n</message>\n";
  // Worked: run 1 gets the file block and the request. Run 2 replays turn 1, using its built
  // prompt as the replay text. Run 3 replays turns 1 and 2, and turn 2's replay is its plain
  // request, not the transcript-bearing prompt that run 2 received, so transcripts never nest.
  auto prompts = ToolPrompts();
  ASSERT_EQ(prompts.size(), 3u);
  EXPECT_EQ(prompts[0], first);
  EXPECT_EQ(prompts[1], preamble + "<conversation>\n" + turn1 + "</conversation>\n\n" + continuation + "deltas");
  // The third prompt replays each earlier request once: no transcript inside
  // the transcript.
  EXPECT_EQ(prompts[2],
            preamble + "<conversation>\n" + turn1 + turn2 + "</conversation>\n\n" + continuation + "deltas");
  // The chat shows the user's text, not the built prompt.
  EXPECT_EQ(coord->Snapshot("").messages(0).text(), "deltas");
}

class CoordinatorScriptedTest : public CoordinatorFixture {};

TEST_F(CoordinatorScriptedTest, RefusalsChangeNothing) {
  // The callback returns Ok at once, so any accepted prompt ends with no text.
  auto service = std::make_shared<ScriptedHarness>([](auto&, auto&) { return runtime::Ok(); });
  auto coord = Make(service, 3s, chatFile_);
  auto withModel = Request("r1", "q");
  withModel.set_model_id("   ");
  auto otherHarness = Request("r1", "q");
  otherHarness.set_harness(v1::HARNESS_GEMINI_CLI);
  struct Case {
    v1::PromptRequest request;
    std::string error;
  };
  // Each refusal returns its message without adding turns, notifying, writing the file or calling
  // the harness. The missing-file error quotes the stat failure on the absolute path.
  std::vector<Case> cases = {
      {Request("  ", "q"), "request_id cannot be empty"},
      {otherHarness, "unsupported harness"},
      {withModel, "model_id cannot be empty when provided"},
      {Request("r1", "q", {"../escape"}), "path is outside the workspace"},
      {Request("r1", "q", {"missing.txt"}),
       "failed to expand context path \"missing.txt\": stat " + workDir_ + "/missing.txt: no such file or directory"},
  };
  for (const auto& tc : cases) {
    auto st = coord->SendPrompt(runtime::Background(), tc.request);
    ASSERT_FALSE(st.has_value()) << tc.error;
    EXPECT_EQ(st.error().Message(), tc.error);
  }
  EXPECT_EQ(coord->Snapshot("").messages_size(), 0);
  EXPECT_TRUE(notifier_.Items().empty());
  EXPECT_FALSE(std::filesystem::exists(chatFile_));
  EXPECT_TRUE(service->Prompts().empty());

  // A blank prompt is not refused; a present model is trimmed.
  auto blank = Request("r2", "   ");
  blank.set_model_id(" m ");
  ASSERT_TRUE(coord->SendPrompt(runtime::Background(), blank).has_value());
  ASSERT_TRUE(notifier_.WaitFinal("r2"));
  // The harness receives the prompt trimmed to an empty string.
  EXPECT_EQ(service->Prompts(), std::vector<std::string>{""});
}

TEST_F(CoordinatorScriptedTest, APromptWithoutAThreadIsRefusedAndChangesNothing) {
  if (!wexlam::testing::kAddressLimitUsable) GTEST_SKIP() << "not under a sanitizer";
  // The child runs the test afresh, with no thread ended before the cap.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child caps its address space at 1 << 20 bytes, so starting the prompt's thread fails. Exit
  // codes 3 to 8 each name the check that failed, and 0 means all checks passed.
  EXPECT_EXIT(
      {
        auto service = std::make_shared<ScriptedHarness>([](auto&, auto&) { return runtime::Ok(); });
        auto coord = Make(service, 3s, chatFile_);
        if (!wexlam::testing::CapAddressSpace(1 << 20)) std::_Exit(3);
        auto st = coord->SendPrompt(runtime::Background(), Request("r1", "q"));
        if (st) std::_Exit(4);
        if (st.error().Message().rfind("starting a thread: ", 0) != 0) std::_Exit(5);
        // Refused like any other refusal: the chat, the phone, the file and
        // the tool have seen nothing.
        if (coord->Snapshot("").messages_size() != 0 || !coord->Snapshot("").active_request_id().empty()) {
          std::_Exit(6);
        }
        if (!notifier_.Items().empty() || !service->Prompts().empty()) std::_Exit(7);
        if (std::filesystem::exists(chatFile_)) std::_Exit(8);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(CoordinatorScriptedTest, PromptsArrivingTogetherNeverBothStart) {
  // Each prompt runs until it is cancelled, so the second of a pair always
  // finds the first one running.
  auto service = std::make_shared<ScriptedHarness>([](const runtime::Context& ctx, auto&) {
    // Blocks until the context is cancelled and then fails with that context's error, so a prompt
    // ends only when it is cancelled.
    ctx.Wait();
    return runtime::Status(runtime::Fail(*ctx.Err()));
  });
  std::filesystem::create_directories(workDir_ + "/ctx");
  // An empty chat file path keeps the rounds from writing any file.
  auto coord = Make(service, 3s, "");
  // Context files widen the gap between the first test for a running
  // request and the start of the turn.
  for (int i = 0; i < 20; ++i) process::testing::WriteFile(workDir_ + "/ctx/f" + std::to_string(i), "x");
  for (int round = 0; round < 30; ++round) {
    // The barrier of two releases both threads into SendPrompt together, and started counts the
    // prompts that were accepted.
    std::barrier sync(2);
    std::atomic<int> started{0};
    auto send = [&](const std::string& id) {
      sync.arrive_and_wait();
      if (coord->SendPrompt(runtime::Background(), Request(id, "q", {"ctx"}))) ++started;
    };
    const std::string a = "a" + std::to_string(round), b = "b" + std::to_string(round);
    {
      // The jthreads join when this scope ends, so both sends have returned before the count is
      // read.
      std::jthread ta(send, a), tb(send, b);
    }
    EXPECT_EQ(started.load(), 1) << "round " << round;
    const std::string active = coord->Snapshot("").active_request_id();
    ASSERT_TRUE(active == a || active == b) << active;
    // Cancelling the prompt that won and waiting for its FINAL frees the chat for the next round.
    coord->Cancel(active);
    ASSERT_TRUE(notifier_.WaitFinal(active));
  }
  // Each round leaves exactly one user and assistant pair: 30 rounds give 60 messages.
  EXPECT_EQ(coord->Snapshot("").messages_size(), 60);
}

TEST_F(CoordinatorScriptedTest, TextDeliveredAfterCancellationIsDropped) {
  runtime::Signal gotFirst;
  auto service = std::make_shared<ScriptedHarness>([&](const runtime::Context& ctx, const harness::ChunkCallback& cb) {
    // Sends one chunk and signals, waits to be cancelled, then sends late after the cancellation.
    cb("a");
    gotFirst.Fire();
    ctx.Wait();
    cb("late");
    return runtime::Status(runtime::Fail(*ctx.Err()));
  });
  auto coord = Make(service, 3s, chatFile_);
  ASSERT_TRUE(coord->SendPrompt(runtime::Background(), Request("r1", "q")).has_value());
  ASSERT_TRUE(gotFirst.WaitFor(10s));
  coord->Cancel("r1");
  ASSERT_TRUE(notifier_.WaitFinal("r1"));
  // late is missing from both the trace and the turn.
  EXPECT_EQ(notifier_.Trace("r1"), (std::vector<std::string>{"P:a", "F:context canceled"}));
  EXPECT_EQ(coord->Snapshot("").messages(1).text(), "a");
  // The adapter was told once, even when asked again.
  coord->Cancel("r1");
  // A second Cancel for the same id does not tell the harness again.
  EXPECT_EQ(service->Cancels(), std::vector<std::string>{"r1"});
}

TEST_F(CoordinatorScriptedTest, ACancellationRacingAChunkWaitsForIt) {
  // The chunk has passed its cancelled test and is on its way to the phone
  // when the cancellation comes: the cancellation must not overtake it (its
  // text would land after "Request cancelled.", its PARTIAL after the
  // cancellation).
  runtime::Signal partialEntered, cancelReturned;
  // beforeRecord runs before a notification is recorded. For the PARTIAL it signals and then holds
  // up to 300 ms for cancelReturned. If Cancel waits for the chunk, it returns only after that
  // hold and the recording, so seenAtCancel starts with P:Hel. If it does not wait, Cancel returns
  // first and seenAtCancel is empty.
  notifier_.beforeRecord = [&](const v1::PromptNotification& n) {
    if (n.response_type() != v1::PARTIAL) return;
    partialEntered.Fire();
    (void)cancelReturned.WaitFor(300ms);  // a window for a cancellation that does not wait
  };
  auto service = std::make_shared<ScriptedHarness>([](const runtime::Context& ctx, const harness::ChunkCallback& cb) {
    cb("Hel");
    ctx.Wait();
    return runtime::Status(runtime::Fail(*ctx.Err()));
  });
  auto coord = Make(service, 3s, chatFile_);
  ASSERT_TRUE(coord->SendPrompt(runtime::Background(), Request("r1", "q")).has_value());
  ASSERT_TRUE(partialEntered.WaitFor(10s));
  coord->Cancel("r1");
  const auto seenAtCancel = notifier_.Trace("r1");
  cancelReturned.Fire();
  ASSERT_TRUE(notifier_.WaitFinal("r1"));
  ASSERT_FALSE(seenAtCancel.empty()) << "the PARTIAL was sent before the cancellation returned";
  EXPECT_EQ(seenAtCancel.front(), "P:Hel");
  EXPECT_EQ(notifier_.Trace("r1"), (std::vector<std::string>{"P:Hel", "F:context canceled"}));
  EXPECT_EQ(coord->Snapshot("").messages(1).text(), "Hel");
}

TEST_F(CoordinatorScriptedTest, ANonUTF8ToolErrorStillReachesThePhoneAndTheChat) {
  // What a tool prints on standard error can be in any encoding.
  auto service = std::make_shared<ScriptedHarness>([](auto&, auto&) {
    // The harness fails with the bytes \xff\xfe, which are not UTF-8. Each becomes U+FFFD in the
    // FINAL and in the turn.
    return runtime::Status(runtime::Fail(runtime::NewError("claude CLI prompt failed: bad \xff\xfe bytes")));
  });
  auto coord = Make(service, 3s, chatFile_);
  ASSERT_TRUE(coord->SendPrompt(runtime::Background(), Request("r1", "q")).has_value());
  ASSERT_TRUE(notifier_.WaitFinal("r1"));
  const std::string want = "claude CLI prompt failed: bad \uFFFD\uFFFD bytes";
  EXPECT_EQ(notifier_.Trace("r1"), std::vector<std::string>{"F:" + want});
  const auto state = coord->Snapshot("");
  EXPECT_EQ(state.messages(1).text(), want);
  EXPECT_EQ(state.messages(1).error().message(), want);
  // Both can be encoded for the phone.
  const auto final = notifier_.Items().back();
  // Marshalling succeeds for both the FINAL and the state.
  EXPECT_TRUE(jsonrpc::MarshalMessage(&final).has_value());
  EXPECT_TRUE(jsonrpc::MarshalMessage(&state).has_value());
}

TEST_F(CoordinatorScriptedTest, CancelOfUnknownOrEndedRequests) {
  auto service = std::make_shared<ScriptedHarness>([](auto&, auto&) { return runtime::Ok(); });
  auto coord = Make(service, 3s, chatFile_);
  // Cancelling an id with no turn changes nothing but still writes the file, which then holds only
  // the working directory.
  coord->Cancel("never-used");
  // Nothing changed, but the file was written.
  EXPECT_EQ(ReadFile(chatFile_), R"({"workingDirectory":")" + workDir_ + R"("})");

  ASSERT_TRUE(coord->SendPrompt(runtime::Background(), Request("r1", "q")).has_value());
  ASSERT_TRUE(notifier_.WaitFinal("r1"));
  coord->Cancel("r1");
  EXPECT_TRUE(service->Cancels().empty());
  // Cancelling after the end does not reach the harness. The turn, which ended with no text, then
  // reads Request cancelled.
  EXPECT_EQ(coord->Snapshot("").messages(1).text(), "Request cancelled.");
}

TEST_F(CoordinatorScriptedTest, WithoutAFilePathNothingIsWritten) {
  auto service = std::make_shared<ScriptedHarness>([](auto&, const harness::ChunkCallback& cb) {
    cb("x");
    return runtime::Ok();
  });
  // A path that is blank after trimming counts as none. No state directory appears, and
  // PersistStats counts no writes, even after SetCurrentModel.
  auto coord = Make(service, 3s, "   ");
  ASSERT_TRUE(coord->SendPrompt(runtime::Background(), Request("r1", "q")).has_value());
  ASSERT_TRUE(notifier_.WaitFinal("r1"));
  coord->SetCurrentModel("m");
  EXPECT_EQ(coord->Snapshot("").messages(1).text(), "x");
  EXPECT_FALSE(std::filesystem::exists(dir_.File("state")));
  EXPECT_EQ(coord->PersistStats().writes, 0u);
}

TEST_F(CoordinatorScriptedTest, ShutdownCancelsTheRunningPromptAndReportsItsEnd) {
  auto service = std::make_shared<ScriptedHarness>([](const runtime::Context& ctx, auto&) {
    ctx.Wait();
    return runtime::Status(runtime::Fail(*ctx.Err()));
  });
  auto coord = Make(service, 3s, chatFile_);
  ASSERT_TRUE(coord->SendPrompt(runtime::Background(), Request("r1", "q")).has_value());
  // Destroying the coordinator cancels the prompt and delivers its FINAL before returning, since
  // the trace is read with no wait. The file records context canceled as the turn's text.
  coord.reset();
  EXPECT_EQ(notifier_.Trace("r1"), std::vector<std::string>{"F:context canceled"});
  EXPECT_NE(ReadFile(chatFile_).find(R"("text":"context canceled")"), std::string::npos) << ReadFile(chatFile_);
}

}  // namespace
}  // namespace wexlam::chat
