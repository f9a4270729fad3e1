// The agent's one chat: the transcript of the user's prompts and the
// harness's replies, the request now running and the model chosen for the
// chat. The prompt coordinator is its only writer; readers get copies.
//
// Every prompt adds two messages, both Markdown: the user turn
// ("user-<id>", role "user", the prompt text) and the assistant turn
// ("assistant-<id>", role "assistant", text growing chunk by chunk, pending
// until the prompt ends). Request ids are used trimmed and are not checked
// for uniqueness: a reused id adds a second pair, and the index then points
// at the newer assistant message.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/chat/persisted_state.h"
#include "wexlam/dev/agent/v1/prompt.pb.h"
#include "internal/runtime/mutex.h"

namespace wexlam::chat {

namespace v1 = wexlam::dev::agent::v1;

// The assistant text of a turn cancelled before it produced any text.
inline constexpr std::string_view kRequestCancelledText = "Request cancelled.";

// A copy of `info`, or none; `code` is copied only when set.
std::optional<v1::ErrorInfo> CloneErrorInfo(const v1::ErrorInfo* info);

// Deep copies of `messages` in order; an unspecified content format becomes
// Markdown in the copy.
std::vector<v1::ChatMessage> cloneChatMessages(const std::vector<v1::ChatMessage>& messages);

// All operations lock the state themselves (writers exclusively); none hands
// out the state's own records.
class ChatSessionState {
 public:
  // messages, active request, working directory (trimmed), the chat's model
  // (always present, id and name both the model id) and the instance id
  // (trimmed).
  v1::GetChatSessionStateResponse Snapshot(std::string_view workingDirectory,
                                           std::string_view backendInstanceID) const;

  // The finished turns, oldest first, for the transcript replay: user and
  // assistant messages (role trimmed) that are not pending and whose text,
  // trimmed, is not empty; a user turn shows its request's replay text when
  // one was recorded.
  std::vector<v1::ChatMessage> CompletedConversation() const;

  // Empties the transcript and forgets the active request; keeps the model.
  void Reset();

  std::string ActiveRequestID() const;
  std::string CurrentModelID() const;
  void SetCurrentModel(std::string_view modelID);

  // Adds the user turn and the pending assistant turn of `requestID`, makes
  // it the active request and records `replayPrompt` (trimmed; the trimmed
  // `prompt` when blank) as the text standing for the user's turn in later
  // replays. A blank id adds nothing.
  void StartPrompt(std::string_view requestID, std::string_view prompt, std::string_view replayPrompt);

  // StartPrompt only when no request is active, in one step, so that two
  // prompts arriving together never both start. Returns the id of the
  // request that is running when it refuses; nullopt when it started (or the
  // id was blank and nothing happened).
  std::optional<std::string> TryStartPrompt(std::string_view requestID, std::string_view prompt,
                                            std::string_view replayPrompt);

  // Appends `chunk` as it is to the request's assistant text and keeps it
  // pending; with no active request, the request becomes the active one.
  // Unknown request: nothing.
  void AppendPromptChunk(std::string_view requestID, std::string_view chunk);
  // Keeps the assistant turn pending; activates the request as above.
  void MarkPromptThinking(std::string_view requestID);
  // Ends the turn. These three clear the active request when it is this
  // one, even for an unknown request.
  void FinishPrompt(std::string_view requestID);
  // A blank assistant text becomes kRequestCancelledText.
  void CancelPrompt(std::string_view requestID);
  // A blank assistant text becomes `message` (trimmed) when that is not
  // blank; the turn's error becomes a copy of `errorInfo` (none clears it).
  void FailPrompt(std::string_view requestID, std::string_view message, const v1::ErrorInfo* errorInfo);

  // The record written to the chat session file.
  PersistedChatSessionState PersistedSnapshot(std::string_view workingDirectory) const;

 private:
  // The request's assistant message, or nullptr.
  v1::ChatMessage* assistantLocked(const std::string& requestID) REQUIRES(mu_);
  void startPromptLocked(const std::string& requestID, std::string_view prompt, std::string_view replayPrompt)
      REQUIRES(mu_);
  // Ends the active request when it is `requestID`.
  void endActiveLocked(const std::string& requestID) REQUIRES(mu_);

  mutable runtime::SharedMutex mu_;
  std::vector<v1::ChatMessage> messages_ GUARDED_BY(mu_);
  std::map<std::string, size_t> assistantIndexByRequestID_ GUARDED_BY(mu_);
  std::map<std::string, std::string> promptReplayByRequestID_ GUARDED_BY(mu_);
  std::string activeRequestID_ GUARDED_BY(mu_);
  std::string currentModelID_ GUARDED_BY(mu_);
};

}  // namespace wexlam::chat
