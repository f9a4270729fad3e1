// Reading the small text files the server is configured with (users,
// messages, manifests).
#pragma once

#include <string>

#include "internal/runtime/error.h"

namespace wexlam::devserver {

// The whole file, failing when it is larger than maxBytes. Errors read like
// "open <path>: no such file or directory".
runtime::Result<std::string> ReadSmallFile(const std::string& path, size_t maxBytes);

// Whether path names a regular file (following symbolic links).
bool IsRegularFile(const std::string& path);
bool IsDirectory(const std::string& path);

}  // namespace wexlam::devserver
