#include "services/chat/persisted_state.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "internal/ioutils/files.h"
#include "internal/runtime/quote.h"

namespace wexlam::chat {

namespace json = boost::json;
namespace v1 = dev::agent::v1;

namespace {

void putText(json::object& obj, std::string_view key, const std::string& value) {
  if (!value.empty()) obj[key] = value;
}

json::object errorObject(const v1::ErrorInfo& info) {
  json::object obj;
  if (info.source() != 0) obj["source"] = static_cast<int>(info.source());
  putText(obj, "message", info.message());
  if (info.has_code()) obj["code"] = info.code();
  putText(obj, "data_json", info.data_json());
  return obj;
}

json::object messageObject(const v1::ChatMessage& m) {
  json::object obj;
  putText(obj, "id", m.id());
  putText(obj, "request_id", m.request_id());
  putText(obj, "role", m.role());
  putText(obj, "text", m.text());
  if (m.pending()) obj["pending"] = true;
  if (m.content_format() != 0) obj["content_format"] = static_cast<int>(m.content_format());
  if (m.has_error()) obj["error"] = errorObject(m.error());
  return obj;
}

}  // namespace

std::string MarshalChatSessionSnapshot(const PersistedChatSessionState& s) {
  json::object root;
  if (!s.Messages.empty()) {
    json::array messages;
    messages.reserve(s.Messages.size());
    for (const auto& m : s.Messages) messages.emplace_back(messageObject(m));
    root["messages"] = std::move(messages);
  }
  putText(root, "activeRequestId", s.ActiveRequestID);
  putText(root, "workingDirectory", s.WorkingDirectory);
  putText(root, "currentModelId", s.CurrentModelID);
  json::object replay;
  for (const auto& [id, text] : s.PromptReplayByRequestID) {  // std::map: sorted keys
    std::string_view key = runtime::TrimSpace(id);
    std::string_view value = runtime::TrimSpace(text);
    if (!key.empty() && !value.empty()) replay[key] = value;
  }
  if (!replay.empty()) root["promptReplayByRequestId"] = std::move(replay);
  return json::serialize(root);
}

runtime::Status WriteChatSessionText(std::string_view filePath, std::string_view text) {
  std::string_view path = runtime::TrimSpace(filePath);
  if (path.empty()) return runtime::Ok();
  return ioutils::WriteFileAtomic(path, text, 0644);
}

runtime::Status WriteChatSessionSnapshot(std::string_view filePath, const PersistedChatSessionState* snapshot) {
  if (runtime::TrimSpace(filePath).empty() || snapshot == nullptr) return runtime::Ok();
  return WriteChatSessionText(filePath, MarshalChatSessionSnapshot(*snapshot));
}

}  // namespace wexlam::chat
