/*
 * Runs a harness tool's two short commands, --version and update, each under its own timeout, and
 * fails with the runner's error.
 */
#include "services/harness/tool_version.h"

#include <string_view>

#include "internal/runtime/quote.h"

namespace wexlam::harness {

runtime::Result<std::string> ToolVersion(const process::Runner& runner, const std::string& toolPath) {
  process::Request request;
  request.Binary = toolPath;
  request.Args = {"--version"};
  request.TrimStdout = true;
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), kToolVersionTimeout);
  process::Outcome outcome = runner.Run(ctx, request);
  if (!outcome.Ok()) return runtime::Fail(*outcome.err);
  const std::string_view out = outcome.result.Stdout;
  // Only the first line counts: output "1.2.3\nnotes" gives "1.2.3", and with no newline find
  // returns npos, so substr keeps the whole output.
  return std::string(runtime::TrimSpace(out.substr(0, out.find('\n'))));
}

runtime::Result<bool> ToolUpdate(const process::Runner& runner, const std::string& toolPath) {
  process::Request request;
  request.Binary = toolPath;
  request.Args = {"update"};
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), kToolUpdateTimeout);
  process::Outcome outcome = runner.Run(ctx, request);
  if (!outcome.Ok()) return runtime::Fail(*outcome.err);
  // The output is ignored, and a successful run alone yields true.
  return true;
}

}  // namespace wexlam::harness
