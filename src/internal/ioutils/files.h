// File helpers: atomic replacement of a file and a writability test.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "internal/runtime/error.h"

namespace wexlam::ioutils {

// Replaces the file at path with contents so that readers see either the old
// file or the complete new one, never a partial write. A blank path writes
// nothing and succeeds. The parent directories are created (0755). The data
// goes to "<base>.<random>.tmp" beside the target, is flushed to disk, gets
// `perms` (exactly, not masked by the umask), and is renamed over the target.
// When a step after creating the temporary file fails, the temporary file is
// removed and the target is left as it was.
runtime::Status WriteFileAtomic(std::string_view path, std::string_view contents, mode_t perms);

// Whether a file can be created in dir: creates ".write_test<random>" there
// and removes it again.
bool CanWriteToDir(std::string_view dir);

// Creates dir and any missing parents with the given mode (masked by the
// umask); succeeds when dir already is a directory.
runtime::Status MkdirAll(const std::string& dir, mode_t mode);

}  // namespace wexlam::ioutils
