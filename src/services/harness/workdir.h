// The working directory a harness tool runs in.
#pragma once

#include <string>
#include <string_view>

namespace wexlam::harness {

// `dir` without surrounding white space; when that is empty, the agent's
// current directory, or "." when it cannot be read.
std::string ResolveWorkingDir(std::string_view dir);

}  // namespace wexlam::harness
