/*
 * Resolves a harness tool's path from a fixed absolute path, then an environment variable, then a
 * PATH search. It stops at the first rule that applies, even when that rule's path turns out to be
 * missing.
 */
#include "internal/process/application.h"

#include <sys/stat.h>

#include <cstdlib>

#include "internal/process/lookpath.h"
#include "internal/runtime/quote.h"

namespace wexlam::process {
namespace {

// Any successful stat counts, so a directory or an unreadable file also passes.
bool Exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

runtime::Result<std::string> Application::discoverPath() const {
  if (AbsolutePath && !runtime::TrimSpace(*AbsolutePath).empty()) {
    if (Exists(*AbsolutePath)) return *AbsolutePath;
    return runtime::Fail(runtime::Errorf("application {} not found at absolute path: {}", Name, *AbsolutePath));
  }
  if (EnvVar && !runtime::TrimSpace(*EnvVar).empty()) {
    const char* value = std::getenv(EnvVar->c_str());
    if (value != nullptr && *value != '\0') {
      if (Exists(value)) return std::string(value);
      return runtime::Fail(
          runtime::Errorf("application {} not found at path specified by env var {}: {}", Name, *EnvVar, value));
    }
  }
  auto found = LookPath(Name);
  // An empty Name fails here whatever LookPath returned.
  if (!found || Name.empty()) return runtime::Fail(runtime::Errorf("application {} not found in system PATH", Name));
  return found;
}

}  // namespace wexlam::process
