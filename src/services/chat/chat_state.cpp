/*
 * Implements ChatSessionState, the chat transcript shared by concurrent callers. Readers take mu_
 * shared and writers take it exclusively; the private *Locked helpers assume the caller already
 * holds it. StartPrompt or TryStartPrompt appends the user and assistant pair and records the
 * assistant's position in assistantIndexByRequestID_. The later chunk, thinking, finish, cancel
 * and fail calls reach that message through the index. Request ids are trimmed on entry so that
 * those lookups match the stored ids. Every reader returns copies made by cloneChatMessages, never
 * the stored messages.
 */
#include "services/chat/chat_state.h"


#include "internal/runtime/quote.h"
#include "internal/runtime/mutex.h"

namespace wexlam::chat {

using runtime::TrimSpace;

namespace {

constexpr std::string_view kUserRole = "user";
constexpr std::string_view kAssistantRole = "assistant";

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

bool isBlank(std::string_view s) { return TrimSpace(s).empty(); }

}  // namespace

std::optional<v1::ErrorInfo> CloneErrorInfo(const v1::ErrorInfo* info) {
  if (info == nullptr) return std::nullopt;
  v1::ErrorInfo out;
  out.set_source(info->source());
  out.set_message(info->message());
  out.set_data_json(info->data_json());
  // Copied only when set, so a code that is absent stays absent in the copy rather than becoming a
  // default value.
  if (info->has_code()) out.set_code(info->code());
  return out;
}

namespace {

v1::ChatMessage cloneMessage(const v1::ChatMessage& m) {
  v1::ChatMessage out;
  out.set_id(m.id());
  out.set_request_id(m.request_id());
  out.set_role(m.role());
  out.set_text(m.text());
  out.set_pending(m.pending());
  out.set_content_format(m.content_format() == v1::CONTENT_FORMAT_UNSPECIFIED ? v1::CONTENT_FORMAT_MARKDOWN
                                                                                : m.content_format());
  // The pointer passed here is never null, so the returned optional always holds a value.
  if (m.has_error()) *out.mutable_error() = *CloneErrorInfo(&m.error());
  return out;
}

}  // namespace

std::vector<v1::ChatMessage> cloneChatMessages(const std::vector<v1::ChatMessage>& messages) {
  std::vector<v1::ChatMessage> out;
  out.reserve(messages.size());
  for (const auto& m : messages) out.push_back(cloneMessage(m));
  return out;
}

v1::GetChatSessionStateResponse ChatSessionState::Snapshot(std::string_view workingDirectory,
                                                           std::string_view backendInstanceID) const {
  runtime::SharedLock lock(mu_);
  v1::GetChatSessionStateResponse resp;
  // Each message is cloned, which also gives it a Markdown format when unspecified, then moved
  // into the response.
  for (auto& m : cloneChatMessages(messages_)) *resp.add_messages() = std::move(m);
  resp.set_active_request_id(activeRequestID_);
  resp.set_working_directory(trimmed(workingDirectory));
  resp.mutable_current_model()->set_model_id(currentModelID_);
  resp.mutable_current_model()->set_name(currentModelID_);
  resp.set_backend_instance_id(trimmed(backendInstanceID));
  return resp;
}

std::vector<v1::ChatMessage> ChatSessionState::CompletedConversation() const {
  runtime::SharedLock lock(mu_);
  std::vector<v1::ChatMessage> out;
  for (const auto& m : messages_) {
    std::string role = trimmed(m.role());
    // Roles are compared trimmed, so " user " counts as user; every other role is left out of the
    // replay.
    if (role != kUserRole && role != kAssistantRole) continue;
    std::string text = trimmed(m.text());
    if (role == kUserRole) {
      // The stored request_id was trimmed when the prompt started, so it matches the key of the
      // replay map.
      if (auto it = promptReplayByRequestID_.find(m.request_id()); it != promptReplayByRequestID_.end()) {
        if (std::string replay = trimmed(it->second); !replay.empty()) text = std::move(replay);
      }
    }
    // The pending and blank checks run after the replay substitution. A user turn with blank text
    // but a recorded replay "hi" is kept with "hi", while a pending assistant turn is always
    // dropped.
    if (m.pending() || text.empty()) continue;
    v1::ChatMessage copy = cloneMessage(m);
    copy.set_role(std::move(role));
    copy.set_text(std::move(text));
    copy.set_pending(false);
    out.push_back(std::move(copy));
  }
  return out;
}

void ChatSessionState::Reset() {
  runtime::UniqueLock lock(mu_);
  messages_.clear();
  assistantIndexByRequestID_.clear();
  promptReplayByRequestID_.clear();
  activeRequestID_.clear();
}

std::string ChatSessionState::ActiveRequestID() const {
  runtime::SharedLock lock(mu_);
  return activeRequestID_;
}

std::string ChatSessionState::CurrentModelID() const {
  runtime::SharedLock lock(mu_);
  return currentModelID_;
}

void ChatSessionState::SetCurrentModel(std::string_view modelID) {
  runtime::UniqueLock lock(mu_);
  currentModelID_ = trimmed(modelID);
}

void ChatSessionState::startPromptLocked(const std::string& id, std::string_view prompt,
                                         std::string_view replayPrompt) {
  v1::ChatMessage user;
  user.set_id("user-" + id);
  user.set_request_id(id);
  user.set_role(std::string(kUserRole));
  user.set_text(std::string(prompt));
  user.set_content_format(v1::CONTENT_FORMAT_MARKDOWN);
  messages_.push_back(std::move(user));

  v1::ChatMessage assistant;
  assistant.set_id("assistant-" + id);
  assistant.set_request_id(id);
  assistant.set_role(std::string(kAssistantRole));
  assistant.set_pending(true);
  assistant.set_content_format(v1::CONTENT_FORMAT_MARKDOWN);
  messages_.push_back(std::move(assistant));

  // The assistant message was just pushed last. On an empty transcript the user turn lands at 0
  // and the assistant at 1, so the index is 1. A reused id overwrites the entry with the newer
  // position.
  assistantIndexByRequestID_[id] = messages_.size() - 1;
  std::string replay = trimmed(replayPrompt);
  promptReplayByRequestID_[id] = replay.empty() ? trimmed(prompt) : std::move(replay);
  // Set unconditionally, so StartPrompt replaces any request that is already active; only
  // TryStartPrompt checks first.
  activeRequestID_ = id;
}

void ChatSessionState::StartPrompt(std::string_view requestID, std::string_view prompt,
                                   std::string_view replayPrompt) {
  std::string id = trimmed(requestID);
  if (id.empty()) return;
  runtime::UniqueLock lock(mu_);
  startPromptLocked(id, prompt, replayPrompt);
}

std::optional<std::string> ChatSessionState::TryStartPrompt(std::string_view requestID, std::string_view prompt,
                                                            std::string_view replayPrompt) {
  std::string id = trimmed(requestID);
  if (id.empty()) return std::nullopt;
  runtime::UniqueLock lock(mu_);
  // The check and the start happen under the same exclusive lock, so no other prompt can slip in
  // between them.
  if (!activeRequestID_.empty()) return activeRequestID_;
  startPromptLocked(id, prompt, replayPrompt);
  return std::nullopt;
}

v1::ChatMessage* ChatSessionState::assistantLocked(const std::string& requestID) {
  auto it = assistantIndexByRequestID_.find(requestID);
  // An index that is not below the transcript size also yields nullptr, so callers treat it as an
  // unknown request.
  if (it == assistantIndexByRequestID_.end() || it->second >= messages_.size()) return nullptr;
  return &messages_[it->second];
}

void ChatSessionState::endActiveLocked(const std::string& requestID) {
  if (activeRequestID_ == requestID) activeRequestID_.clear();
}

void ChatSessionState::AppendPromptChunk(std::string_view requestID, std::string_view chunk) {
  std::string id = trimmed(requestID);
  runtime::UniqueLock lock(mu_);
  v1::ChatMessage* m = assistantLocked(id);
  if (m == nullptr) return;
  // The chunk is appended untrimmed, so white space between chunks survives.
  m->mutable_text()->append(chunk);
  m->set_pending(true);
  // Only an empty active slot is filled: a chunk for another request never displaces the request
  // that is running.
  if (activeRequestID_.empty()) activeRequestID_ = id;
}

void ChatSessionState::MarkPromptThinking(std::string_view requestID) {
  std::string id = trimmed(requestID);
  runtime::UniqueLock lock(mu_);
  v1::ChatMessage* m = assistantLocked(id);
  if (m == nullptr) return;
  m->set_pending(true);
  if (activeRequestID_.empty()) activeRequestID_ = id;
}

void ChatSessionState::FinishPrompt(std::string_view requestID) {
  std::string id = trimmed(requestID);
  runtime::UniqueLock lock(mu_);
  // The active request is ended even when the id has no assistant message.
  if (v1::ChatMessage* m = assistantLocked(id)) m->set_pending(false);
  endActiveLocked(id);
}

void ChatSessionState::CancelPrompt(std::string_view requestID) {
  std::string id = trimmed(requestID);
  runtime::UniqueLock lock(mu_);
  if (v1::ChatMessage* m = assistantLocked(id)) {
    if (isBlank(m->text())) m->set_text(std::string(kRequestCancelledText));
    m->set_pending(false);
  }
  endActiveLocked(id);
}

void ChatSessionState::FailPrompt(std::string_view requestID, std::string_view message,
                                  const v1::ErrorInfo* errorInfo) {
  std::string id = trimmed(requestID);
  std::string text = trimmed(message);
  runtime::UniqueLock lock(mu_);
  if (v1::ChatMessage* m = assistantLocked(id)) {
    // The message only fills a blank reply; partial text already streamed is kept.
    if (!text.empty() && isBlank(m->text())) m->set_text(std::move(text));
    if (auto copy = CloneErrorInfo(errorInfo)) {
      *m->mutable_error() = std::move(*copy);
    } else {
      m->clear_error();
    }
    m->set_pending(false);
  }
  endActiveLocked(id);
}

PersistedChatSessionState ChatSessionState::PersistedSnapshot(std::string_view workingDirectory) const {
  runtime::SharedLock lock(mu_);
  PersistedChatSessionState out;
  out.Messages = cloneChatMessages(messages_);
  out.ActiveRequestID = activeRequestID_;
  out.WorkingDirectory = trimmed(workingDirectory);
  out.CurrentModelID = currentModelID_;
  // Keys and values are trimmed again, and an entry with either one blank is left out of the
  // record.
  for (const auto& [id, text] : promptReplayByRequestID_) {
    std::string key = trimmed(id);
    std::string value = trimmed(text);
    if (!key.empty() && !value.empty()) out.PromptReplayByRequestID.emplace(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace wexlam::chat
