/*
 * Writes a file atomically through a directory descriptor that is checked before anything is
 * created in it. OpenPrivateDir creates the directory and opens it without following a link. It
 * requires the effective user as owner and clears any group or other bits. WritePrivateFileAtomic
 * then creates, fills, syncs and renames the temporary file relative to that descriptor.
 */
#include "internal/ioutils/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

#include <fmt/format.h>

#include "internal/ioutils/console.h"
#include "internal/ioutils/files.h"
#include "internal/runtime/quote.h"
#include "internal/runtime/unique_fd.h"

namespace wexlam::ioutils {

namespace {

using runtime::Status;
using runtime::UniqueFd;

// Missing parents come from MkdirAll with 0700, less the umask. Only the last component is opened
// without following links and checked for owner and mode.
runtime::Result<UniqueFd> OpenPrivateDir(const std::string& dir) {
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Status st = MkdirAll(dir.substr(0, slash), 0700); !st) return runtime::Fail(st.error());
  }
  // EEXIST also covers a file or symbolic link of that name; the open below, with O_NOFOLLOW and
  // O_DIRECTORY, refuses those.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return runtime::Fail(runtime::PathError("mkdir", dir, errno));
  }
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) return runtime::Fail(runtime::PathError("open", dir, errno));
  struct stat st{};
  if (::fstat(fd.Get(), &st) != 0) return runtime::Fail(runtime::PathError("stat", dir, errno));
  if (st.st_uid != ::geteuid()) {
    return runtime::Fail(runtime::Errorf("{}: directory is owned by another user", dir));
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.Get(), 0700) != 0) {
    return runtime::Fail(runtime::PathError("chmod", dir, errno));
  }
  return fd;
}

}  // namespace

Status WritePrivateFileAtomic(std::string_view pathText, std::string_view contents) {
  std::string path(runtime::TrimSpace(pathText));
  if (path.empty()) return runtime::Ok();
  size_t slash = path.find_last_of('/');
  // Example: "a/b/c" gives dir "a/b" and base "c", "/c" gives "/", and a bare "c" gives ".".
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

  auto dirFd = OpenPrivateDir(dir);
  if (!dirFd) return runtime::Fail(dirFd.error());

  std::random_device rd;
  std::string tmp;
  UniqueFd fd;
  // A name collision (EEXIST) retries with a new random suffix, up to 100 times; any other open
  // error stops at once.
  for (int attempt = 0; attempt < 100 && !fd.Valid(); ++attempt) {
    tmp = fmt::format("{}.{:08x}.tmp", base, rd());
    fd.Reset(::openat(dirFd->Get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.Valid() && errno != EEXIST) return runtime::Fail(runtime::PathError("open", dir + "/" + tmp, errno));
  }
  if (!fd.Valid()) return runtime::Fail(runtime::PathError("open", dir + "/" + tmp, EEXIST));

  auto fail = [&](std::string_view op, int err) {
    ::unlinkat(dirFd->Get(), tmp.c_str(), 0);
    return runtime::Fail(runtime::PathError(op, dir + "/" + tmp, err));
  };
  // Exactly 0600, whatever the umask.
  if (::fchmod(fd.Get(), 0600) != 0) return fail("chmod", errno);
  if (!WriteAll(fd.Get(), contents)) return fail("write", errno);
  if (::fsync(fd.Get()) != 0) return fail("sync", errno);
  if (fd.Close() != 0) return fail("close", errno);
  // Both names are relative to the checked directory descriptor, so the rename stays in the
  // directory that was verified.
  if (::renameat(dirFd->Get(), tmp.c_str(), dirFd->Get(), base.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dirFd->Get(), tmp.c_str(), 0);
    runtime::Error cause = runtime::ErrnoError(err);
    return runtime::Fail(runtime::Wrapf(cause, "rename {} {}: {}", tmp, path, cause.Message()));
  }
  return runtime::Ok();
}

}  // namespace wexlam::ioutils
