#include "tools/devserver/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/runtime/unique_fd.h"

namespace wexlam::devserver {

runtime::Result<std::string> ReadSmallFile(const std::string& path, size_t maxBytes) {
  runtime::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return runtime::Fail(runtime::PathError("open", path, errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return runtime::Fail(runtime::PathError("read", path, errno));
    }
    if (n == 0) return out;
    if (out.size() + static_cast<size_t>(n) > maxBytes) {
      return runtime::Fail(runtime::Errorf("read {}: file larger than {} bytes", path, maxBytes));
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace wexlam::devserver
