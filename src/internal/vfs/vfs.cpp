#include "internal/vfs/vfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "internal/runtime/unique_fd.h"

namespace wexlam::vfs {
namespace {

using runtime::Fail;
using runtime::PathError;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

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

runtime::Result<std::vector<DirEntry>> ReadDir(std::string_view path) {
  auto fd = Open(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return Fail(fd.error());
  DirPtr dir(::fdopendir(fd->Get()));
  if (!dir) return Fail(PathError("fdopendir", path, errno));
  fd->Release();  // now owned by dir

  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return Fail(PathError("readdirent", path, errno));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      // Some file systems do not report the kind while listing.
      struct stat st {};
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
  if (::mkdir(std::string(path).c_str(), perm) != 0) return Fail(PathError("mkdir", path, errno));
  return runtime::Ok();
}

runtime::Result<std::string> ReadFile(std::string_view path) {
  auto fd = Open(path, O_RDONLY);
  if (!fd) return Fail(fd.error());
  std::string data;
  struct stat st {};
  if (::fstat(fd->Get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd->Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

runtime::Status WriteFile(std::string_view path, std::string_view data, mode_t perm) {
  auto fd = Open(path, O_WRONLY | O_CREAT | O_TRUNC, perm);
  if (!fd) return Fail(fd.error());
  while (!data.empty()) {
    const ssize_t n = ::write(fd->Get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (fd->Close() != 0) return Fail(PathError("close", path, errno));
  return runtime::Ok();
}

}  // namespace wexlam::vfs
