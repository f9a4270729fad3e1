#include "config/storage/file_io.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wexlam::storage {
namespace {

// Closes a descriptor on scope exit unless released by Close().
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result (a failed close can mean lost data).
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace

runtime::Status WriteFile(const std::string& path, std::string_view data, mode_t mode,
                          ModePolicy policy) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return runtime::Fail(runtime::PathError("open", path, errno));
  // The creation mode is filtered by the umask and ignored for an existing
  // file; set it explicitly when the caller needs an exact mode.
  if (policy == ModePolicy::kEnforce && ::fchmod(fd.get(), mode) != 0) {
    return runtime::Fail(runtime::PathError("chmod", path, errno));
  }
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return runtime::Fail(runtime::PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (fd.Close() != 0) return runtime::Fail(runtime::PathError("close", path, errno));
  return runtime::Ok();
}

}  // namespace wexlam::storage
