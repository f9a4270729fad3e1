// Asking a downloaded executable which version it is, before it may replace
// the running one.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/runtime/context.h"
#include "internal/runtime/error.h"
#include "utils/semver/version.h"

namespace wexlam::update {

// How long the downloaded executable may take to print its version.
inline constexpr std::chrono::seconds kVersionProbeTimeout{10};

// Runs `<path> version` with standard input at end of file, in a network
// namespace of its own where the system allows one (so it reaches nothing),
// for at most kVersionProbeTimeout, and requires target's text ("v9.9.9") as
// a word of its output. Otherwise the error reads "the downloaded executable
// reports v0.0.4, not v9.9.9: not installed" or says why it could not tell.
runtime::Status CheckReportedVersion(const runtime::Context& ctx, const std::string& path,
                                     const semver::Version& target);

// The decision on an output: nullopt when `output` names target, else the
// error text's first part ("the downloaded executable reports v0.0.4, not
// v9.9.9").
std::optional<std::string> JudgeVersionOutput(std::string_view output, const semver::Version& target);

}  // namespace wexlam::update
