/*
 * Implements the workspace file operations on POSIX calls. Each entry point first refuses a path
 * holding a NUL byte. Each open goes through a helper that adds O_CLOEXEC and retries on EINTR.
 * Every failure becomes a path error that carries the errno. Listing hands its descriptor to a DIR
 * stream and sorts the names; reading checks the file's kind and enforces the byte limit both
 * before and during the read; writing delegates to the replace helper.
 */
#include "internal/vfs/vfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "internal/ioutils/files.h"
#include "internal/runtime/filepath.h"
#include "internal/runtime/unique_fd.h"

namespace wexlam::vfs {
namespace {

using runtime::Fail;
using runtime::PathError;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Close-on-exec keeps the descriptor out of programs started by exec. The call is retried when a
// signal interrupts it. perm only matters when flags create the file.
runtime::Result<runtime::UniqueFd> Open(std::string_view path, int flags, mode_t perm = 0) {
  const std::string p(path);
  int fd;
  do {
    fd = ::open(p.c_str(), flags | O_CLOEXEC, perm);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathError("open", path, errno));
  return runtime::UniqueFd(fd);
}

}  // namespace

const runtime::Error ErrNotRegularFile = runtime::NewError("not a regular file");
const runtime::Error ErrFileTooLarge = runtime::NewError("file too large");

runtime::Result<std::vector<DirEntry>> ReadDir(std::string_view path) {
  if (auto st = runtime::CheckNoNul(path); !st) return Fail(st.error());
  auto fd = Open(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return Fail(fd.error());
  // If fdopendir fails, fd still owns the descriptor and closes it on return.
  DirPtr dir(::fdopendir(fd->Get()));
  if (!dir) return Fail(PathError("fdopendir", path, errno));
  // After fdopendir succeeds, the DIR stream owns the descriptor; releasing it from the UniqueFd
  // keeps it from being closed twice.
  fd->Release();  // now owned by dir

  std::vector<DirEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on error; clearing errno first is the only way to
    // tell them apart.
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return Fail(PathError("readdirent", path, errno));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // d_type describes the entry itself, so a symbolic link reports DT_LNK and does not count as a
    // directory.
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      // Some file systems do not report the kind while listing.
      struct stat st {};
      // AT_SYMLINK_NOFOLLOW keeps the same rule in the fallback: the link's own mode is checked,
      // not its target's.
      if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed since it was listed
        return Fail(PathError("lstat", std::string(path) + "/" + std::string(name), errno));
      }
      isDir = S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), isDir});
  }
  // std::string compares as unsigned bytes: upper case before lower case.
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

runtime::Status Mkdir(std::string_view path, mode_t perm) {
  if (auto st = runtime::CheckNoNul(path); !st) return st;
  if (::mkdir(std::string(path).c_str(), perm) != 0) return Fail(PathError("mkdir", path, errno));
  return runtime::Ok();
}

runtime::Result<std::string> ReadFile(std::string_view path, size_t maxBytes) {
  if (auto st = runtime::CheckNoNul(path); !st) return Fail(st.error());
  // O_NONBLOCK: opening a named pipe for reading would otherwise wait for a
  // writer; the kind is checked before anything is read.
  auto fd = Open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return Fail(fd.error());
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0) return Fail(PathError("stat", path, errno));
  // A directory gets EISDIR, so the message reads as the system's own "is a directory".
  if (S_ISDIR(st.st_mode)) return Fail(PathError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) {
    return Fail(runtime::Wrapf(ErrNotRegularFile, "read {}: {}", path, ErrNotRegularFile.Message()));
  }
  auto tooLarge = [&] {
    return Fail(runtime::Wrapf(ErrFileTooLarge, "read {}: {} (the limit is {} bytes)", path,
                               ErrFileTooLarge.Message(), maxBytes));
  };
  // Rejects early by the reported size; a file of exactly maxBytes still passes.
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return tooLarge();
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));
  // The size is counted again while reading: a file can grow after fstat,
  // and some (under /proc) report a size of 0.
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd->Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    // Checked before appending, so data never grows past maxBytes. With maxBytes 10 and reads of 8
    // then 4 bytes, the second read fails at 12.
    if (data.size() + static_cast<size_t>(n) > maxBytes) return tooLarge();
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

runtime::Status WriteFile(std::string_view path, std::string_view data, mode_t perm) {
  if (auto st = runtime::CheckNoNul(path); !st) return st;
  return ioutils::ReplaceFile(path, data, perm);
}

}  // namespace wexlam::vfs
