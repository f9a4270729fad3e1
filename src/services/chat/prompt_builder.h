// Turns the user's request into the text the harness receives. Every prompt
// runs in a fresh harness process that remembers nothing, so the builder
// inlines the files the user attached as context and, once the chat has
// finished turns, wraps the request in a replay of the whole transcript.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/runtime/error.h"
#include "wexlam/dev/agent/v1/prompt.pb.h"

namespace wexlam::chat {

// Distinct files in one prompt, and files collected from one directory tree.
inline constexpr size_t kMaxContextFiles = 200;
// Bytes taken from one file; the rest is dropped without notice.
inline constexpr size_t kMaxContextFileBytes = 16384;
// Bytes of file context in one prompt, all files together.
inline constexpr size_t kMaxContextBytes = 524288;

// The files one resolved context path stands for: the path itself when it
// is not a directory (symbolic links followed), else every non-directory
// entry of its tree, depth first in byte order of names, without entering
// hidden entries below the start or following links to directories. More
// than kMaxContextFiles entries fail.
runtime::Result<std::vector<std::string>> expandContextPath(const std::string& path);

class PromptBuilder {
 public:
  using WorkingDirFunc = std::function<std::string()>;
  using ConversationFunc = std::function<std::vector<dev::agent::v1::ChatMessage>()>;

  // `getWorkingDir` is the base of context paths; `completedConversation`
  // supplies the finished turns to replay. Either may be empty.
  PromptBuilder(WorkingDirFunc getWorkingDir, ConversationFunc completedConversation)
      : getWorkingDir_(std::move(getWorkingDir)), completedConversation_(std::move(completedConversation)) {}

  // The trimmed request, preceded by its file context when context paths
  // name any file. Context paths must lie inside the working directory. In
  // an attached directory, an entry that leads outside it or is a link to a
  // directory is not read but named in a "skipped-file" line.
  runtime::Result<std::string> BuildWithContext(std::string_view prompt,
                                                const std::vector<std::string>& contextFilePaths) const;

  // BuildWithContext, wrapped in the transcript replay when the chat has
  // finished turns: what the harness receives.
  runtime::Result<std::string> BuildForHarness(std::string_view prompt,
                                               const std::vector<std::string>& contextFilePaths) const;

  // `current` (a BuildWithContext result) wrapped in the transcript replay,
  // or `current` itself when the chat has no finished turns. Reads the
  // conversation only; no file access.
  std::string WithTranscriptReplay(std::string current) const;

 private:
  WorkingDirFunc getWorkingDir_;
  ConversationFunc completedConversation_;
};

}  // namespace wexlam::chat
