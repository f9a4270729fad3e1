// Atomic replacement of a file that only its owner may read, in a directory
// that only its owner may enter (state that can hold secrets, such as
// terminal output).
#pragma once

#include <string_view>

#include "internal/runtime/error.h"

namespace wexlam::ioutils {

// Like WriteFileAtomic, with these differences:
//  - the file's directory is created with mode 0700 (missing parents too),
//    and an existing one is narrowed to 0700;
//  - the directory must be a real directory owned by the agent's user: a
//    symbolic link (planted or not) or another user's directory is refused;
//  - the temporary file is created inside the opened directory with mode
//    0600 and never through a symbolic link, then renamed over the target
//    (a symbolic link at the target is replaced, not followed).
runtime::Status WritePrivateFileAtomic(std::string_view path, std::string_view contents);

}  // namespace wexlam::ioutils
