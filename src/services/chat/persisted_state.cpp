/*
 * Turns a chat snapshot into one compact JSON object and writes it to disk with private
 * permissions. The object is built bottom-up: errorObject and messageObject for each message, then
 * MarshalChatSessionSnapshot for the root, with putText skipping empty strings and replacing
 * invalid UTF-8. WriteChatSessionText prepares the parent directory, tightening its mode when it
 * is too open, before the atomic write. WriteChatSessionSnapshot returns early on a blank path or
 * a null snapshot and otherwise marshals and writes.
 */
#include "services/chat/persisted_state.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "internal/ioutils/files.h"
#include "internal/jsonrpc/json_text.h"
#include "internal/runtime/quote.h"

namespace wexlam::chat {

namespace json = boost::json;
namespace v1 = dev::agent::v1;

namespace {

// The file must stay valid JSON whatever the chat holds: text that is not
// valid UTF-8 (an attached file in another encoding, a tool's output) is
// kept with each invalid byte replaced by U+FFFD.
std::string validText(std::string_view s) {
  // Valid input is copied as it is; only invalid input goes through the replacement.
  return runtime::IsValidUTF8(s) ? std::string(s) : jsonrpc::ReplaceInvalidUTF8(s);
}

void putText(json::object& obj, std::string_view key, std::string_view value) {
  // An empty value adds no key, so a blank field and an absent one look the same in the file.
  if (!value.empty()) obj[key] = validText(value);
}

json::object errorObject(const v1::ErrorInfo& info) {
  json::object obj;
  // Enumerations are written as integers, and a source of 0 is left out like any other zero.
  if (info.source() != 0) obj["source"] = static_cast<int>(info.source());
  putText(obj, "message", info.message());
  // code depends on presence, not value: an error whose code is set to 0 still gets "code": 0.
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
  // Ids and texts are trimmed, and an entry is dropped when either becomes empty. Two ids that
  // trim to the same key collide, and the later one in map order overwrites the earlier.
  for (const auto& [id, text] : s.PromptReplayByRequestID) {  // std::map: sorted keys
    std::string_view key = runtime::TrimSpace(id);
    std::string_view value = runtime::TrimSpace(text);
    if (!key.empty() && !value.empty()) replay[validText(key)] = validText(value);
  }
  if (!replay.empty()) root["promptReplayByRequestId"] = std::move(replay);
  return json::serialize(root);
}

runtime::Status WriteChatSessionText(std::string_view filePath, std::string_view text) {
  std::string path(runtime::TrimSpace(filePath));
  if (path.empty()) return runtime::Ok();
  // A bare file name has an empty parent_path, so "chat.json" skips the directory steps.
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    if (auto st = ioutils::MkdirAll(dir, kChatDirMode); !st) return st;
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0) return runtime::Fail(runtime::PathError("stat", dir, errno));
    // Any permission or special bit outside 0700 triggers a chmod: 0755 leaves 055, so it is
    // chmodded. A tighter mode such as 0500 leaves 0 and is kept.
    if ((info.st_mode & 07777 & ~kChatDirMode) != 0 && ::chmod(dir.c_str(), kChatDirMode) != 0) {
      return runtime::Fail(runtime::PathError("chmod", dir, errno));
    }
  }
  // The replacement carries its own mode, so an older, more open file is
  // replaced by a private one.
  return ioutils::WriteFileAtomic(path, text, kChatFileMode);
}

runtime::Status WriteChatSessionSnapshot(std::string_view filePath, const PersistedChatSessionState* snapshot) {
  // Checking the trimmed path here avoids marshalling a snapshot that would not be written.
  if (runtime::TrimSpace(filePath).empty() || snapshot == nullptr) return runtime::Ok();
  return WriteChatSessionText(filePath, MarshalChatSessionSnapshot(*snapshot));
}

}  // namespace wexlam::chat
