// Reading the Claude Code tool's "stream-json" output: one JSON record per
// line, of which the partial-message text deltas (or, without them, the
// complete assistant messages) carry the reply, and error records the
// failure.
#pragma once

#include <cstddef>
#include <string>

#include "internal/process/streams.h"
#include "internal/runtime/error.h"
#include "services/harness/service.h"

namespace wexlam::claude {

// Lines start in a buffer of this size, which may grow to kMaxLineBytes; a
// longer line is a read error.
inline constexpr size_t kInitialLineBuffer = 64 * 1024;
inline constexpr size_t kMaxLineBytes = 1024 * 1024;

// What the reader found besides the text it handed on.
struct claudeStreamResult {
  std::string errorMessage;  // from the last record with "is_error" true; empty: none
  bool sawTextDelta = false;
};

// Reads `out` to its end, handing reply text to `onChunk` (may be empty) in
// order. Fails on a read error, on a line longer than kMaxLineBytes, and on
// a line that is not a stream-json record ("claude CLI emitted invalid
// stream-json: <decoding error>"); the reading stops there.
runtime::Result<claudeStreamResult> streamClaudeOutput(process::InputStream& out,
                                                       const harness::ChunkCallback& onChunk);

}  // namespace wexlam::claude
