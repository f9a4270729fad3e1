/*
 * Runs one Request as a child process. Run checks the binary name and repeats RunOnce while
 * starting fails with "text file busy". RunOnce spawns the child with piped streams through the
 * injectable spawn function and hands it to CaptureOutput. It then turns what was captured into a
 * Result and, when the run did not succeed, an error; a non-zero exit becomes a CommandError that
 * wraps an ExitError.
 */
#include "internal/process/runner.h"

#include "internal/process/exec_runner_io.h"

#include <thread>

#include "internal/process/command_error.h"
#include "internal/runtime/quote.h"

namespace wexlam::process {

ExecRunner::ExecRunner() : spawn_([](const SpawnOptions& o) { return ChildProcess::Spawn(o); }) {}

Outcome ExecRunner::Run(const runtime::Context& ctx, const Request& request) const {
  if (runtime::TrimSpace(request.Binary).empty()) {
    return Outcome{Result{}, runtime::NewError("binary cannot be empty")};
  }
  for (int attempt = 1;; ++attempt) {
    Outcome outcome = RunOnce(ctx, request);
    // Only start failures count as busy: a CommandError means the program ran, so its standard
    // error containing the phrase must not cause a retry.
    const bool busy = outcome.err && runtime::As<CommandError>(*outcome.err) == nullptr &&
                      outcome.err->Message().find("text file busy") != std::string::npos;
    // With kMaxStartAttempts at 5, there are at most four sleeps before the last outcome is
    // returned as it is.
    if (!busy || attempt >= kMaxStartAttempts) return outcome;
    // The program file is still open for writing (it was just installed or
    // updated); that passes quickly.
    ctx.Sleep(kBusyRetryDelay);
  }
}

Outcome ExecRunner::RunOnce(const runtime::Context& ctx, const Request& request) const {
  // A context that has already ended fails before anything is spawned.
  if (auto err = ctx.Err()) return Outcome{Result{}, *err};
  SpawnOptions options;
  options.binary = request.Binary;
  options.args = request.Args;
  options.dir = request.Dir;
  options.env = request.Env;
  options.pipeStdin = !request.Stdin.empty();
  options.pipeStdout = true;
  options.pipeStderr = true;
  auto child = spawn_(options);
  if (!child) return Outcome{Result{}, child.error()};

  auto captured = CaptureOutput(ctx, *child, request.Stdin, kOutputDrainGrace);
  Result result;
  result.Stdout = request.TrimStdout ? std::string(runtime::TrimSpace(captured.out)) : std::move(captured.out);
  result.Stderr = std::move(captured.err);
  if (captured.failure) return Outcome{std::move(result), *captured.failure};
  if (captured.outTooLong) {
    return Outcome{std::move(result), runtime::Errorf("standard output of {} exceeds {} bytes",
                                                      runtime::Quote(request.Binary), kMaxCapturedStdout)};
  }
  if (captured.status.Success()) return Outcome{std::move(result), std::nullopt};

  // Reached only for an unsuccessful status; the captured output stays in the result next to the
  // error.
  result.ExitCode = captured.status.code;
  runtime::Error exitErr = runtime::MakeError<ExitError>(captured.status);
  runtime::Error err =
      runtime::MakeError<CommandError>(request.Binary, request.Args, result.ExitCode, result.Stderr, exitErr);
  return Outcome{std::move(result), err};
}

}  // namespace wexlam::process
