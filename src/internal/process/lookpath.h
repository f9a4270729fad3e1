// Finding a program the way a shell does.
#pragma once

#include <string>
#include <string_view>

#include "internal/runtime/error.h"

namespace wexlam::process {

// A name containing a slash is returned unchanged (the start reports whether
// it exists). Otherwise each directory of the agent's PATH is searched for an
// executable regular file of that name (an empty entry means the current
// directory). Not found: `exec: "name": executable file not found in $PATH`.
runtime::Result<std::string> LookPath(std::string_view name);

// True when `path` names an executable regular file.
bool IsExecutableFile(const std::string& path);

}  // namespace wexlam::process
