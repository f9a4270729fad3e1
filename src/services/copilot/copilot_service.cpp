/*
 * Runs Copilot CLI prompts either over ACP sessions or by piping the prompt into a one-shot
 * text-mode run of the tool. Before a model's first prompt, resolveModelRuntime probes it once and
 * caches the verdict and execution mode under validationMu_. The probe goes over ACP unless the id
 * starts with "gpt-5", and falls back to text mode only when ACP rejects the reasoning_effort
 * argument. ListModels hides models whose cached verdict is unsupported and fills the model list
 * cache. SetModel checks ids against that cache, and Update clears it.
 */
#include "services/copilot/copilot_service.h"

#include <array>
#include <thread>

#include "internal/process/child_process.h"
#include "internal/process/streams.h"
#include "internal/runtime/quote.h"
#include "internal/runtime/thread.h"
#include "services/harness/acp_session.h"
#include "services/harness/acp_tool.h"
#include "services/harness/permission.h"
#include "services/harness/stream_pump.h"
#include "services/harness/tool_version.h"
#include "services/harness/workdir.h"
#include "internal/runtime/mutex.h"

namespace wexlam::copilot {

namespace {

constexpr const char* kHarnessName = "Copilot";
// Fixed request ids for the listing session and the ACP probe. They take the place of a caller's
// request id when a session is opened for the adapter's own purposes.
constexpr const char* kListModelsRequestID = "list-models";
constexpr const char* kValidateRequestID = "validate-model";
// One chunk per read of the tool's standard output in text mode.
constexpr size_t kCLIReadBytes = 32768;
// How much of the tool's standard error a CLI prompt keeps (the beginning).
constexpr size_t kMaxStderrBytes = 64 << 10;

// Returns an owned copy, so the result can be moved into an argument list or used as a map key.
std::string Trimmed(std::string_view s) { return std::string(runtime::TrimSpace(s)); }

// Takes `args` by value and appends the model flag only for a non-blank model. For example,
// {"--acp"} with " gpt-4 " becomes {"--acp", "--model", "gpt-4"}, and a blank model leaves the
// list unchanged.
std::vector<std::string> WithModel(std::vector<std::string> args, std::string_view model) {
  if (std::string m = Trimmed(model); !m.empty()) {
    args.emplace_back("--model");
    args.push_back(std::move(m));
  }
  return args;
}

// gpt-5 models answer only in the tool's text mode.
bool shouldUseCLIModelExecution(std::string_view model) { return model.starts_with("gpt-5"); }

// Matches a substring of the error message. This exact text is the only ACP failure that
// computeModelValidationState answers by retrying the model in text mode instead of rejecting it.
bool isACPReasoningEffortError(const runtime::Error& err) {
  return err.Message().find("Unrecognized request argument supplied: reasoning_effort") != std::string::npos;
}

}  // namespace

// Handed to ACPAdapter as its command-line builder, so every ACP child process gets these
// permissive flags.
std::vector<std::string> acpArgs(std::string_view model) {
  return WithModel({"--acp", "--allow-all-tools", "--allow-all-paths", "--allow-all-urls", "--no-color"}, model);
}

// Used by both the text-mode probe and sendPromptWithCLI, so the probe runs the same command line
// that real prompts will use.
std::vector<std::string> copilotCLIPromptArgs(std::string_view model) {
  return WithModel({"-s", "--output-format", "text", "--allow-all-tools", "--allow-all-paths", "--allow-all-urls",
                    "--no-color"},
                   model);
}

// Cache keys are trimmed, so a blank or whitespace-only model always hits the seeded "" entry and
// runs over ACP without a probe.
CopilotService::CopilotService(runtime::LoggerPtr logger, process::Application application, harness::RunnerPtr runner,
                               acp::AcpClient acpClient, std::string initialModel,
                               harness::ModelListCache::NowFunc now)
    : ACPAdapter(std::move(logger), std::move(application), std::move(runner), std::move(acpClient), kHarnessName,
                 &acpArgs, std::move(initialModel), std::move(now)) {
  // The tool's own default model needs no check.
  validationCache_.emplace("", modelValidationState{true, "", ExecutionMode::ACP});
}

runtime::Result<std::shared_ptr<CopilotService>> NewCopilotService(runtime::LoggerPtr logger, harness::RunnerPtr runner,
                                                                   acp::AcpClient acpClient) {
  return harness::NewACPAdapter<CopilotService>(std::move(logger), std::move(runner), std::move(acpClient), "copilot",
                                          "COPILOT_PATH", "COPILOT_MODEL");
}

harness::Factory NewFactory() { return harness::ACPFactory(&NewCopilotService); }

// Takes a shared lock, so concurrent prompts can read verdicts while no probe result is being
// stored. The std::less<> map lets the trimmed string_view be looked up without copying it.
std::optional<modelValidationState> CopilotService::ValidationState(std::string_view model) const {
  runtime::SharedLock lock(validationMu_);
  auto it = validationCache_.find(runtime::TrimSpace(model));
  if (it == validationCache_.end()) return std::nullopt;
  return it->second;
}

// The model list cache is cleared only once the update succeeded, so a failed update keeps the old
// list.
runtime::Result<bool> CopilotService::Update() {
  auto updated = harness::ToolUpdate(*processRunner_, application_.Path);
  if (!updated) return updated;
  modelListCache_.Clear();
  return true;
}

runtime::Result<harness::ModelList> CopilotService::ListModels(const runtime::Context& ctx) {
  // A cached list is served without opening a session and is paired with the current model.
  if (auto cached = modelListCache_.Get()) return harness::ModelList{std::move(*cached), CurrentModel()};

  // A session with a blank model uses the tool's default and is opened only to read its model
  // list.
  auto session = openSession(ctx, kListModelsRequestID, "");
  if (!session) return runtime::Fail(session.error());

  harness::ModelList out;
  if (session->models) {
    for (const acp::SessionModel& m : session->models->availableModels) {
      // Only models already probed and found unsupported are skipped; models never probed stay
      // listed.
      if (auto state = ValidationState(m.modelId); state && !state->supported) {
        logger_->Info("Skipping unsupported model", {{"modelID", m.modelId}, {"reason", state->reason}});
        continue;
      }
      out.Models.push_back(harness::ModelInfo{m.modelId, m.name});
    }
    // Adopts the session's current model only when it is non-blank; otherwise the existing choice
    // stands.
    if (!runtime::TrimSpace(session->models->currentModelId).empty()) {
      setCurrentModel(session->models->currentModelId);
    }
  }
  out.CurrentModel = CurrentModel();
  // The filtered list is cached, so SetModel afterwards also rejects hidden models.
  modelListCache_.Set(out.Models);
  return out;
}

// Without a cached list, any id is accepted as given. With one, the trimmed id must equal a listed
// id after that id is trimmed too.
runtime::Result<std::string> CopilotService::SetModel(const runtime::Context&, std::string_view modelID) {
  const std::string id = Trimmed(modelID);
  if (auto cached = modelListCache_.Get()) {
    bool known = false;
    for (const harness::ModelInfo& m : *cached) known = known || Trimmed(m.ID) == id;
    if (!known) return runtime::Fail(runtime::Errorf("model {} is not available", runtime::Quote(id)));
  }
  setCurrentModel(id);
  return id;
}

// The probe runs without the lock held, so a slow probe does not block readers. Two prompts for
// the same unchecked model may both probe, and insert_or_assign keeps whichever finishes last.
modelValidationState CopilotService::resolveModelRuntime(const runtime::Context& ctx, const std::string& model) {
  const std::string key = Trimmed(model);
  if (auto known = ValidationState(key)) return *known;
  modelValidationState state = computeModelValidationState(ctx, key);
  runtime::UniqueLock lock(validationMu_);
  validationCache_.insert_or_assign(key, state);
  return state;
}

modelValidationState CopilotService::computeModelValidationState(const runtime::Context& ctx,
                                                                 const std::string& model) const {
  // The choice works as follows. For a non-gpt-5 id, an ACP success gives ACP mode. A
  // reasoning_effort error falls through to the text-mode probe. Any other ACP error makes the
  // model unsupported with that message. A "gpt-5-mini" id skips ACP and is judged only by the
  // text-mode probe.
  if (!shouldUseCLIModelExecution(model)) {
    auto acpProbe = validateModelWithACP(ctx, model);
    if (acpProbe) return modelValidationState{true, "", ExecutionMode::ACP};
    if (!isACPReasoningEffortError(acpProbe.error())) {
      return modelValidationState{false, acpProbe.error().Message(), ExecutionMode::ACP};
    }
  }
  auto cliProbe = validateModelWithCLI(ctx, model);
  if (cliProbe) return modelValidationState{true, "", ExecutionMode::CLI};
  return modelValidationState{false, cliProbe.error().Message(), ExecutionMode::CLI};
}

runtime::Status CopilotService::validateModelWithACP(const runtime::Context& ctx, const std::string& model) const {
  std::string text;
  // Collects the streamed reply. Session errors are returned unchanged, so the reasoning_effort
  // text reaches isACPReasoningEffortError intact.
  auto st = withACPClient(ctx, kValidateRequestID, model, [&](const acp::AcpClient& client) {
    auto answer = harness::RunPromptSession(ctx, client, "", kProbePrompt,
                                            [&text](std::string_view chunk) { text.append(chunk); });
    if (!answer) return runtime::Status(runtime::Fail(answer.error()));
    return runtime::Ok();
  });
  if (!st) return st;
  const std::string reply = Trimmed(text);
  // Only an exact "OK" after trimming confirms the model. Any other non-empty reply is quoted back
  // as the rejection reason, and an empty reply means the model was not confirmed.
  if (reply == "OK") return runtime::Ok();
  if (!reply.empty()) {
    return runtime::Fail(
        runtime::Errorf("copilot CLI rejected model {} for ACP prompts: {}", runtime::Quote(model), reply));
  }
  return runtime::Fail(runtime::Errorf("copilot CLI did not confirm model {} for ACP prompts", runtime::Quote(model)));
}

runtime::Status CopilotService::validateModelWithCLI(const runtime::Context& ctx, const std::string& model) const {
  // The probe gets its own cancelable context, cancelled as soon as Run returns.
  auto [probeCtx, cancel] = runtime::WithCancel(ctx);
  process::Request request;
  request.Binary = application_.Path;
  request.Args = copilotCLIPromptArgs(model);
  request.Stdin = std::string(kProbePrompt);
  // Trimming stdout lets a reply of "OK\n" compare equal to "OK".
  request.TrimStdout = true;
  process::Outcome outcome = processRunner_->Run(probeCtx, request);
  cancel();
  // On a failed run, the tool's standard error is the preferred reason, and the runner's own error
  // is used only when stderr is blank.
  if (!outcome.Ok()) {
    const std::string stderrText = Trimmed(outcome.result.Stderr);
    if (!stderrText.empty()) {
      return runtime::Fail(runtime::Errorf("copilot CLI rejected model {}: {}", runtime::Quote(model), stderrText));
    }
    return runtime::Fail(*outcome.err);
  }
  const std::string& out = outcome.result.Stdout;
  if (out == "OK") return runtime::Ok();
  if (!out.empty()) return runtime::Fail(runtime::Errorf("copilot CLI rejected model {}: {}", runtime::Quote(model), out));
  return runtime::Fail(runtime::Errorf("copilot CLI did not confirm model {}", runtime::Quote(model)));
}

runtime::Status CopilotService::SendPrompt(const runtime::Context&, std::string_view requestID,
                                           std::string_view workingDir, std::string_view prompt,
                                           const std::optional<std::string>& modelID,
                                           const harness::ChunkCallback& onChunk) {
  const std::string id(requestID);
  logger_->Info("Starting Copilot process", {{"requestID", id}});
  // Only Cancel(requestID) or the end of the run stops a prompt.
  auto active = activeProcesses_.Start(runtime::Background(), id);
  const runtime::Context& promptCtx = active->Context();
  // An explicit model id is trimmed; without one the adapter's current model is used.
  const std::string model = modelID ? Trimmed(*modelID) : CurrentModel();

  // The first prompt for a model pays for the probe and later prompts reuse the cached verdict. An
  // unsupported model fails with its recorded reason before any prompt process is started.
  const modelValidationState state = resolveModelRuntime(promptCtx, model);
  if (!state.supported) return runtime::Fail(runtime::NewError(state.reason));

  const std::string directory = harness::ResolveWorkingDir(workingDir);
  if (state.executionMode == ExecutionMode::CLI) {
    return sendPromptWithCLI(promptCtx, id, directory, prompt, model, onChunk);
  }
  return withACPClient(promptCtx, id, model, [&](const acp::AcpClient& client) {
    auto answer = harness::RunPromptSession(promptCtx, client, directory, prompt, onChunk);
    if (!answer) return runtime::Status(runtime::Fail(answer.error()));
    return runtime::Ok();
  });
}

runtime::Status CopilotService::sendPromptWithCLI(const runtime::Context& ctx, const std::string& requestID,
                                                  const std::string& directory, std::string_view prompt,
                                                  const std::string& model,
                                                  const harness::ChunkCallback& onChunk) const {
  process::SpawnOptions options;
  options.binary = application_.Path;
  options.args = copilotCLIPromptArgs(model);
  options.dir = directory;
  options.pipeStdin = true;
  options.pipeStdout = true;
  options.pipeStderr = true;
  auto child = process::ChildProcess::Spawn(options);
  if (!child) return runtime::Fail(child.error());
  // Held until return, so the child's process group stays tied to the prompt context for the whole
  // run.
  runtime::DoneCallback killOnDone = child->KillOnDone(ctx);

  std::string stderrText;  // written by the pump until Finish()
  // KeepBeginning retains only the first kMaxStderrBytes of standard error.
  auto stderrPump = harness::StreamPump::Start(child->TakeStderr(), harness::KeepBeginning(stderrText, kMaxStderrBytes));
  if (!stderrPump) return runtime::Fail(stderrPump.error());  // the child's group is killed on the way out

  // The prompt goes in on a task of its own: a tool that answers before it
  // has read all of a long prompt must not deadlock against us.
  process::PipeWriter stdinWriter(child->TakeStdin());
  // The lambda uses stdinWriter and prompt by reference, so the thread must be joined before this
  // function returns; the join comes after Wait. Write errors are ignored because a child that
  // exits early simply stops reading.
  auto feeder = runtime::StartThread<std::jthread>([&] {
    (void)stdinWriter.Write(ctx, prompt);
    (void)stdinWriter.Close();
  });
  if (!feeder) {
    // The child is already running and reading stdin, so its group is killed before giving up.
    child->KillGroup();
    return runtime::Fail(feeder.error());
  }

  process::PipeReader stdoutReader(child->TakeStdout());
  // When the context ends, the blocking read is interrupted so the copy loop stops instead of
  // waiting for the child.
  runtime::DoneCallback interruptOnDone = ctx.OnDone([&stdoutReader] { stdoutReader.Interrupt(); });
  runtime::Status copied = runtime::Ok();
  // One buffer is reused for every read, and each read is forwarded as one chunk, so chunk
  // boundaries follow reads rather than lines.
  std::string buf(kCLIReadBytes, '\0');
  while (true) {
    auto n = stdoutReader.Read(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      copied = runtime::Fail(n.error());
      break;
    }
    if (*n == 0) break;
    if (onChunk) onChunk(std::string_view(buf.data(), *n));
  }
  // After a read error the group is killed, so Wait does not hang on a child that is still
  // writing.
  if (!copied) child->KillGroup();

  // Cleanup runs in this order: reap the child, close stdin, join the feeder, finish the stderr
  // pump so stderrText is complete, then drop the interrupt hook before stdoutReader goes away.
  const process::ExitStatus status = child->Wait();
  (void)stdinWriter.Close();
  feeder->join();
  (*stderrPump)->Finish();
  interruptOnDone.Reset();

  const std::string stderrTrimmed = Trimmed(stderrText);
  if (!stderrTrimmed.empty()) {
    logger_->Warn("Copilot CLI stderr", {{"requestID", requestID}, {"output", stderrTrimmed}});
  }
  // Errors are ranked: the context error comes first, so a cancelled prompt reports cancellation
  // even if the child exited non-zero. A read error comes next, and the exit status comes last,
  // with stderr text preferred over the bare status.
  if (auto err = ctx.Err()) return runtime::Fail(*err);
  if (!copied) return copied;
  if (!status.Success()) {
    if (!stderrTrimmed.empty()) return runtime::Fail(runtime::Errorf("copilot CLI prompt failed: {}", stderrTrimmed));
    return runtime::Fail(runtime::Wrap(runtime::MakeError<process::ExitError>(status), "copilot CLI prompt failed"));
  }
  return runtime::Ok();
}

}  // namespace wexlam::copilot
