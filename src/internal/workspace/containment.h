// The containment test behind ResolvePath: does a path stay inside a base
// directory, also once symbolic links are followed?
#pragma once

#include <string>
#include <string_view>

#include "internal/runtime/error.h"

namespace wexlam::workspace {

// The error text of every refusal.
inline constexpr std::string_view kOutsideWorkspace = "path is outside the workspace";

// OK when absPath lies inside absBase (both absolute and cleaned), both
// lexically and with symbolic links of either evaluated.
runtime::Status ensurePathWithinBase(std::string_view absBase, std::string_view absPath);

// absPath with its symbolic links evaluated, for a path that may not exist
// yet: the deepest existing ancestor is evaluated and the missing trailing
// elements are appended to it.
runtime::Result<std::string> evaluateResolvedPath(std::string_view absPath);

}  // namespace wexlam::workspace
