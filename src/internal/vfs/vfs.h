// Thin, checked access to the local file system for the workspace file
// operations. Every failure carries the operation, the path and the system's
// reason in the shape "<op> <path>: <reason>" (for example
// "mkdir /w/src: file exists"), and keeps the errno for runtime::IsErrno.
// Paths are used as given: callers resolve them first.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/runtime/error.h"

namespace wexlam::vfs {

struct DirEntry {
  std::string name;
  // The kind of the entry itself: a symbolic link is never a directory here,
  // whatever it points to.
  bool isDirectory = false;
};

// The entries of a directory without "." and "..", sorted by name in byte
// order. Fails with "open <path>: ..." when the path is missing or is not a
// directory, "readdirent <path>: ..." when reading fails half way.
runtime::Result<std::vector<DirEntry>> ReadDir(std::string_view path);

// Creates one directory (parents are not created) with `perm` before the
// umask. Fails with "mkdir <path>: ...", e.g. when it exists.
runtime::Status Mkdir(std::string_view path, mode_t perm);

// The whole content of a file, without a size limit. Fails with
// "open <path>: ..." or "read <path>: ..." (a directory: "is a directory").
runtime::Result<std::string> ReadFile(std::string_view path);

// Replaces the content of a file, creating it with `perm` (before the
// umask) or truncating it; parent directories are not created. Fails with
// "open <path>: ...", "write <path>: ..." or "close <path>: ...".
runtime::Status WriteFile(std::string_view path, std::string_view data, mode_t perm);

}  // namespace wexlam::vfs
