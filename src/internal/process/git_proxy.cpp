/*
 * Invokes git through a Runner in a given directory, each call under its own timed context.
 */
#include "internal/process/git_proxy.h"

namespace wexlam::process {

Outcome GitProxy::Run(const std::string& rootDir, runtime::Clock::duration timeout,
                      const std::vector<std::string>& args) const {
  return RunWithStdin(rootDir, timeout, std::string(), args);
}

Outcome GitProxy::RunWithStdin(const std::string& rootDir, runtime::Clock::duration timeout,
                               const std::string& stdinText, const std::vector<std::string>& args) const {
  // The context derives from Background, so only the timeout ends the run.
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), timeout);
  Request request;
  request.Binary = "git";
  request.Args = args;
  request.Dir = rootDir;
  request.Stdin = stdinText;
  return runner_->Run(ctx, request);
}

}  // namespace wexlam::process
