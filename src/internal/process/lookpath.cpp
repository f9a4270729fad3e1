/*
 * Resolves a program name to a path by scanning the absolute PATH directories, accepting the first
 * candidate that IsExecutableFile approves.
 */
#include "internal/process/lookpath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/runtime/quote.h"

namespace wexlam::process {

bool IsExecutableFile(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  // The mode bits show that someone may execute the file; access shows that this process may.
  return (st.st_mode & 0111) != 0 && ::access(path.c_str(), X_OK) == 0;
}

runtime::Result<std::string> LookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* env = std::getenv("PATH");
  // When PATH is unset, nothing is searched and the not-found error follows.
  std::string_view path = env != nullptr ? env : "";
  while (true) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      candidate += '/';
      candidate += name;
      // An empty name never matches in any directory.
      if (!name.empty() && IsExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return runtime::Fail(
      runtime::Errorf("exec: {}: executable file not found in $PATH", runtime::Quote(name)));
}

}  // namespace wexlam::process
