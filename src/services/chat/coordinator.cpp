#include "services/chat/coordinator.h"

#include <algorithm>

#include "internal/jsonrpc/json_text.h"
#include "internal/runtime/quote.h"
#include "internal/runtime/sync.h"
#include "internal/runtime/thread.h"
#include "services/harness/structured_error.h"
#include "internal/runtime/mutex.h"

namespace wexlam::chat {

using runtime::Fail;
using runtime::TrimSpace;

PromptSessionCoordinator::PromptSessionCoordinator(runtime::LoggerPtr logger, PromptNotificationSink notify,
                                                   std::string chatSessionFile,
                                                   std::function<std::string()> getWorkingDir,
                                                   std::function<void(std::string)> setWorkingDir,
                                                   ResolveHarnessFunc resolveHarness, CoordinatorOptions options)
    : logger_(logger ? std::move(logger) : runtime::DefaultLogger()),
      notifySink_(std::move(notify)),
      chatSessionFile_(TrimSpace(chatSessionFile)),
      getWorkingDir_(std::move(getWorkingDir)),
      setWorkingDir_(std::move(setWorkingDir)),
      resolveHarness_(std::move(resolveHarness)),
      options_(options),
      promptBuilder_(getWorkingDir_, [this] { return chatSession_.CompletedConversation(); }),
      persister_(logger_, chatSessionFile_,
                 [this] { return chatSession_.PersistedSnapshot(getWorkingDir_ ? getWorkingDir_() : std::string()); },
                 options.Persist, options.PersistDelay) {}

PromptSessionCoordinator::~PromptSessionCoordinator() {
  promptLifecycles_.CancelAll();
  tasks_.Wait();
}

void PromptSessionCoordinator::SetThinkingHeartbeatInterval(runtime::Clock::duration interval) {
  runtime::LockGuard lock(optionsMu_);
  options_.ThinkingHeartbeatInterval = interval;
}

runtime::Status PromptSessionCoordinator::SendPrompt(const runtime::Context&, const v1::PromptRequest& request) {
  auto prepared = preparePromptRequest(request);
  if (!prepared) return Fail(prepared.error());
  return startPreparedPrompt(std::move(*prepared));
}

runtime::Result<PromptSessionCoordinator::PreparedPromptRequest> PromptSessionCoordinator::preparePromptRequest(
    const v1::PromptRequest& request) const {
  PreparedPromptRequest p;
  p.requestID = std::string(TrimSpace(request.request_id()));
  if (p.requestID.empty()) return Fail(runtime::NewError("request_id cannot be empty"));
  // Checked again when the turn starts; this early test keeps the order of
  // refusals (a running request before a bad context path).
  if (std::string active = chatSession_.ActiveRequestID(); !active.empty()) {
    return Fail(runtime::Errorf("request {} is already running", runtime::Quote(active)));
  }
  std::vector<std::string> paths(request.context_file_paths().begin(), request.context_file_paths().end());
  auto built = promptBuilder_.BuildWithContext(request.prompt(), paths);
  if (!built) return Fail(built.error());
  p.contextPrompt = std::move(*built);

  if (!resolveHarness_) return Fail(harness::ErrUnsupportedHarness);
  auto resolved = resolveHarness_(request.harness());
  if (!resolved) return Fail(resolved.error());
  p.harnessType = resolved->first;
  p.service = std::move(resolved->second);
  if (!p.service) return Fail(harness::ErrUnsupportedHarness);

  if (request.has_model_id()) {
    std::string model(TrimSpace(request.model_id()));
    if (model.empty()) return Fail(runtime::NewError("model_id cannot be empty when provided"));
    p.modelID = std::move(model);
  }
  p.promptText = std::string(TrimSpace(request.prompt()));
  p.workingDir = getWorkingDir_ ? getWorkingDir_() : std::string();
  return p;
}

runtime::Status PromptSessionCoordinator::startPreparedPrompt(PreparedPromptRequest request) {
  // The runner task is started first and told afterwards whether to run:
  // when the system refuses a thread, the request is refused before the chat
  // has changed.
  struct Launch {
    runtime::Signal decided;
    PreparedPromptRequest prepared;
    LifecyclePtr lifecycle;  // set when the prompt runs
  };
  auto launch = std::make_shared<Launch>();
  launch->prepared = std::move(request);
  if (auto st = tasks_.Start([this, launch] {
        launch->decided.Wait();
        if (launch->lifecycle) runPreparedPrompt(launch->prepared, launch->lifecycle);
      });
      !st) {
    logger_->Error("Harness prompt refused",
                   {{"request_id", launch->prepared.requestID}, {"error", st.error().Message()}});
    return Fail(st.error());
  }
  struct Decide {
    Launch& l;
    ~Decide() { l.decided.Fire(); }
  } decide{*launch};
  PreparedPromptRequest& prepared = launch->prepared;

  LifecyclePtr lifecycle;
  {
    runtime::LockGuard lock(startMu_);
    // The transcript is taken here, in the same step as the start, so it
    // holds every turn that ended before this one began.
    prepared.harnessPrompt = promptBuilder_.WithTranscriptReplay(prepared.contextPrompt);
    if (std::string active = chatSession_.ActiveRequestID(); !active.empty()) {
      return Fail(runtime::Errorf("request {} is already running", runtime::Quote(active)));
    }
    lifecycle = promptLifecycles_.Register(prepared.requestID, prepared.service);
    // The replay text is the request with its file context, not the built
    // prompt: that one already holds the earlier transcript, and replaying
    // it would nest every earlier transcript in the next one.
    if (auto running = chatSession_.TryStartPrompt(prepared.requestID, prepared.promptText, prepared.contextPrompt)) {
      // A late chunk of an ended prompt made its request active again.
      promptLifecycles_.Complete(prepared.requestID, lifecycle);
      return Fail(runtime::Errorf("request {} is already running", runtime::Quote(*running)));
    }
  }
  Persist();
  logger_->Info("Starting harness prompt", {{"request_id", prepared.requestID},
                                            {"harness", v1::Harness_Name(prepared.harnessType)},
                                            {"model_id", prepared.modelID.value_or("")},
                                            {"working_dir", prepared.workingDir}});

  launch->lifecycle = std::move(lifecycle);
  return runtime::Ok();
}

void PromptSessionCoordinator::runPreparedPrompt(const PreparedPromptRequest& prepared,
                                                 const LifecyclePtr& lifecycle) {
  runtime::Clock::duration interval;
  {
    runtime::LockGuard lock(optionsMu_);
    interval = options_.ThinkingHeartbeatInterval;
  }
  // A zero or negative period would spin; treat it as the shortest one.
  interval = std::max<runtime::Clock::duration>(interval, std::chrono::milliseconds(1));
  // Held while this prompt sends a heartbeat or a text notification, so a
  // heartbeat that has seen no text yet cannot overtake the first text.
  // The notifier only queues, so it is held for no longer than that.
  runtime::Mutex sendMu;
  auto heartbeat =
      runtime::StartThread([&] { runThinkingHeartbeat(prepared.requestID, lifecycle, interval, sendMu); });
  if (!heartbeat) {
    // The turn has started: it ends as failed, with the reason.
    lifecycle->StopThinking();
    finishPreparedPrompt(prepared, lifecycle, runtime::Fail(heartbeat.error()));
    return;
  }

  runtime::Status st = prepared.service->SendPrompt(
      lifecycle->Context(), prepared.requestID, prepared.workingDir, prepared.harnessPrompt, prepared.modelID,
      [&](std::string_view chunk) { handlePromptChunk(prepared.requestID, lifecycle, chunk, sendMu); });

  // No heartbeat may follow the FINAL notification.
  lifecycle->StopThinking();
  heartbeat->join();
  finishPreparedPrompt(prepared, lifecycle, st);
}

void PromptSessionCoordinator::runThinkingHeartbeat(const std::string& requestID, const LifecyclePtr& lifecycle,
                                                    runtime::Clock::duration interval, runtime::Mutex& sendMu) {
  const runtime::Signal& stop = lifecycle->ThinkingStopped();
  auto next = runtime::Clock::now() + interval;
  for (;;) {
    if (stop.WaitFor(next - runtime::Clock::now())) return;
    next += interval;
    runtime::LockGuard lock(sendMu);
    if (stop.Fired()) return;
    chatSession_.MarkPromptThinking(requestID);
    logger_->Debug("Sending thinking heartbeat notification", {{"request_id", requestID}});
    (void)notify(requestID, "", v1::THINKING, nullptr);
  }
}

void PromptSessionCoordinator::handlePromptChunk(const std::string& requestID, const LifecyclePtr& lifecycle,
                                                 std::string_view chunk, runtime::Mutex& sendMu) {
  // The cancelled test, the append and the PARTIAL are one step: a
  // cancellation either comes first (the chunk is dropped) or waits for the
  // chunk to be appended and sent, so the cancelled turn's text is never
  // followed by a late chunk, and no PARTIAL follows a cancellation.
  lifecycle->RunUnlessCancelled([&] {
    if (!TrimSpace(chunk).empty()) lifecycle->StopThinking();
    chatSession_.AppendPromptChunk(requestID, chunk);
    persister_.MarkDirty();
    logger_->Debug("Sending partial prompt notification", {{"request_id", requestID}, {"chunk", chunk}});
    runtime::LockGuard lock(sendMu);
    (void)notify(requestID, chunk, v1::PARTIAL, nullptr);
  });
}

void PromptSessionCoordinator::finishPreparedPrompt(const PreparedPromptRequest& prepared,
                                                    const LifecyclePtr& lifecycle, const runtime::Status& promptErr) {
  promptLifecycles_.Complete(prepared.requestID, lifecycle);
  const std::string harnessName = v1::Harness_Name(prepared.harnessType);
  std::optional<v1::ErrorInfo> info;
  // The error's text as the chat and the phone get it: valid UTF-8 (a tool's
  // standard error may hold any bytes).
  const std::string errorText = promptErr ? std::string() : jsonrpc::ReplaceInvalidUTF8(promptErr.error().Message());
  if (!promptErr) {
    info = harness::DescribeError(promptErr.error()).ToProto();
    logger_->Error("Harness prompt failed", {{"harness", harnessName}, {"error", errorText}});
    chatSession_.FailPrompt(prepared.requestID, errorText, &*info);
  } else {
    logger_->Info("Harness prompt completed", {{"request_id", prepared.requestID}, {"harness", harnessName}});
    chatSession_.FinishPrompt(prepared.requestID);
  }
  Persist();
  logger_->Debug("Sending final prompt notification", {{"request_id", prepared.requestID}, {"error", errorText}});
  if (auto st = notify(prepared.requestID, "", v1::FINAL, info ? &*info : nullptr); !st) {
    logger_->Error("Failed to send final prompt notification",
                   {{"request_id", prepared.requestID}, {"harness", harnessName}, {"error", st.error().Message()}});
  }
}

runtime::Status PromptSessionCoordinator::notify(const std::string& requestID, std::string_view chunk,
                                                 v1::PromptResponseType type, const v1::ErrorInfo* error) {
  if (!notifySink_) return runtime::Ok();
  v1::PromptNotification n;
  n.set_request_id(requestID);
  n.set_content_chunk(std::string(chunk));
  n.set_response_type(type);
  n.set_content_format(v1::CONTENT_FORMAT_MARKDOWN);
  if (error != nullptr) *n.mutable_error() = *error;
  return notifySink_(n);
}

void PromptSessionCoordinator::Cancel(std::string_view requestID) {
  promptLifecycles_.Cancel(requestID);
  chatSession_.CancelPrompt(requestID);
  Persist();
}

void PromptSessionCoordinator::Reset() {
  promptLifecycles_.Cancel(chatSession_.ActiveRequestID());
  chatSession_.Reset();
  Persist();
}

void PromptSessionCoordinator::SetCurrentModel(std::string_view modelID) {
  chatSession_.SetCurrentModel(modelID);
  Persist();
}

v1::GetChatSessionStateResponse PromptSessionCoordinator::Snapshot(std::string_view backendInstanceID) const {
  return chatSession_.Snapshot(getWorkingDir_ ? getWorkingDir_() : std::string(), backendInstanceID);
}

void PromptSessionCoordinator::Persist() { persister_.WriteNow(); }

}  // namespace wexlam::chat
