#include "internal/process/pipe_io.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace wexlam::process {

ssize_t WriteNoSigpipe(int fd, const void* data, size_t size) {
  // SIGPIPE is sent to the writing thread; block it here, and if this write
  // raised it, take it off the pending set before unblocking. A SIGPIPE that
  // was already pending for another reason is left alone.
  sigset_t pipeSet, oldMask, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);
  ssize_t n = ::write(fd, data, size);
  int savedErrno = errno;
  if (n < 0 && savedErrno == EPIPE && !wasPending) {
    struct timespec zero{};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  errno = savedErrno;
  return n;
}

bool SetNonBlocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

}  // namespace wexlam::process
