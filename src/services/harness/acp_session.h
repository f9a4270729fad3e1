// Running an ACP harness: one child process per prompt or model listing,
// its standard streams wired to an ACP transport, everything it prints
// logged, and the initialize / session / prompt sequence on top.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/harness/acp/client.h"
#include "internal/runtime/context.h"
#include "internal/runtime/log.h"
#include "services/harness/service.h"

namespace wexlam::harness {

// Makes `client` hand the text of every "agent_message_chunk" and
// "agent_thought_chunk" update (text content only, also when empty) to
// `onChunk`, and drop every other update. When the client is bound to a
// transport, the transport is switched to the new handler at once.
void ConfigureTextChunkHandler(acp::AcpClient& client, ChunkCallback onChunk);

// "initialize", then "session/new" in ResolveWorkingDir(workingDir).
runtime::Result<acp::NewSessionResponse> InitializeSession(const runtime::Context& ctx, const acp::AcpClient& client,
                                                           std::string_view workingDir);

struct PromptSessionResult {
  acp::NewSessionResponse session;
  acp::PromptResponse prompt;
};

// Streams text to `onChunk` (see ConfigureTextChunkHandler), opens a session
// and sends `prompt`; returns when the harness has answered the prompt.
runtime::Result<PromptSessionResult> RunPromptSession(const runtime::Context& ctx, acp::AcpClient client,
                                                      std::string_view workingDir, std::string_view prompt,
                                                      ChunkCallback onChunk);

// Runs with a client bound to a fresh harness child; its error is the run's.
using ACPCallback = std::function<runtime::Status(const acp::AcpClient& client)>;

// Starts `binary` with `args` (the agent's environment and working
// directory) in a process group of its own, binds a copy of `client` to its
// standard streams and calls `callback` with it. Afterwards the transport is
// closed and the child's group is killed and reaped. Returns the callback's
// error, else the transport's failure (a plain end of stream is none), else
// the error of `ctx` when it has ended. The child's exit status is not
// reported. Its standard error is logged as warnings and its standard output
// as debug records, both under `harnessName` and `requestID`.
runtime::Status RunACPClient(const runtime::Context& ctx, const runtime::LoggerPtr& logger,
                             const acp::AcpClient& client, const std::string& requestID,
                             const std::string& harnessName, const ACPCallback& callback, const std::string& binary,
                             const std::vector<std::string>& args);

}  // namespace wexlam::harness
