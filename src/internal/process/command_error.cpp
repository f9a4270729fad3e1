/*
 * Builds the readable text of a CommandError from the program, its arguments, exit status and
 * captured standard error; the constructor only stores its inputs.
 */
#include "internal/process/command_error.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/runtime/quote.h"

namespace wexlam::process {

CommandError::CommandError(std::string binary, std::vector<std::string> args, int exitCode,
                           std::string stderrText, runtime::Error err)
    : Binary(std::move(binary)),
      Args(std::move(args)),
      ExitCode(exitCode),
      Stderr(std::move(stderrText)),
      Err(std::move(err)) {}

std::string CommandError::Message() const {
  std::string head = fmt::format("{} {} failed with exit status {}", Binary, fmt::join(Args, " "), ExitCode);
  // Whitespace-only standard error adds nothing, so the message then ends at the exit status.
  std::string_view detail = runtime::TrimSpace(Stderr);
  if (detail.empty()) return head;
  return fmt::format("{}: {}", head, detail);
}

}  // namespace wexlam::process
