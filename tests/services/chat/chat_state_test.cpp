// The chat state: turns, their endings, the replayable conversation, the
// snapshot for the phone and the exact form of the chat session file.
#include <sys/stat.h>

#include <filesystem>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "services/chat/chat_state.h"
#include "tests/internal/process/test_support.h"

namespace wexlam::chat {
namespace {

using process::testing::ReadFile;
using process::testing::TempDir;

// Collects the message ids in order, so a whole conversation can be compared in one assertion.
std::vector<std::string> Ids(const std::vector<v1::ChatMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.id());
  return out;
}

// The final message. After any StartPrompt this is the assistant turn of the latest prompt, since
// each prompt appends a user turn and then an assistant turn.
const v1::ChatMessage& Last(const v1::GetChatSessionStateResponse& s) { return s.messages(s.messages_size() - 1); }

TEST(ChatSessionStateTest, StartAddsUserAndPendingAssistantTurns) {
  ChatSessionState chat;
  // A request id that is blank after trimming is ignored, so no turns are added.
  chat.StartPrompt("   ", "ignored", "");
  EXPECT_EQ(chat.Snapshot("", "").messages_size(), 0);

  // The id is trimmed, and each message id is built as user- or assistant- plus that id, here
  // user-r1 and assistant-r1.
  chat.StartPrompt(" r1 ", "hi", "");
  // Both arguments are trimmed before they are copied into the snapshot.
  auto s = chat.Snapshot(" /work ", " abcd1234 ");
  ASSERT_EQ(s.messages_size(), 2);
  const auto& user = s.messages(0);
  EXPECT_EQ(user.id(), "user-r1");
  EXPECT_EQ(user.request_id(), "r1");
  EXPECT_EQ(user.role(), "user");
  EXPECT_EQ(user.text(), "hi");
  EXPECT_FALSE(user.pending());
  EXPECT_EQ(user.content_format(), v1::CONTENT_FORMAT_MARKDOWN);
  const auto& assistant = s.messages(1);
  EXPECT_EQ(assistant.id(), "assistant-r1");
  EXPECT_EQ(assistant.role(), "assistant");
  EXPECT_EQ(assistant.text(), "");
  EXPECT_TRUE(assistant.pending());
  EXPECT_EQ(s.active_request_id(), "r1");
  EXPECT_EQ(s.working_directory(), "/work");
  EXPECT_EQ(s.backend_instance_id(), "abcd1234");
  // No model chosen: the model is still present, with empty id and name.
  EXPECT_TRUE(s.has_current_model());
  EXPECT_EQ(s.current_model().model_id(), "");
  // With an empty replay argument, the replay text for r1 falls back to the prompt itself.
  EXPECT_EQ(chat.PersistedSnapshot("").PromptReplayByRequestID.at("r1"), "hi");
}

TEST(ChatSessionStateTest, ChunksFinishAndTheActiveRequest) {
  ChatSessionState chat;
  chat.StartPrompt("r1", "hi", "");
  chat.AppendPromptChunk("r1", "Hel");
  // Chunk ids are trimmed too, so " r1" extends the same turn. A chunk for an id with no turn is
  // dropped.
  chat.AppendPromptChunk(" r1", "lo");
  chat.AppendPromptChunk("unknown", "x");
  EXPECT_EQ(Last(chat.Snapshot("", "")).text(), "Hello");

  // Finishing clears pending on the assistant turn and clears the active request.
  chat.FinishPrompt("r1");
  auto s = chat.Snapshot("", "");
  EXPECT_FALSE(Last(s).pending());
  EXPECT_EQ(s.active_request_id(), "");

  // A late chunk keeps the turn pending and makes its request active again.
  chat.AppendPromptChunk("r1", "!");
  s = chat.Snapshot("", "");
  EXPECT_EQ(Last(s).text(), "Hello!");
  EXPECT_TRUE(Last(s).pending());
  EXPECT_EQ(s.active_request_id(), "r1");

  // Ending an unknown request still clears the active request it names.
  chat.StartPrompt("r2", "second", "");
  chat.FinishPrompt("nope");
  EXPECT_EQ(chat.ActiveRequestID(), "r2");
}

TEST(ChatSessionStateTest, TryStartRefusesWhileARequestIsActive) {
  ChatSessionState chat;
  // TryStartPrompt returns nullopt when it starts the prompt, and the id of the running request
  // when it refuses. A refusal adds no turns, so the count stays at 2.
  EXPECT_EQ(chat.TryStartPrompt("r1", "a", ""), std::nullopt);
  EXPECT_EQ(chat.TryStartPrompt("r2", "b", ""), std::optional<std::string>("r1"));
  EXPECT_EQ(chat.Snapshot("", "").messages_size(), 2);
  chat.FinishPrompt("r1");
  // Once r1 has finished, the same r2 is accepted and becomes active.
  EXPECT_EQ(chat.TryStartPrompt("r2", "b", ""), std::nullopt);
  EXPECT_EQ(chat.ActiveRequestID(), "r2");
}

TEST(ChatSessionStateTest, EndingsSetTextAndErrorAsTheTurnRequires) {
  v1::ErrorInfo err;
  err.set_source(v1::ERROR_SOURCE_ACP);
  err.set_message("boom");
  err.set_code(-32000);

  struct Case {
    std::string name;
    std::string partial;
    std::function<void(ChatSessionState&)> end;
    std::string text;
    bool hasError;
  };
  // Each case starts r, may stream partial text, then ends the turn. Cancelling keeps text that is
  // not blank and otherwise writes Request cancelled. Failing keeps such text, otherwise uses the
  // trimmed message, and leaves the text empty when that message is blank. An error is attached
  // only when an ErrorInfo pointer is passed.
  std::vector<Case> cases = {
      {"cancel without text", "", [](ChatSessionState& c) { c.CancelPrompt("r"); }, "Request cancelled.", false},
      {"cancel keeps partial text", "part", [](ChatSessionState& c) { c.CancelPrompt("r"); }, "part", false},
      {"cancel of white space", "  ", [](ChatSessionState& c) { c.CancelPrompt("r"); }, "Request cancelled.", false},
      {"fail without text", "", [&](ChatSessionState& c) { c.FailPrompt("r", "  it broke ", &err); }, "it broke",
       true},
      {"fail keeps partial text", "part", [&](ChatSessionState& c) { c.FailPrompt("r", "it broke", &err); },
       "part", true},
      {"fail with blank message", "", [&](ChatSessionState& c) { c.FailPrompt("r", "  ", &err); }, "", true},
      {"fail without error info", "", [](ChatSessionState& c) { c.FailPrompt("r", "x", nullptr); }, "x", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ChatSessionState chat;
    chat.StartPrompt("r", "q", "");
    // An empty partial is skipped rather than appended, so those cases end a turn that has no
    // text.
    if (!tc.partial.empty()) chat.AppendPromptChunk("r", tc.partial);
    tc.end(chat);
    auto s = chat.Snapshot("", "");
    EXPECT_EQ(Last(s).text(), tc.text);
    EXPECT_FALSE(Last(s).pending());
    EXPECT_EQ(s.active_request_id(), "");
    // ASSERT, so the error fields below are read only when an error is expected.
    ASSERT_EQ(Last(s).has_error(), tc.hasError);
    if (tc.hasError) {
      // The error is copied field by field from err, including the negative code.
      EXPECT_EQ(Last(s).error().source(), v1::ERROR_SOURCE_ACP);
      EXPECT_EQ(Last(s).error().message(), "boom");
      EXPECT_EQ(Last(s).error().code(), -32000);
    }
  }
}

TEST(ChatSessionStateTest, CompletedConversationKeepsFinishedTurnsWithReplayTexts) {
  ChatSessionState chat;
  // The third argument is the replay text. The completed conversation uses it for the user turn
  // instead of the prompt shown in the chat.
  chat.StartPrompt("r1", "hi", "hi with context");
  chat.AppendPromptChunk("r1", "  hello  ");
  chat.FinishPrompt("r1");
  chat.StartPrompt("r2", "blank answer", "");
  chat.FinishPrompt("r2");  // assistant text blank: left out
  chat.StartPrompt("r3", "failing", "");
  v1::ErrorInfo err;
  err.set_message("tool failed");
  chat.FailPrompt("r3", "tool failed", &err);
  chat.StartPrompt("r4", "running", "");
  chat.AppendPromptChunk("r4", "partial");  // pending: left out

  auto conv = chat.CompletedConversation();
  // Worked: r1 keeps both turns. r2 keeps only its user turn, since its assistant text is blank.
  // r3 keeps both turns and its error. r4 keeps its user turn but not its still pending assistant
  // turn.
  EXPECT_EQ(Ids(conv), (std::vector<std::string>{"user-r1", "assistant-r1", "user-r2", "user-r3", "assistant-r3",
                                                 "user-r4"}));
  EXPECT_EQ(conv[0].text(), "hi with context");
  // Assistant text is trimmed in this form: "  hello  " becomes hello.
  EXPECT_EQ(conv[1].text(), "hello");
  EXPECT_EQ(conv[4].text(), "tool failed");
  EXPECT_TRUE(conv[4].has_error());
}

TEST(ChatSessionStateTest, ResetKeepsTheModel) {
  ChatSessionState chat;
  // The model id is trimmed and, with no other name given, is also used as the display name.
  chat.SetCurrentModel("  opus ");
  chat.StartPrompt("r1", "hi", "");
  // Reset drops the turns, the active request and the replay texts, but leaves the model.
  chat.Reset();
  auto s = chat.Snapshot("", "");
  EXPECT_EQ(s.messages_size(), 0);
  EXPECT_EQ(s.active_request_id(), "");
  EXPECT_EQ(s.current_model().model_id(), "opus");
  EXPECT_EQ(s.current_model().name(), "opus");
  // The replay texts went with the turns.
  EXPECT_TRUE(chat.PersistedSnapshot("").PromptReplayByRequestID.empty());
}

TEST(ChatSessionStateTest, ReusedRequestIdAddsASecondPairAndTargetsTheNewerOne) {
  ChatSessionState chat;
  // Starting a used id again appends a second user and assistant pair instead of reusing the
  // first. Later chunks go to the newest pair and leave the first text untouched.
  chat.StartPrompt("r", "one", "");
  chat.AppendPromptChunk("r", "first");
  chat.FinishPrompt("r");
  chat.StartPrompt("r", "two", "");
  chat.AppendPromptChunk("r", "second");
  auto s = chat.Snapshot("", "");
  ASSERT_EQ(s.messages_size(), 4);
  EXPECT_EQ(s.messages(1).text(), "first");
  EXPECT_EQ(s.messages(3).text(), "second");
}

TEST(ChatSessionStateTest, CopiesAreDeepAndDefaultTheFormat) {
  v1::ChatMessage m;
  m.set_id("x");
  m.mutable_error()->set_message("e");
  std::vector<v1::ChatMessage> in = {m};
  // cloneChatMessages gives MARKDOWN to a message with no content format and keeps field presence.
  // The error had no code, so the copy has none either.
  auto out = cloneChatMessages(in);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].content_format(), v1::CONTENT_FORMAT_MARKDOWN);
  EXPECT_FALSE(out[0].error().has_code());
  // Changing the source after the copy must not reach the copy.
  in[0].mutable_error()->set_message("changed");
  EXPECT_EQ(out[0].error().message(), "e");

  // A null pointer gives nullopt. A code set explicitly to 0 still counts as present, which lets
  // the file form write "code":0.
  EXPECT_EQ(CloneErrorInfo(nullptr), std::nullopt);
  v1::ErrorInfo withZeroCode;
  withZeroCode.set_code(0);
  EXPECT_TRUE(CloneErrorInfo(&withZeroCode)->has_code());
}

TEST(PersistedChatSessionTest, FileFormIsCompactWithOwnFieldNamesAndEmptyValuesLeftOut) {
  ChatSessionState chat;
  chat.SetCurrentModel("sonnet");
  chat.StartPrompt("r1", "hi", "hi\n\nctx");
  chat.AppendPromptChunk("r1", "Hello \"you\"");
  chat.FinishPrompt("r1");
  chat.StartPrompt("b0", "next", "");
  v1::ErrorInfo err;
  err.set_source(v1::ERROR_SOURCE_ACP);
  err.set_message("bad");
  err.set_code(0);
  err.set_data_json("{\"a\":1}");
  chat.FailPrompt("b0", "bad", &err);
  chat.StartPrompt("c2", "third", "");

  // Worked file form: messages use snake_case fields and the top level uses camelCase. MARKDOWN is
  // written as 2 and ERROR_SOURCE_ACP as 2. Empty text and a false pending are left out, but code
  // 0 is kept because it was set. The working directory is trimmed. Replay keys come out sorted as
  // b0, c2, r1, not in the order they were added, and the blank lines in r1's replay are escaped
  // as \n.
  EXPECT_EQ(MarshalChatSessionSnapshot(chat.PersistedSnapshot("  /w  ")),
            R"({"messages":[)"
            R"({"id":"user-r1","request_id":"r1","role":"user","text":"hi","content_format":2},)"
            R"({"id":"assistant-r1","request_id":"r1","role":"assistant","text":"Hello \"you\"","content_format":2},)"
            R"({"id":"user-b0","request_id":"b0","role":"user","text":"next","content_format":2},)"
            R"({"id":"assistant-b0","request_id":"b0","role":"assistant","text":"bad","content_format":2,)"
            R"("error":{"source":2,"message":"bad","code":0,"data_json":"{\"a\":1}"}},)"
            R"({"id":"user-c2","request_id":"c2","role":"user","text":"third","content_format":2},)"
            R"({"id":"assistant-c2","request_id":"c2","role":"assistant","pending":true,"content_format":2}],)"
            R"("activeRequestId":"c2","workingDirectory":"/w","currentModelId":"sonnet",)"
            R"("promptReplayByRequestId":{"b0":"next","c2":"third","r1":"hi\n\nctx"}})");

  // A default state has every field empty, so the whole object collapses to {}.
  EXPECT_EQ(MarshalChatSessionSnapshot(PersistedChatSessionState{}), "{}");
}

TEST(PersistedChatSessionTest, TextThatIsNotUTF8IsKeptWithReplacementCharacters) {
  // An attached file in another encoding reaches the replay text; the tool's
  // text and errors may carry such bytes too. The file stays valid JSON.
  ChatSessionState chat;
  // Bad bytes become U+FFFD, one per bad sequence. \xff and \xfe give two. The lead byte \xe9 in
  // caf\xe9, with nothing after it, gives one, and so does the cut-off \xc3.
  chat.StartPrompt("r1", "q", "ctx \xff\xfe end");
  chat.AppendPromptChunk("r1", "caf\xe9");
  v1::ErrorInfo err;
  err.set_message("bad \xc3");
  // The failure keeps the partial text and carries err with its bad message. The "x" is not used
  // because the turn already has text.
  chat.FailPrompt("r1", "x", &err);

  const std::string text = MarshalChatSessionSnapshot(chat.PersistedSnapshot("/w\x80"));
  boost::system::error_code ec;
  // Boost.JSON rejects invalid UTF-8 by default, so a successful parse shows the output is valid
  // JSON text.
  boost::json::value doc = boost::json::parse(text, ec);
  ASSERT_FALSE(ec) << ec.message() << ": " << text;
  EXPECT_EQ(doc.at("promptReplayByRequestId").at("r1"), "ctx \uFFFD\uFFFD end");
  EXPECT_EQ(doc.at("messages").at(1).at("text"), "caf\uFFFD");
  EXPECT_EQ(doc.at("messages").at(1).at("error").at("message"), "bad \uFFFD");
  EXPECT_EQ(doc.at("workingDirectory"), "/w\uFFFD");
}

TEST(PersistedChatSessionTest, WriteCreatesDirectoriesAndSkipsWithoutPathOrSnapshot) {
  TempDir dir;
  PersistedChatSessionState snap;
  snap.CurrentModelID = "m";
  const std::string path = dir.File("a/b/chat.json");
  // The path is trimmed and the missing parents a and b are created. A value in the result means
  // success.
  ASSERT_TRUE(WriteChatSessionSnapshot("  " + path + "  ", &snap).has_value());
  EXPECT_EQ(ReadFile(path), R"({"currentModelId":"m"})");
  // Masking with 07777 keeps the permission and special bits and drops the file type bits from
  // st_mode.
  auto mode = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  // Private to the owner: the file holds prompts and attached files.
  EXPECT_EQ(mode(path), 0600u);
  // Every created parent gets 0700, not only the last one.
  EXPECT_EQ(mode(dir.File("a/b")), 0700u);
  EXPECT_EQ(mode(dir.File("a")), 0700u);

  // A file and directory left open by an earlier version are closed when
  // the file is rewritten.
  ASSERT_EQ(::chmod(dir.File("a/b").c_str(), 0755), 0);
  // Only a/b and the file are widened, so those two are the ones checked after the rewrite.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(WriteChatSessionSnapshot(path, &snap).has_value());
  EXPECT_EQ(mode(path), 0600u);
  EXPECT_EQ(mode(dir.File("a/b")), 0700u);

  // A path that is blank after trimming and a null snapshot are both no-ops that report success
  // and create nothing.
  EXPECT_TRUE(WriteChatSessionSnapshot("   ", &snap).has_value());
  EXPECT_TRUE(WriteChatSessionSnapshot(dir.File("none.json"), nullptr).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.File("none.json")));

  // A directory where the file should be: the error comes back, nothing else changes.
  std::filesystem::create_directory(dir.File("isdir"));
  EXPECT_FALSE(WriteChatSessionSnapshot(dir.File("isdir"), &snap).has_value());
}

}  // namespace
}  // namespace wexlam::chat
