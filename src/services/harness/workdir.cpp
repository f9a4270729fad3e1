/*
 * Picks the tool's directory: the given path trimmed, else the process's current directory, else
 * "." when that cannot be read.
 */
#include "services/harness/workdir.h"

#include <filesystem>
#include <system_error>

#include "internal/runtime/quote.h"

namespace wexlam::harness {

std::string ResolveWorkingDir(std::string_view dir) {
  std::string_view trimmed = runtime::TrimSpace(dir);
  if (!trimmed.empty()) return std::string(trimmed);
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return ".";
  return cwd.string();
}

}  // namespace wexlam::harness
