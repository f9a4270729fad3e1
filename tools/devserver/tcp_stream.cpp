/*
 * Wraps a socket so that a blocking read can be woken. Read polls the socket together with an
 * eventfd; SetReadDeadline and Abort change atomic state and then write the eventfd, so a waiting
 * Read loops and rechecks the abort flag and the deadline. Writes use plain blocking sends.
 */
#include "tools/devserver/tcp_stream.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

namespace wexlam::devserver {

runtime::Result<std::unique_ptr<TcpStream>> TcpStream::Wrap(runtime::UniqueFd fd) {
  runtime::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Valid()) return runtime::Fail(runtime::Wrap(runtime::ErrnoError(errno), "eventfd"));
  return std::unique_ptr<TcpStream>(new TcpStream(std::move(fd), std::move(wake)));
}

runtime::Result<size_t> TcpStream::Read(char* buf, size_t size) {
  for (;;) {
    if (aborted_.load()) return runtime::Fail(runtime::NewError("connection aborted"));
    int timeoutMs = -1;
    if (const auto deadline = readDeadline_.load(); deadline != 0) {
      // The deadline is stored as clock ticks; e.g. 1.2 ms left rounds up to a 2 ms poll timeout,
      // so poll does not return before the deadline.
      const auto left = runtime::Clock::time_point(runtime::Clock::duration(deadline)) - runtime::Clock::now();
      if (left <= runtime::Clock::duration::zero()) return runtime::Fail(runtime::NewError("read deadline exceeded"));
      timeoutMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd fds[2] = {{fd_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
    const int r = ::poll(fds, 2, timeoutMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      return runtime::Fail(runtime::ErrnoError(errno));
    }
    if (fds[1].revents != 0) {
      eventfd_t ignored;
      (void)::eventfd_read(wake_.Get(), &ignored);
      continue;  // the deadline or the abort flag changed: look again
    }
    if (fds[0].revents == 0) continue;
    // MSG_DONTWAIT keeps recv from blocking if the readiness has gone; EAGAIN then loops back to
    // poll.
    const ssize_t n = ::recv(fd_.Get(), buf, size, MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    return runtime::Fail(runtime::ErrnoError(errno));
  }
}

runtime::Status TcpStream::WriteAll(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE; a partial send
    // loops on the rest.
    const ssize_t n = ::send(fd_.Get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return runtime::Fail(runtime::ErrnoError(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return runtime::Ok();
}

void TcpStream::CloseWrite() { ::shutdown(fd_.Get(), SHUT_WR); }

void TcpStream::SetReadDeadline(runtime::Clock::time_point deadline) {
  // Zero means no deadline, so a deadline at the clock's epoch is stored as 1 tick, which has
  // already passed.
  readDeadline_.store(std::max<runtime::Clock::rep>(1, deadline.time_since_epoch().count()));
  wakeReader();
}

void TcpStream::Abort() {
  aborted_.store(true);
  ::shutdown(fd_.Get(), SHUT_RDWR);
  wakeReader();
}

void TcpStream::wakeReader() { (void)::eventfd_write(wake_.Get(), 1); }

}  // namespace wexlam::devserver
