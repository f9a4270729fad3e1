#include "services/claude/claude_service.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/process/child_process.h"
#include "internal/process/streams.h"
#include "internal/runtime/env.h"
#include "internal/runtime/quote.h"
#include "internal/runtime/thread.h"
#include "services/claude/models.h"
#include "services/claude/stream.h"
#include "services/harness/stream_pump.h"
#include "services/harness/tool_version.h"
#include "services/harness/workdir.h"
#include "internal/runtime/mutex.h"

extern char** environ;

namespace wexlam::claude {

namespace {

std::vector<std::string> AgentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

runtime::Error PromptFailed(std::string_view detail) {
  return runtime::Errorf("claude CLI prompt failed: {}", detail);
}

// The model travels as a command-line argument and in the environment, where
// a NUL character would cut it: such an id is refused, never passed on cut.
runtime::Status checkModelID(std::string_view model) {
  if (model.find('\0') == std::string_view::npos) return runtime::Ok();
  return runtime::Fail(runtime::Errorf("model id {} contains a NUL character", runtime::Quote(model)));
}

// Hands the prompt to the tool's standard input and closes it. Runs on a task
// of its own, so a tool that writes output before it has read all of its
// input cannot deadlock with the reader. A prompt that cannot be written
// whole (the tool stopped reading, did not read it within
// kPromptWriteTimeout, or the prompt was cancelled) ends the tool before its
// input is closed, so the tool never sees the end of a cut prompt.
std::optional<runtime::Error> writePrompt(const runtime::Context& ctx, const process::ChildProcess& child,
                                          runtime::UniqueFd stdinFd, std::string_view prompt) {
  // The writer's own time limit would close the pipe on expiry; the
  // deadline is the context's instead, which leaves closing to us.
  process::PipeWriter in(std::move(stdinFd), std::chrono::hours(24 * 365));
  auto [writeCtx, cancel] = runtime::WithTimeout(ctx, kPromptWriteTimeout);
  runtime::Status st = in.Write(writeCtx, prompt);
  cancel();
  if (!st) {
    child.KillGroup();
    return runtime::Wrapf(st.error(), "sending the prompt to claude CLI: {}", st.error().Message());
  }
  if (st = in.Close(); !st) {
    return runtime::Wrapf(st.error(), "sending the prompt to claude CLI: {}", st.error().Message());
  }
  return std::nullopt;
}

}  // namespace

ClaudeService::ClaudeService(process::Application application, harness::RunnerPtr runner, std::string initialModel)
    : application_(std::move(application)),
      processRunner_(std::move(runner)),
      currentModel_(NormalizeModel(initialModel)) {}

runtime::Result<std::shared_ptr<ClaudeService>> NewClaudeService(harness::RunnerPtr runner) {
  process::Application app;
  app.Name = "claude";
  app.EnvVar = "CLAUDE_PATH";
  auto path = app.discoverPath();
  if (!path) return runtime::Fail(path.error());
  // Prompts run in the workspace, not in the agent's directory: a relative
  // CLAUDE_PATH must keep naming the same file there.
  std::error_code ec;
  auto absolute = std::filesystem::absolute(*path, ec);
  app.Path = ec || path->find('/') == std::string::npos ? *path : absolute.string();
  return std::make_shared<ClaudeService>(std::move(app), std::move(runner), runtime::EnvTrimmed("ANTHROPIC_MODEL"));
}

harness::Factory NewFactory() {
  return [](runtime::LoggerPtr, harness::RunnerPtr runner) -> runtime::Result<harness::ServicePtr> {
    auto service = NewClaudeService(std::move(runner));
    if (!service) return runtime::Fail(service.error());
    return harness::ServicePtr(std::move(*service));
  };
}

std::string ClaudeService::CurrentModel() const {
  runtime::SharedLock lock(modelMu_);
  return NormalizeModel(currentModel_);
}

void ClaudeService::Cancel(std::string_view requestID) { activeProcesses_.Cancel(requestID); }

runtime::Result<harness::ModelList> ClaudeService::ListModels(const runtime::Context&) {
  harness::ModelList out;
  out.Models = documentedModels();
  if (std::string custom = runtime::EnvTrimmed("ANTHROPIC_CUSTOM_MODEL_OPTION"); !custom.empty()) {
    std::string name = runtime::EnvTrimmed("ANTHROPIC_CUSTOM_MODEL_OPTION_NAME");
    appendModelIfMissing(out.Models, custom, name.empty() ? custom : name);
  }
  out.CurrentModel = CurrentModel();
  appendModelIfMissing(out.Models, out.CurrentModel, out.CurrentModel);
  return out;
}

runtime::Result<std::string> ClaudeService::SetModel(const runtime::Context&, std::string_view modelID) {
  std::string model = NormalizeModel(modelID);
  if (auto st = checkModelID(model); !st) return runtime::Fail(st.error());
  runtime::UniqueLock lock(modelMu_);
  currentModel_ = model;
  return model;
}

runtime::Result<std::string> ClaudeService::Version() {
  return harness::ToolVersion(*processRunner_, application_.Path);
}

runtime::Result<bool> ClaudeService::Update() { return harness::ToolUpdate(*processRunner_, application_.Path); }

runtime::Status ClaudeService::SendPrompt(const runtime::Context& ctx, std::string_view requestID,
                                          std::string_view workingDir, std::string_view prompt,
                                          const std::optional<std::string>& modelID,
                                          const harness::ChunkCallback& onChunk) {
  const std::string model = modelID ? NormalizeModel(*modelID) : CurrentModel();
  if (auto st = checkModelID(model); !st) return st;
  auto active = activeProcesses_.Start(ctx, std::string(requestID));
  return sendPromptWithCLI(active->Context(), harness::ResolveWorkingDir(workingDir), prompt, model, onChunk);
}

runtime::Status ClaudeService::sendPromptWithCLI(const runtime::Context& ctx, const std::string& workingDir,
                                                 std::string_view prompt, const std::string& model,
                                                 const harness::ChunkCallback& onChunk) const {
  process::SpawnOptions options;
  options.binary = application_.Path;
  options.args = PromptArgs(model);
  options.dir = workingDir;
  options.env = withModelEnv(AgentEnvironment(), model);
  options.pipeStdin = true;
  options.pipeStdout = true;
  options.pipeStderr = true;
  auto child = process::ChildProcess::Spawn(options);
  if (!child) return runtime::Fail(child.error());
  runtime::DoneCallback killOnDone = child->KillOnDone(ctx);

  std::optional<runtime::Error> writeErr;  // written by the writer task until it is joined
  auto writer = runtime::StartThread<std::jthread>(
      [&ctx, &writeErr, &prompt, proc = &*child, fd = child->TakeStdin()]() mutable {
        writeErr = writePrompt(ctx, *proc, std::move(fd), prompt);
      });
  if (!writer) return runtime::Fail(writer.error());  // the child's group is killed on the way out

  std::string stderrText;  // written by the pump until Finish()
  auto stderrPump = harness::StreamPump::Start(child->TakeStderr(), harness::KeepBeginning(stderrText, kMaxStderrBytes));
  if (!stderrPump) {
    // The writer ends once the killed tool's input is gone.
    child->KillGroup();
    return runtime::Fail(stderrPump.error());
  }

  process::PipeReader stdoutReader(child->TakeStdout());
  // A cancelled prompt always ends, even when something outside the tool's
  // process group still holds its output open.
  runtime::DoneCallback interruptOnDone = ctx.OnDone([&stdoutReader] { stdoutReader.Interrupt(); });
  auto streamed = streamClaudeOutput(stdoutReader, onChunk);
  if (!streamed) {
    // The reader's error decides the outcome, and nobody reads the tool's
    // output any more: end the tool rather than wait for it to stop writing
    // into a full pipe.
    child->KillGroup();
  }

  const process::ExitStatus status = child->Wait();
  writer->join();
  (*stderrPump)->Finish();
  interruptOnDone.Reset();
  const std::string stderrTrimmed(runtime::TrimSpace(stderrText));

  if (!streamed) {
    if (auto err = ctx.Err()) return runtime::Fail(*err);
    return runtime::Fail(streamed.error());
  }
  const std::string& toolError = streamed->errorMessage;
  if (writeErr) {
    // The tool did not get its whole prompt. What it said about its own
    // failure explains more than the broken pipe; a success is none.
    if (auto err = ctx.Err()) return runtime::Fail(*err);
    if (!toolError.empty()) return runtime::Fail(PromptFailed(toolError));
    if (!status.Success() && !stderrTrimmed.empty()) return runtime::Fail(PromptFailed(stderrTrimmed));
    return runtime::Fail(*writeErr);
  }
  if (status.Success()) {
    if (toolError.empty()) return runtime::Ok();
    return runtime::Fail(PromptFailed(toolError));
  }
  if (auto err = ctx.Err()) return runtime::Fail(*err);
  if (!toolError.empty()) return runtime::Fail(PromptFailed(toolError));
  if (!stderrTrimmed.empty()) return runtime::Fail(PromptFailed(stderrTrimmed));
  return runtime::Fail(runtime::MakeError<process::ExitError>(status));
}

}  // namespace wexlam::claude
