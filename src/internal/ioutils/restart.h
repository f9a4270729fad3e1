// Replacing the running process with a fresh start of its executable.
#pragma once

#include <string>

#include "internal/runtime/error.h"

namespace wexlam::ioutils {

// Executes the program file of this process again, with the original
// argument list (program name included) and the current environment. The
// program is found by its path, so an executable that was replaced on disk
// (an update renamed a new file over it) starts in its new version. Returns
// only when the restart failed.
runtime::Error RestartProcess();

// The path of this process's program file as the system reports it (without
// the " (deleted)" mark of a file that was replaced since the start).
runtime::Result<std::string> ExecutablePath();

}  // namespace wexlam::ioutils
