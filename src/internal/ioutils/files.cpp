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

// "a/b" gives "a", "/a" gives "/", and "a" gives ".".
std::string dirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// "a/b" gives "b"; a path ending in '/' gives "".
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
  // mkostemps replaces the X's in place, so it needs a writable, NUL-terminated copy. suffixLen
  // counts the characters after the X's, for example 4 for ".tmp".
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
  // The data is synced before the rename, so the target name never points to contents that were
  // not written to disk. The mode is set before the rename, so the final file never appears with
  // the temporary's mode.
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

// A new file "<dir>/.<base>.<random>.tmp" created exclusively with `perm`
// (less the umask); `name` receives its path.
runtime::Result<runtime::UniqueFd> createHiddenTemp(const std::string& dir, const std::string& base,
                                                    mode_t perm, std::string& name) {
  // Each attempt draws a fresh six-character name. Up to 100 names are tried: a name clash moves
  // on to the next name, and any other open error ends the function at once.
  unsigned char rnd[6];
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (::getentropy(rnd, sizeof rnd) != 0) return runtime::Fail(runtime::ErrnoError(errno));
    std::string suffix;
    for (unsigned char c : rnd) suffix += "0123456789abcdefghijklmnopqrstuvwxyz"[c % 36];
    name = dir + "/." + base + "." + suffix + ".tmp";
    // O_EXCL with O_NOFOLLOW refuses an existing name or a symlink, so the temporary is always a
    // newly created file.
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, perm);
    if (fd >= 0) return runtime::UniqueFd(fd);
    if (errno != EEXIST) return runtime::Fail(runtime::PathError("open", name, errno));
  }
  return runtime::Fail(runtime::PathError("open", name, EEXIST));
}

// The old way: truncate the file and write it in place.
Status writeInPlace(const std::string& path, std::string_view contents, mode_t perm) {
  // Unlike the temporary route, this truncates first and does not sync, so a failed write leaves
  // the file short.
  runtime::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, perm));
  if (!fd.Valid()) return runtime::Fail(runtime::PathError("open", path, errno));
  if (!WriteAll(fd.Get(), contents)) return runtime::Fail(runtime::PathError("write", path, errno));
  if (fd.Close() != 0) return runtime::Fail(runtime::PathError("close", path, errno));
  return runtime::Ok();
}

}  // namespace

Status ReplaceFile(std::string_view pathText, std::string_view contents, mode_t newFilePerm) {
  std::string path(pathText);
  struct stat st {};
  bool exists = ::lstat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return runtime::Fail(runtime::PathError("open", path, errno));
  if (exists && S_ISLNK(st.st_mode)) {
    // Replace what the link points to, not the link.
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return runtime::Fail(runtime::PathError("open", path, errno));
    // realpath resolves the whole chain of links. The temporary is then made beside the real file
    // and renamed onto it, which leaves the link in place.
    path = real;
    ::free(real);
    exists = ::stat(path.c_str(), &st) == 0;
    if (!exists) return runtime::Fail(runtime::PathError("open", pathText, errno));
  }
  // Errors name the caller's path, not the resolved one.
  if (exists && S_ISDIR(st.st_mode)) return runtime::Fail(runtime::PathError("open", pathText, EISDIR));
  if (exists && !S_ISREG(st.st_mode)) {
    return runtime::Fail(runtime::Errorf("write {}: not a regular file", pathText));
  }

  std::string tmp;
  auto fd = createHiddenTemp(dirName(path), baseName(path), newFilePerm, tmp);
  if (!fd) {
    // A directory the process may not write to (or a name too long for a
    // temporary beside it) still allows the old in-place write; a missing
    // parent is reported by it the same way. Anything else, a full disk
    // above all, must not get as far as truncating the file.
    for (int err : {EACCES, EPERM, ENAMETOOLONG, ENOENT, ENOTDIR}) {
      if (runtime::IsErrno(fd.error(), err)) return writeInPlace(path, contents, newFilePerm);
    }
    return runtime::Fail(runtime::Wrapf(fd.error(), "write {}: {}", pathText, fd.error().Message()));
  }
  if (exists) {
    // When the old owner and group differ from the process's effective ids, fchown gives them to
    // the temporary. If that is refused, the in-place write keeps the owner instead.
    bool ownerKept = (st.st_uid == ::geteuid() && st.st_gid == ::getegid()) ||
                     ::fchown(fd->Get(), st.st_uid, st.st_gid) == 0;
    if (!ownerKept) {
      fd->Reset();
      ::unlink(tmp.c_str());
      return writeInPlace(path, contents, newFilePerm);
    }
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits of the old file.
    if (::fchmod(fd->Get(), st.st_mode & 07777) != 0) {
      const int err = errno;
      fd->Reset();
      ::unlink(tmp.c_str());
      return runtime::Fail(runtime::PathError("chmod", tmp, err));
    }
  }
  Status result = [&]() -> Status {
    if (!WriteAll(fd->Get(), contents)) return runtime::Fail(runtime::PathError("write", pathText, errno));
    if (::fsync(fd->Get()) != 0) return runtime::Fail(runtime::PathError("sync", pathText, errno));
    if (fd->Close() != 0) return runtime::Fail(runtime::PathError("close", pathText, errno));
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      return runtime::Fail(runtime::PathError("rename", pathText, errno));
    }
    return runtime::Ok();
  }();
  // On any failure the temporary is removed, so the target keeps its old contents.
  if (!result) {
    fd->Reset();
    ::unlink(tmp.c_str());
  }
  return result;
}

Status MkdirAll(const std::string& dir, mode_t mode) {
  // An existing directory, including one reached through a symlink, succeeds without its mode
  // being changed.
  if (isDirectory(dir)) return runtime::Ok();
  if (dir.empty()) return runtime::Fail(runtime::PathError("mkdir", dir, ENOENT));
  // The components from the left, so missing parents get `mode` too.
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Each pass extends the prefix to the next '/': "/a/b" tries "/a", then "/a/b". When find
    // returns npos, substr gives the whole path and the loop ends.
    pos = dir.find('/', pos + 1);
    const std::string prefix = dir.substr(0, pos);
    if (prefix.empty() || prefix == "/") continue;
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    const int err = errno;
    if (err == EEXIST && isDirectory(prefix)) continue;
    // EEXIST on something that is not a directory is reported as ENOTDIR for that component.
    return runtime::Fail(runtime::PathError("mkdir", prefix, err == EEXIST ? ENOTDIR : err));
  }
  return runtime::Ok();
}

runtime::Result<std::string> ReadWholeFile(const std::string& path, size_t maxBytes) {
  runtime::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return runtime::Fail(runtime::PathError("open", path, errno));
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return runtime::Fail(runtime::PathError("read", path, errno));
    }
    if (n == 0) return out;
    // Subtracting instead of adding avoids overflow. A file of exactly maxBytes is accepted, and
    // the final zero-length read returns it.
    if (static_cast<size_t>(n) > maxBytes - out.size()) {
      return runtime::Fail(runtime::Errorf("read {}: file larger than {} bytes", path, maxBytes));
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

Status WriteFileAtomic(std::string_view pathText, std::string_view contents, mode_t perms) {
  std::string path(runtime::TrimSpace(pathText));
  // After trimming, an empty path writes nothing and succeeds.
  if (path.empty()) return runtime::Ok();

  std::string dir = dirName(path);
  if (Status st = MkdirAll(dir, 0755); !st) return st;

  const std::string pattern = dir + "/" + baseName(path) + ".";
  // The temporary is "<path>.XXXXXX.tmp" in the target's own directory, so the rename stays inside
  // one file system. The 4 is the length of ".tmp".
  std::string tmp = pattern + "XXXXXX.tmp";
  auto fd = createTemp(tmp, 4);
  if (!fd) {
    return runtime::Fail(runtime::Wrapf(fd.error(), "createtemp {}*.tmp: {}", pattern,
                                        fd.error().Message()));
  }
  Status st = fillAndReplace(std::move(*fd), tmp, path, contents, perms);
  // Only a failure leaves the temporary to remove; after a successful rename its name no longer
  // exists.
  if (!st) ::unlink(tmp.c_str());
  return st;
}

bool CanWriteToDir(std::string_view dirText) {
  // Any failure to create the probe file, whatever its cause, counts as not writable.
  std::string name = std::string(dirText) + "/.write_testXXXXXX";
  auto fd = createTemp(name, 0);
  if (!fd) return false;
  fd->Reset();
  ::unlink(name.c_str());
  return true;
}

}  // namespace wexlam::ioutils
