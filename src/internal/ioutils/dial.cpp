/*
 * Resolves a host name and tries each returned address in order until a TCP connect succeeds. A
 * SocketInterrupter tied to the context breaks a connect that is blocked when the context ends.
 * DialTCP wraps the socket from DialTCPSocket in a StreamConn. When every address fails, the error
 * from the last attempt is returned under a "dial tcp host:port" prefix.
 */
#include "internal/ioutils/dial.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/ioutils/socket_interrupter.h"

namespace wexlam::ioutils {

runtime::Result<std::unique_ptr<StreamConn>> DialTCP(const runtime::Context& ctx, const std::string& host, int port) {
  auto fd = DialTCPSocket(ctx, host, port);
  if (!fd) return runtime::Fail(fd.error());
  return StreamConn::Wrap(std::move(*fd));
}

runtime::Result<runtime::UniqueFd> DialTCPSocket(const runtime::Context& ctx, const std::string& host, int port) {
  // A host that contains ':' is taken as an IPv6 literal and is bracketed in messages, e.g. "dial
  // tcp [::1]:80".
  const bool bracket = host.find(':') != std::string::npos;
  const std::string where = fmt::format("dial tcp {}{}{}:{}", bracket ? "[" : "", host, bracket ? "]" : "", port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return runtime::Fail(runtime::Errorf("{}: lookup {}: {}", where, host, gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(res, &::freeaddrinfo);

  SocketInterrupter interrupter;
  runtime::DoneCallback onDone = ctx.OnDone([&interrupter] { interrupter.Fire(); });
  // Reported only if the address list yields nothing that updates it.
  int lastErr = ECONNREFUSED;
  for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    runtime::UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.Valid()) {
      lastErr = errno;
      continue;
    }
    interrupter.Watch(fd.Get());
    int rc;
    do {
      rc = ::connect(fd.Get(), ai->ai_addr, ai->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    // errno is saved at once, because Watch and the context check may overwrite it.
    const int err = errno;
    interrupter.Watch(-1);  // before fd can be closed and its number reused
    // This check comes after the connect, so an attempt cut short by the context reports the
    // context's error rather than the failed connect.
    if (ctx.Done()) return runtime::Fail(*ctx.Err());
    if (rc != 0) {
      lastErr = err;
      continue;
    }
    const int one = 1;
    ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  runtime::Error cause = runtime::ErrnoError(lastErr);
  return runtime::Fail(runtime::Wrapf(cause, "{}: connect: {}", where, cause.Message()));
}

}  // namespace wexlam::ioutils
