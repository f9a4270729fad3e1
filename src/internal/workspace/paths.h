// Turning a path that the phone or the configuration supplies into an
// absolute path on this machine. Pure functions: they read the file system
// but keep no state and may be called from any thread.
//
// Every raw path has surrounding white space removed first; a blank path
// fails with "path cannot be empty", one holding a NUL byte with "path
// contains a NUL byte" (runtime::ErrNulInPath).
#pragma once

#include <string>
#include <string_view>

#include "internal/runtime/error.h"

namespace wexlam::workspace {

// The absolute, cleaned path of an existing directory; a relative rawPath is
// taken from baseDir. Symbolic links in the result are kept as written.
runtime::Result<std::string> ResolveDirectory(std::string_view baseDir, std::string_view rawPath);

// As ResolveDirectory, with a blank rawPath standing for defaultDir.
runtime::Result<std::string> ResolveDirectoryOrDefault(std::string_view defaultDir,
                                                       std::string_view rawPath);

// The absolute, cleaned path of rawPath (taken from baseDir when relative),
// refused with "path is outside the workspace" unless it lies inside baseDir,
// judged both lexically and with symbolic links evaluated. The path need not
// exist: a missing path is judged by its deepest existing ancestor. The
// result is the lexical path, not the link-evaluated one.
runtime::Result<std::string> ResolvePath(std::string_view baseDir, std::string_view rawPath);

// As ResolvePath without the containment test: only makes the path absolute.
runtime::Result<std::string> ResolvePathRelaxed(std::string_view baseDir, std::string_view rawPath);

// The workspace directory for `start`: configuredPath (relative paths taken
// from the current directory), or the current directory when it is blank.
// A path that is not valid UTF-8 is refused ("the workspace path ... is not
// valid UTF-8 and cannot be sent to the phone"): the API could not carry it.
runtime::Result<std::string> DetectWorkspaceDir(std::string_view configuredPath);

}  // namespace wexlam::workspace
