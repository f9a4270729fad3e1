/*
 * Opens, accepts on and shuts down one listening TCP socket. Listen parses the host as a literal
 * IPv4 address, then as IPv6, binds and listens, and stores the descriptor and bound port only on
 * success. Accept blocks on that descriptor, Transient sorts its errors, and Shutdown wakes a
 * blocked Accept from another thread.
 */
#include "internal/httpserve/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include <fmt/format.h>

namespace wexlam::httpserve {

runtime::Status Listener::Listen(const std::string& host, int port, const std::string& what) {
  const std::string where = fmt::format("{} tcp {}:{}", what, host, port);
  // Checked before the cast to uint16_t, so 65536 fails here instead of wrapping round to port 0.
  if (port < 0 || port > 65535) return runtime::Fail(runtime::NewError(where + ": bind: invalid port"));
  sockaddr_storage addr{};
  socklen_t len = 0;
  // Both views alias the zeroed storage; only the family that parses is filled in, and len takes
  // that family's size.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(*v4);
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(*v6);
  } else {
    return runtime::Fail(runtime::Errorf("{}: invalid address", where));
  }
  runtime::UniqueFd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return runtime::Fail(runtime::Wrap(runtime::ErrnoError(errno), where + ": socket"));
  const int one = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    return runtime::Fail(runtime::Wrap(runtime::ErrnoError(errno), where + ": bind"));
  }
  if (::listen(fd.Get(), SOMAXCONN) != 0) {
    return runtime::Fail(runtime::Wrap(runtime::ErrnoError(errno), where + ": listen"));
  }
  // Reading the bound address back yields the system-chosen port when port was 0; if getsockname
  // fails, port_ keeps its old value.
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof(bound);
  if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&bound), &boundLen) == 0) {
    port_ = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                       : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  }
  // Stored last, so a failed Listen leaves Open false.
  fd_ = std::move(fd);
  return runtime::Ok();
}

runtime::Result<runtime::UniqueFd> Listener::Accept() {
  runtime::UniqueFd fd(::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!fd.Valid()) return runtime::Fail(runtime::ErrnoError(errno));
  return fd;
}

bool Listener::Transient(const runtime::Error& err) {
  for (int e : {EINTR, ECONNABORTED, EMFILE, ENFILE, ENOBUFS, ENOMEM}) {
    if (runtime::IsErrno(err, e)) return true;
  }
  return false;
}

void Listener::Shutdown() {
  if (fd_.Valid()) ::shutdown(fd_.Get(), SHUT_RDWR);
}

}  // namespace wexlam::httpserve
