// The --harness option of the start command.
#pragma once

#include <string_view>

#include "internal/runtime/error.h"
#include "wexlam/dev/agent/v1/common.pb.h"

namespace wexlam::config {

// Trimmed and case-insensitive: "copilot", "cursor", "claude" or "gemini".
// Empty fails with "harness is required (...)"; any other name fails with
// "unsupported harness %q (...)" quoting the trimmed text in its own case.
runtime::Result<dev::agent::v1::Harness> ParseHarnessFlag(std::string_view text);

}  // namespace wexlam::config
