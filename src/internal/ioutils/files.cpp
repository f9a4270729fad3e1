#include "internal/ioutils/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/ioutils/console.h"
#include "internal/runtime/quote.h"
#include "internal/runtime/unique_fd.h"

namespace wexlam::ioutils {

using runtime::Status;

namespace {

std::string dirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates a unique file from a template ending in "XXXXXX" followed by
// suffixLen more characters; the template is rewritten with the real name.
runtime::Result<runtime::UniqueFd> createTemp(std::string& name, int suffixLen) {
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  int fd = ::mkostemps(buf.data(), suffixLen, O_CLOEXEC);
  if (fd < 0) return runtime::Fail(runtime::ErrnoError(errno));
  name.assign(buf.data());
  return runtime::UniqueFd(fd);
}

// Steps after the temporary file exists; the caller removes it on failure.
Status fillAndReplace(runtime::UniqueFd fd, const std::string& tmp, const std::string& target,
                      std::string_view contents, mode_t perms) {
  if (!WriteAll(fd.Get(), contents)) return runtime::Fail(runtime::PathError("write", tmp, errno));
  if (::fsync(fd.Get()) != 0) return runtime::Fail(runtime::PathError("sync", tmp, errno));
  if (fd.Close() != 0) return runtime::Fail(runtime::PathError("close", tmp, errno));
  if (::chmod(tmp.c_str(), perms) != 0) {
    return runtime::Fail(runtime::PathError("chmod", tmp, errno));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    runtime::Error cause = runtime::ErrnoError(errno);
    return runtime::Fail(
        runtime::Wrapf(cause, "rename {} {}: {}", tmp, target, cause.Message()));
  }
  return runtime::Ok();
}

}  // namespace

Status MkdirAll(const std::string& dir, mode_t mode) {
  if (isDirectory(dir)) return runtime::Ok();
  std::string trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::string parent = dirName(trimmed);
  if (parent != trimmed && parent != "." && parent != "/") {
    if (Status st = MkdirAll(parent, mode); !st) return st;
  }
  if (::mkdir(trimmed.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have created it meanwhile.
    if (isDirectory(trimmed)) return runtime::Ok();
    return runtime::Fail(runtime::PathError("mkdir", trimmed, err));
  }
  return runtime::Ok();
}

Status WriteFileAtomic(std::string_view pathText, std::string_view contents, mode_t perms) {
  std::string path(runtime::TrimSpace(pathText));
  if (path.empty()) return runtime::Ok();

  std::string dir = dirName(path);
  if (Status st = MkdirAll(dir, 0755); !st) return st;

  const std::string pattern = dir + "/" + baseName(path) + ".";
  std::string tmp = pattern + "XXXXXX.tmp";
  auto fd = createTemp(tmp, 4);
  if (!fd) {
    return runtime::Fail(runtime::Wrapf(fd.error(), "createtemp {}*.tmp: {}", pattern,
                                        fd.error().Message()));
  }
  Status st = fillAndReplace(std::move(*fd), tmp, path, contents, perms);
  if (!st) ::unlink(tmp.c_str());
  return st;
}

bool CanWriteToDir(std::string_view dirText) {
  std::string name = std::string(dirText) + "/.write_testXXXXXX";
  auto fd = createTemp(name, 0);
  if (!fd) return false;
  fd->Reset();
  ::unlink(name.c_str());
  return true;
}

}  // namespace wexlam::ioutils
