// File helpers: atomic replacement of a file and a writability test.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <string>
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

// Gives an existing file new contents the way an editor saves it: the data
// goes to a hidden temporary file ".<base>.<random>.tmp" beside the target,
// is flushed, and is renamed over it, so readers see the old or the new
// contents and a failure (a full disk) leaves the old file as it was and no
// temporary file behind. Unlike WriteFileAtomic, nothing is trimmed and no
// parent directory is created.
//   - An existing file keeps its permission bits and, as far as the process
//     may set them, its owner and group. A final symbolic link is followed:
//     the file it points to is replaced, and the link stays.
//   - A new file gets `newFilePerm` less the umask.
//   - An existing target that is not a regular file is refused
//     ("open <path>: is a directory", "write <path>: not a regular file").
//   - When the replacement cannot be made as described (the directory is not
//     writable, or the owner could not be kept), the file is rewritten in
//     place, as a plain open-truncate-write would; any other failure to
//     create the temporary file (no space) leaves the file untouched.
runtime::Status ReplaceFile(std::string_view path, std::string_view contents, mode_t newFilePerm);

// Whether a file can be created in dir: creates ".write_test<random>" there
// and removes it again.
bool CanWriteToDir(std::string_view dir);

// Creates dir and any missing parents with the given mode (masked by the
// umask), like `mkdir -p`; succeeds when dir already is a directory (also
// when another process creates it meanwhile). Something other than a
// directory in the way fails with "mkdir <that path>: not a directory".
runtime::Status MkdirAll(const std::string& dir, mode_t mode);

// The whole content of the file at path. Fails with "open <path>: <reason>"
// (a missing file: runtime::IsErrno(err, ENOENT) holds), "read <path>:
// <reason>", or, once more than maxBytes have come, "read <path>: file larger
// than <maxBytes> bytes".
runtime::Result<std::string> ReadWholeFile(const std::string& path,
                                           size_t maxBytes = std::numeric_limits<size_t>::max());

}  // namespace wexlam::ioutils
