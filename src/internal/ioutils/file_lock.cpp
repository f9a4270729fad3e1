/*
 * Takes a non-blocking exclusive flock on a file and, once it is held, replaces the file's content
 * with a holder note. A refused process reads that note back and carries it in a HolderNoteError
 * whose cause is ErrLockHeld. LockHolderNote then recovers the note from the error.
 */
#include "internal/ioutils/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "internal/ioutils/files.h"
#include "internal/runtime/filepath.h"

namespace wexlam::ioutils {

namespace {

// The longest holder note read back; notes are one short line.
constexpr size_t kMaxNoteBytes = 256;

// The message and the cause both come from ErrLockHeld, which puts ErrLockHeld in the error chain.
// The holder's text is available only through Note.
class HolderNoteError final : public runtime::ErrorNode {
 public:
  explicit HolderNoteError(std::string note) : note_(std::move(note)) {}
  std::string Message() const override { return ErrLockHeld.Message(); }
  const runtime::Error* Cause() const override { return &ErrLockHeld; }
  const std::string& Note() const { return note_; }

 private:
  std::string note_;
};

std::string readNote(int fd) {
  char buf[kMaxNoteBytes];
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  // A failed read or an empty file gives an empty note. At most 256 bytes are read, and trailing
  // newlines and NUL bytes are removed.
  if (n <= 0) return {};
  std::string note(buf, static_cast<size_t>(n));
  while (!note.empty() && (note.back() == '\n' || note.back() == '\0')) note.pop_back();
  return note;
}

}  // namespace

const runtime::Error ErrLockHeld = runtime::NewError("the lock is held by another process");

runtime::Result<FileLock> TryLockFile(const std::string& path, std::string_view holderNote) {
  if (auto st = MkdirAll(runtime::DirPath(path), 0700); !st) return runtime::Fail(st.error());
  runtime::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.Valid()) return runtime::Fail(runtime::PathError("open", path, errno));
  int rc;
  do {
    rc = ::flock(fd.Get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // EWOULDBLOCK means another process holds the lock. The note is still read through this
    // descriptor, because flock does not stop reads.
    if (errno == EWOULDBLOCK) return runtime::Fail(runtime::MakeError<HolderNoteError>(readNote(fd.Get())));
    return runtime::Fail(runtime::PathError("flock", path, errno));
  }
  // Best effort: the note only improves the message of a refused process.
  if (::ftruncate(fd.Get(), 0) == 0) {
    // The file is truncated first, so a shorter note does not leave the end of an older note
    // behind it.
    const std::string note = std::string(holderNote) + "\n";
    (void)::pwrite(fd.Get(), note.data(), note.size(), 0);
  }
  return FileLock(std::move(fd));
}

std::string LockHolderNote(const runtime::Error& err) {
  const auto* node = runtime::As<HolderNoteError>(err);
  return node != nullptr ? node->Note() : std::string();
}

}  // namespace wexlam::ioutils
