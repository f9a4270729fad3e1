// The version text every harness tool prints for --version.
#pragma once

#include <chrono>
#include <string>

#include "internal/process/runner.h"
#include "internal/runtime/error.h"

namespace wexlam::harness {

// Time limits of the harness tools' short commands: a tool that hangs must
// stall neither the start (which asks for the version) nor an update
// request. When the limit passes, the tool's process group is killed and the
// command fails.
inline constexpr std::chrono::seconds kToolVersionTimeout{15};
inline constexpr std::chrono::minutes kToolUpdateTimeout{5};

// Runs `<toolPath> update` (at most kToolUpdateTimeout); true when it
// succeeded.
runtime::Result<bool> ToolUpdate(const process::Runner& runner, const std::string& toolPath);

// Runs `<toolPath> --version` (at most kToolVersionTimeout); its first
// output line, trimmed.
runtime::Result<std::string> ToolVersion(const process::Runner& runner, const std::string& toolPath);

}  // namespace wexlam::harness
