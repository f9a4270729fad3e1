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

runtime::Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return runtime::Fail(runtime::PathError("mkdir", path, ENOENT));
  // Walk the components left to right so missing parents get `mode` too.
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    std::string prefix = path.substr(0, pos);
    if (prefix.empty() || prefix == "/") continue;
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    int err = errno;
    struct stat st{};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return runtime::Fail(runtime::PathError("mkdir", prefix, err == EEXIST ? ENOTDIR : err));
  }
  return runtime::Ok();
}

runtime::Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return runtime::Fail(runtime::PathError("open", path, errno));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return runtime::Fail(runtime::PathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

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
