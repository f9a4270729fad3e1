// The error of a command that ran and exited unsuccessfully.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/runtime/error.h"

namespace wexlam::process {

// Text: "<binary> <args joined by blanks> failed with exit status <code>",
// followed by ": <stderr trimmed>" when standard error is not blank. Unwraps
// to Err (an ExitError), so callers find both through the chain.
class CommandError final : public runtime::ErrorNode {
 public:
  CommandError(std::string binary, std::vector<std::string> args, int exitCode, std::string stderrText,
               runtime::Error err);

  std::string Message() const override;
  const runtime::Error* Cause() const override { return &Err; }

  std::string Binary;
  std::optional<std::string> BinaryEnvVar;  // the variable that chose Binary, when known
  std::vector<std::string> Args;
  int ExitCode;
  std::string Stderr;
  runtime::Error Err;
};

}  // namespace wexlam::process
