// An advisory lock that one process holds on a file for as long as it runs,
// to keep a second process from doing the same work at the same time.
#pragma once

#include <string>
#include <string_view>

#include "internal/runtime/error.h"
#include "internal/runtime/unique_fd.h"

namespace wexlam::ioutils {

// In the chain of the error TryLockFile returns when another process holds
// the lock.
extern const runtime::Error ErrLockHeld;

// A held lock. The kernel releases it when the holder closes the file or
// ends in any way (a crash or SIGKILL included), so a lock is never left
// behind by a process that is gone. The file itself stays.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(runtime::UniqueFd fd) : fd_(std::move(fd)) {}
  bool Held() const { return fd_.Valid(); }
  void Release() { fd_.Reset(); }

 private:
  runtime::UniqueFd fd_;
};

// Takes the exclusive lock on `path` without waiting, creating the file
// (0600) and its missing parents (0700). On success `holderNote` (for
// example "pid 12, port 17091") replaces the file's content, so that a
// process refused later can say who holds it. When another process holds
// the lock, fails with ErrLockHeld, whose wrapping message is that holder's
// note ("" when it has not written one yet).
runtime::Result<FileLock> TryLockFile(const std::string& path, std::string_view holderNote);

// The note of the holder in an error from TryLockFile, or "".
std::string LockHolderNote(const runtime::Error& err);

}  // namespace wexlam::ioutils
