// Runs the chat: accepts a prompt request from the phone, builds the
// harness prompt, records the turn, runs the prompt on the harness in the
// background and streams the outcome as "wexlam/promptDelta" notifications:
// THINKING heartbeats while the harness is silent, one PARTIAL per piece of
// text, and one FINAL at the end (with the error when the prompt failed).
// It also cancels prompts, resets the chat, records the chosen model and
// keeps the chat session file up to date.
//
// Guarantees per prompt, as the phone sees them:
//   - the SendPrompt answer comes after the user turn and the pending
//     assistant turn are in the chat and in the file;
//   - no THINKING after the first non-blank PARTIAL, none after FINAL;
//   - no PARTIAL after a cancellation;
//   - exactly one FINAL, sent after the chat and the file show the end.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/runtime/context.h"
#include "internal/runtime/error.h"
#include "internal/runtime/log.h"
#include "internal/runtime/task_group.h"
#include "services/chat/chat_state.h"
#include "services/chat/lifecycle.h"
#include "services/chat/persister.h"
#include "services/chat/prompt_builder.h"
#include "services/harness/service.h"
#include "wexlam/dev/agent/v1/prompt.pb.h"
#include "internal/runtime/mutex.h"

namespace wexlam::chat {

// The period of the thinking heartbeat.
inline constexpr std::chrono::seconds kThinkingHeartbeatInterval{5};

struct CoordinatorOptions {
  // Read when a prompt's heartbeat starts; the first heartbeat comes one
  // interval after the start.
  runtime::Clock::duration ThinkingHeartbeatInterval = kThinkingHeartbeatInterval;
  PersistMode Persist = PersistMode::kCoalesced;
  runtime::Clock::duration PersistDelay = kChatPersistDelay;
};

// The agent service's harness lookup: HARNESS_UNSPECIFIED selects the
// agent's harness; any other value must be that harness, else
// ErrUnsupportedHarness.
using ResolveHarnessFunc =
    std::function<runtime::Result<std::pair<v1::Harness, harness::ServicePtr>>(v1::Harness requested)>;

// Delivers one prompt notification (PARTIAL, THINKING or FINAL) to the
// phones; the service container binds it to the session notifier under the
// API's notification name. An empty sink sends nothing.
using PromptNotificationSink = std::function<runtime::Status(const v1::PromptNotification&)>;

class PromptSessionCoordinator {
 public:
  // `chatSessionFile` is trimmed; blank switches persistence off. Nothing is
  // read from the file. What `notify` uses must outlive the coordinator.
  PromptSessionCoordinator(runtime::LoggerPtr logger, PromptNotificationSink notify, std::string chatSessionFile,
                           std::function<std::string()> getWorkingDir,
                           std::function<void(std::string)> setWorkingDir, ResolveHarnessFunc resolveHarness,
                           CoordinatorOptions options = {});
  // Cancels the running prompt and waits for its tasks (its FINAL goes out),
  // then writes what is still pending.
  ~PromptSessionCoordinator();

  PromptSessionCoordinator(const PromptSessionCoordinator&) = delete;
  PromptSessionCoordinator& operator=(const PromptSessionCoordinator&) = delete;

  // Checks and accepts the request, starts it in the background and returns
  // at once; success means only that the prompt was started. A refusal
  // changes nothing. The request's context is not used: the prompt outlives
  // the request and the session that sent it.
  runtime::Status SendPrompt(const runtime::Context& ctx, const v1::PromptRequest& request);

  // Cancels a prompt; never fails, also for unknown ids.
  void Cancel(std::string_view requestID);
  // Cancels the running prompt, if any, and empties the chat (the model is
  // kept).
  void Reset();
  // Records the chat's model (trimmed).
  void SetCurrentModel(std::string_view modelID);
  // The chat with the current working directory.
  v1::GetChatSessionStateResponse Snapshot(std::string_view backendInstanceID) const;
  // Writes the chat session file now.
  void Persist();

  // Applies to heartbeats that start after the call.
  void SetThinkingHeartbeatInterval(runtime::Clock::duration interval);

  PromptLifecycleRegistry& PromptLifecycles() { return promptLifecycles_; }
  ChatPersister::Stats PersistStats() const { return persister_.GetStats(); }

 private:
  struct PreparedPromptRequest {
    std::string requestID;
    std::string promptText;     // trimmed; shown in the chat
    std::string contextPrompt;  // the request with its file context; replayed in later turns
    std::string harnessPrompt;  // what the harness receives; set when the prompt starts
    std::string workingDir;
    v1::Harness harnessType = v1::HARNESS_UNSPECIFIED;
    std::optional<std::string> modelID;
    harness::ServicePtr service;
  };

  runtime::Result<PreparedPromptRequest> preparePromptRequest(const v1::PromptRequest& request) const;
  runtime::Status startPreparedPrompt(PreparedPromptRequest prepared);
  void runPreparedPrompt(const PreparedPromptRequest& prepared, const LifecyclePtr& lifecycle);
  void runThinkingHeartbeat(const std::string& requestID, const LifecyclePtr& lifecycle,
                            runtime::Clock::duration interval, runtime::Mutex& sendMu);
  void handlePromptChunk(const std::string& requestID, const LifecyclePtr& lifecycle, std::string_view chunk,
                         runtime::Mutex& sendMu);
  void finishPreparedPrompt(const PreparedPromptRequest& prepared, const LifecyclePtr& lifecycle,
                            const runtime::Status& promptErr);
  runtime::Status notify(const std::string& requestID, std::string_view chunk, v1::PromptResponseType type,
                         const v1::ErrorInfo* error);

  const runtime::LoggerPtr logger_;
  const PromptNotificationSink notifySink_;
  const std::string chatSessionFile_;
  const std::function<std::string()> getWorkingDir_;
  const std::function<void(std::string)> setWorkingDir_;
  const ResolveHarnessFunc resolveHarness_;

  mutable runtime::Mutex optionsMu_;
  CoordinatorOptions options_ GUARDED_BY(optionsMu_);

  // Makes "no request is active" and the start of the new turn one step, so
  // two prompts arriving together from two sessions never both start. Held
  // for in-memory work only.
  runtime::Mutex startMu_;

  PromptLifecycleRegistry promptLifecycles_;
  ChatSessionState chatSession_;
  PromptBuilder promptBuilder_;
  ChatPersister persister_;  // after chatSession_: it reads the chat until it is gone

  // The prompts' runner tasks; last, so they end before what they use.
  runtime::TaskGroup tasks_;
};

}  // namespace wexlam::chat
