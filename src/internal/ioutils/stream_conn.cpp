/*
 * Wraps a socket with an eventfd so another thread can end a blocked Read. Read polls both
 * descriptors and reloads the atomic deadline on each round. SetReadDeadline stores a new deadline
 * and writes the eventfd, so a waiting Read recomputes its timeout or fails. Abort sets the
 * deadline to now and shuts the socket down.
 */
#include "internal/ioutils/stream_conn.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace wexlam::ioutils {

namespace {

const runtime::Error kDeadlineExceeded = runtime::NewError("i/o timeout");

}  // namespace

runtime::Result<std::unique_ptr<StreamConn>> StreamConn::Wrap(runtime::UniqueFd fd) {
  runtime::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Valid()) return runtime::Fail(runtime::Wrap(runtime::ErrnoError(errno), "eventfd"));
  return std::unique_ptr<StreamConn>(new StreamConn(std::move(fd), std::move(wake)));
}

runtime::Result<size_t> StreamConn::Read(char* buf, size_t size) {
  for (;;) {
    int timeoutMs = -1;
    if (const auto d = readDeadline_.load(); d != 0) {
      // The deadline is kept as clock ticks since the epoch. The remainder is rounded up to whole
      // milliseconds so poll never returns before the deadline.
      const auto left = runtime::Clock::time_point(runtime::Clock::duration(d)) - runtime::Clock::now();
      if (left <= runtime::Clock::duration::zero()) return runtime::Fail(kDeadlineExceeded);
      timeoutMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd fds[2] = {{fd_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
    const int rc = ::poll(fds, 2, timeoutMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return runtime::Fail(runtime::ErrnoError(errno));
    }
    if (fds[1].revents != 0) {
      eventfd_t ignored;
      (void)::eventfd_read(wake_.Get(), &ignored);
      continue;  // the deadline changed: look at it again
    }
    if (fds[0].revents == 0) continue;  // timed out: the check above decides
    // MSG_DONTWAIT keeps recv from blocking if the readiness poll reported no longer holds. EAGAIN
    // then loops back to poll with the deadline checked again.
    const ssize_t n = ::recv(fd_.Get(), buf, size, MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return runtime::Fail(runtime::ErrnoError(errno));
  }
}

runtime::Status StreamConn::WriteAll(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd_.Get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return runtime::Fail(runtime::ErrnoError(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return runtime::Ok();
}

void StreamConn::CloseWrite() { ::shutdown(fd_.Get(), SHUT_WR); }

void StreamConn::SetReadDeadline(runtime::Clock::time_point deadline) {
  // At least 1, because 0 means no deadline; a deadline at the clock's epoch therefore still
  // counts as set.
  readDeadline_.store(std::max<runtime::Clock::rep>(1, deadline.time_since_epoch().count()));
  wakeReader();
}

void StreamConn::Abort() {
  SetReadDeadline(runtime::Clock::now());
  ::shutdown(fd_.Get(), SHUT_RDWR);
}

void StreamConn::wakeReader() { (void)::eventfd_write(wake_.Get(), 1); }

}  // namespace wexlam::ioutils
