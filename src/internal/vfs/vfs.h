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

extern const runtime::Error ErrNotRegularFile;
extern const runtime::Error ErrFileTooLarge;
// Every function here refuses a path holding a NUL byte with
// runtime::ErrNulInPath (the system would silently cut the path there).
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

// The whole content of a regular file of at most maxBytes bytes. The file is
// opened without blocking, so a named pipe or a device is refused at once.
// Fails with "open <path>: ...", "read <path>: ..." (a directory: "is a
// directory"), "read <path>: not a regular file" (ErrNotRegularFile in the
// chain) or "read <path>: file too large (the limit is N bytes)"
// (ErrFileTooLarge).
runtime::Result<std::string> ReadFile(std::string_view path, size_t maxBytes);

// Makes `data` the file's whole content without ever leaving it empty or
// partly written: see ioutils::ReplaceFile (temporary file renamed over the
// target, mode and owner of an existing file kept, a new one created with
// `perm` before the umask). Parent directories are not created.
runtime::Status WriteFile(std::string_view path, std::string_view data, mode_t perm);

}  // namespace wexlam::vfs
