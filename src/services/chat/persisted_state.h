// The chat session file: one line of compact JSON holding the transcript,
// the running request, the working directory, the chat's model and the
// replay texts. The agent writes it after changes and never reads it back.
//
// Inside the file messages use their own field names with underscores and
// numbers for enumerations ("content_format": 2), not the API's proto3 JSON
// form. Every key whose value is empty, zero or false is left out, except
// "code" of an error, which is written whenever the error has one.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/runtime/error.h"
#include "wexlam/dev/agent/v1/prompt.pb.h"

namespace wexlam::chat {

struct PersistedChatSessionState {
  std::vector<dev::agent::v1::ChatMessage> Messages;  // "messages"
  std::string ActiveRequestID;                        // "activeRequestId"
  std::string WorkingDirectory;                       // "workingDirectory"
  std::string CurrentModelID;                         // "currentModelId"
  // "promptReplayByRequestId": keys written in sorted order.
  std::map<std::string, std::string> PromptReplayByRequestID;
};

// The file's text (without a trailing line break).
std::string MarshalChatSessionSnapshot(const PersistedChatSessionState& snapshot);

// Writes the file's text `text` to `filePath` (trimmed) as
// WriteChatSessionSnapshot does.
runtime::Status WriteChatSessionText(std::string_view filePath, std::string_view text);

// The chat file holds the user's prompts and attached files, which may be
// secrets: only the owner may read it, or list its directory.
inline constexpr mode_t kChatFileMode = 0600;
inline constexpr mode_t kChatDirMode = 0700;

// Writes `snapshot` to `filePath` (trimmed) with the atomic file write, mode
// kChatFileMode, creating missing directories with kChatDirMode. The file's
// own directory is given kChatDirMode when it is more open (one made before
// this rule). A blank path or no snapshot writes nothing and succeeds. A
// failed write leaves the previous file in place.
runtime::Status WriteChatSessionSnapshot(std::string_view filePath, const PersistedChatSessionState* snapshot);

}  // namespace wexlam::chat
