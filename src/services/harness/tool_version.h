// The version text every harness tool prints for --version.
#pragma once

#include <string>

#include "internal/process/runner.h"
#include "internal/runtime/error.h"

namespace wexlam::harness {

// Runs `<toolPath> --version`; its first output line, trimmed.
runtime::Result<std::string> ToolVersion(const process::Runner& runner, const std::string& toolPath);

}  // namespace wexlam::harness
