// Blocking whole-buffer reads and writes on sockets for the byte movers of
// the comparison scripts (socks5_bench, stream_bench), so that every path
// they compare moves its bytes with the same loop.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace wexlam::bench {

// The size of one read or write of a bulk copy.
inline constexpr size_t kChunk = 256 * 1024;

[[noreturn]] inline void Die(const char* what) {
  std::perror(what);
  std::exit(1);
}

// Exactly n bytes; false on an error or an early end of the stream.
inline bool ReadFull(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// All n bytes; false on an error (a closed peer gives no SIGPIPE).
inline bool WriteFull(int fd, const void* buf, size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace wexlam::bench
