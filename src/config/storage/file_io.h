// Small POSIX file helpers for the local storage: errors come back as values
// in the "op path: reason" form, and permissions are chosen explicitly.
#pragma once

#include <string>
#include <string_view>

#include <sys/types.h>

#include "internal/runtime/error.h"

namespace wexlam::storage {

enum class ModePolicy {
  kOnCreate,  // `mode` applies to a new file; an existing one keeps its permissions
  kEnforce,   // the file ends up with exactly `mode`, even if it existed
};

// Truncates or creates `path` and writes `data` to it.
runtime::Status WriteFile(const std::string& path, std::string_view data, mode_t mode,
                          ModePolicy policy);

}  // namespace wexlam::storage
