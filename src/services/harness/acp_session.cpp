/*
 * Runs ACP harness children and the usual ACP call sequence on top of them. RunACPClient spawns
 * the child with piped streams and sends standard output to the ACP transport while teeing a copy
 * to one logger. A pump feeds standard error to a second logger. The callback gets a copy of the
 * client bound to that transport. Afterwards the transport is closed, the process group is killed,
 * the child is reaped and the pump drained. InitializeSession and RunPromptSession run initialize,
 * session/new and prompt on a bound client, and ConfigureTextChunkHandler routes the streamed
 * text.
 */
#include "services/harness/acp_session.h"

#include <memory>

#include "internal/harness/acp/transport.h"
#include "internal/process/child_process.h"
#include "internal/process/streams.h"
#include "services/harness/acp_logger.h"
#include "services/harness/stream_pump.h"
#include "services/harness/workdir.h"

namespace wexlam::harness {

void ConfigureTextChunkHandler(acp::AcpClient& client, ChunkCallback onChunk) {
  client.SetUpdateHandler([onChunk = std::move(onChunk)](const acp::SessionUpdateNotification& n) {
    // With an empty onChunk every update is dropped.
    if (!onChunk) return;
    const acp::SessionUpdate& u = n.update;
    if (u.sessionUpdate != "agent_message_chunk" && u.sessionUpdate != "agent_thought_chunk") return;
    if (!u.content || u.content->type != "text") return;
    onChunk(u.content->text);
  });
  if (client.Transport()) client.Transport()->SetNotificationHandler(client.NotificationHandlerFunc());
}

runtime::Result<acp::NewSessionResponse> InitializeSession(const runtime::Context& ctx, const acp::AcpClient& client,
                                                           std::string_view workingDir) {
  // A failed initialize stops before session/new, and its error is returned unchanged.
  if (auto st = client.Initialize(ctx); !st) return runtime::Fail(st.error());
  return client.NewSession(ctx, ResolveWorkingDir(workingDir));
}

runtime::Result<PromptSessionResult> RunPromptSession(const runtime::Context& ctx, acp::AcpClient client,
                                                      std::string_view workingDir, std::string_view prompt,
                                                      ChunkCallback onChunk) {
  // client is a by-value copy, so the handler changes only this run's client, and it is in place
  // before initialize sends anything.
  ConfigureTextChunkHandler(client, std::move(onChunk));
  auto session = InitializeSession(ctx, client, workingDir);
  if (!session) return runtime::Fail(session.error());
  // The prompt goes to the session id that session/new just returned.
  auto answer = client.Prompt(ctx, session->sessionId, prompt);
  if (!answer) return runtime::Fail(answer.error());
  return PromptSessionResult{std::move(*session), std::move(*answer)};
}

runtime::Status RunACPClient(const runtime::Context& ctx, const runtime::LoggerPtr& logger,
                             const acp::AcpClient& client, const std::string& requestID,
                             const std::string& harnessName, const ACPCallback& callback, const std::string& binary,
                             const std::vector<std::string>& args) {
  // procCtx derives from ctx, so cancelProc can end the child without cancelling the caller's
  // context, while a cancelled ctx still ends the child.
  auto [procCtx, cancelProc] = runtime::WithCancel(ctx);

  process::SpawnOptions options;
  options.binary = binary;
  options.args = args;
  options.pipeStdin = true;
  options.pipeStdout = true;
  options.pipeStderr = true;
  auto child = process::ChildProcess::Spawn(options);
  if (!child) return runtime::Fail(child.error());
  // Ending the process context kills the child's whole group.
  runtime::DoneCallback killOnDone = child->KillOnDone(procCtx);

  auto stdoutLog = std::make_shared<ACPLogger>(logger, harnessName, requestID, "stdout");
  auto stderrLog = std::make_shared<ACPLogger>(logger, harnessName, requestID, "stderr");
  // flush is declared after the loggers, so it is destroyed first while its references are still
  // valid. It runs on every return, including early failures, and logs partial last lines,
  // standard error first.
  struct FlushOnExit {
    ACPLogger& err;
    ACPLogger& out;
    ~FlushOnExit() {
      err.Flush();
      out.Flush();
    }
  } flush{*stderrLog, *stdoutLog};

  runtime::Status result;
  runtime::Status closed;
  {
    // Standard error is read on its own, so a child writing a lot of it does not stall on a full
    // pipe while the callback reads standard output.
    auto stderrPump =
        StreamPump::Start(child->TakeStderr(), [stderrLog](std::string_view bytes) { stderrLog->Write(bytes); });
    if (!stderrPump) return runtime::Fail(stderrPump.error());  // the child's group is killed on the way out

    // Every read of standard output feeds the transport and also hands the same bytes to
    // stdoutLog.
    auto reader = std::make_unique<process::TeeReader>(
        std::make_unique<process::PipeReader>(child->TakeStdout()),
        [stdoutLog](std::string_view bytes) { stdoutLog->Write(bytes); });
    std::shared_ptr<acp::AcpTransport> transport = acp::NewAcpTransport(
        logger, std::move(reader), std::make_unique<process::PipeWriter>(child->TakeStdin()));
    {
      // bound lives only in this scope, so its hold on the transport is gone before Close and
      // reset.
      const acp::AcpClient bound = client.WithTransport(transport);
      result = callback(bound);
    }

    // The order matters: close the transport, kill the group, reap the child, then finish the
    // stderr pump. The pump can only reach the end of its stream once the group is gone.
    closed = transport->Close();
    cancelProc();  // a child still running is killed with its group
    child->Wait();
    (*stderrPump)->Finish();
    transport.reset();  // stops the read loop once nobody else holds the transport
  }

  // A cancelled run reports the cancellation, whatever the callback saw
  // while its child was being killed (often only the end of its output).
  if (auto err = ctx.Err()) return runtime::Fail(*err);
  if (!result) return result;
  // An end-of-stream error from Close is a normal finish and is not reported.
  if (!closed && !runtime::Is(closed.error(), process::ErrEOF)) return closed;
  return runtime::Ok();
}

}  // namespace wexlam::harness
