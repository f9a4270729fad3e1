/*
 * Runs git through a GitProxy under a time limit and turns every failure into an error that names
 * the git command it ran. On top of that it resolves a directory's repository root and checks
 * whether HEAD exists, which are the first steps the diff snapshot takes. Timeouts are judged by
 * the time that elapsed, not by the error the proxy returns.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/process/command_error.h"
#include "internal/process/runner.h"
#include "internal/runtime/quote.h"
#include "services/git/git.h"

namespace wexlam::git {

namespace {

struct Run {
  process::Outcome outcome;
  bool timedOut = false;
};

// A run whose limit has passed counts as timed out, whatever the proxy's
// error says (git may have been killed, or finished just too late).
Run runTimed(const process::GitProxy& proxy, const std::string& dir, runtime::Clock::duration limit,
             const std::vector<std::string>& args) {
  // Elapsed time is measured around the call, so a run that ends at or after the limit counts as
  // timed out even if it succeeded.
  const auto start = runtime::Clock::now();
  Run r{proxy.Run(dir, limit, args)};
  r.timedOut = runtime::Clock::now() - start >= limit;
  return r;
}

}  // namespace

// A single proxy over an ExecRunner, built on first use and shared by all callers.
const process::GitProxy& DefaultGitProxy() {
  static const process::GitProxy proxy(std::make_shared<const process::ExecRunner>());
  return proxy;
}

// Trimmed stderr is preferred. Trimmed stdout is used only when stderr is blank, and the result is
// empty when both are blank.
std::string commandOutputMessage(std::string_view stdoutText, std::string_view stderrText) {
  std::string_view err = runtime::TrimSpace(stderrText);
  if (!err.empty()) return std::string(err);
  return std::string(runtime::TrimSpace(stdoutText));
}

runtime::Result<std::string> runGitCommand(const process::GitProxy& proxy, const std::string& directory,
                                           runtime::Clock::duration limit, const std::vector<std::string>& args) {
  Run r = runTimed(proxy, directory, limit, args);
  const std::string joined = fmt::format("{}", fmt::join(args, " "));
  if (r.timedOut) return runtime::Fail(runtime::Errorf("git {} timed out", joined));
  // On success stdout is returned untrimmed, because diff text must stay byte for byte.
  if (r.outcome.Ok()) return std::move(r.outcome.result.Stdout);
  std::string msg = commandOutputMessage(r.outcome.result.Stdout, r.outcome.result.Stderr);
  if (!msg.empty()) return runtime::Fail(runtime::Errorf("git {} failed: {}", joined, msg));
  // With no output to quote, the proxy's own error is wrapped so that it stays in the chain.
  return runtime::Fail(runtime::Wrapf(*r.outcome.err, "git {} failed: {}", joined, r.outcome.err->Message()));
}

runtime::Result<std::string> ResolveGitRepoRoot(const process::GitProxy& proxy, const std::string& directory) {
  auto out = runGitCommand(proxy, directory, kRevParseTimeout, {"rev-parse", "--show-toplevel"});
  if (!out) {
    return runtime::Fail(runtime::Wrapf(out.error(), "git diff is unavailable for {}: {}", runtime::Quote(directory),
                                        out.error().Message()));
  }
  std::string_view root = runtime::TrimSpace(*out);
  // A successful run with blank output is still treated as a failure.
  if (root.empty()) {
    return runtime::Fail(runtime::Errorf("failed to resolve git repository root for {}", runtime::Quote(directory)));
  }
  return std::string(root);
}

runtime::Result<bool> gitHeadExists(const process::GitProxy& proxy, const std::string& repoRoot) {
  Run r = runTimed(proxy, repoRoot, kRevParseTimeout, {"rev-parse", "--verify", "HEAD"});
  if (r.timedOut) return runtime::Fail(runtime::NewError("git rev-parse --verify HEAD timed out"));
  if (r.outcome.Ok()) return true;
  std::string msg = commandOutputMessage(r.outcome.result.Stdout, r.outcome.result.Stderr);
  // The result is null when the failure is not a CommandError (for example, git could not be
  // started), and then only the generic errors below apply.
  const auto* cmdErr = runtime::As<process::CommandError>(*r.outcome.err);
  // Exit code 128 together with one of these two messages means the repository has no commits yet,
  // which is reported as false rather than as an error.
  if (cmdErr != nullptr && cmdErr->ExitCode == 128 &&
      (msg.find("Needed a single revision") != std::string::npos ||
       msg.find("unknown revision or path not in the working tree") != std::string::npos)) {
    return false;  // a repository without commits
  }
  if (!msg.empty()) return runtime::Fail(runtime::Errorf("git rev-parse --verify HEAD failed: {}", msg));
  return runtime::Fail(
      runtime::Wrapf(*r.outcome.err, "git rev-parse --verify HEAD failed: {}", r.outcome.err->Message()));
}

}  // namespace wexlam::git
