// Finding a program the way a shell does.
#pragma once

#include <string>
#include <string_view>

#include "internal/runtime/error.h"

namespace wexlam::process {

// A name containing a slash is returned unchanged (the start reports whether
// it exists). Otherwise each directory of the agent's PATH is searched for an
// executable regular file of that name. Empty and relative entries are
// skipped: they would resolve against the working directory, where a
// repository's own `claude` or `sudo` could be run instead. Not found: `exec: "name": executable file not found in $PATH`.
runtime::Result<std::string> LookPath(std::string_view name);

// True when `path` names an executable regular file.
bool IsExecutableFile(const std::string& path);

}  // namespace wexlam::process
