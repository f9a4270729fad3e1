/*
 * Both checks stat the path, following symbolic links, and answer false when stat fails or the
 * type differs.
 */
#include "tools/devserver/file_util.h"

#include <sys/stat.h>

namespace wexlam::devserver {

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace wexlam::devserver
