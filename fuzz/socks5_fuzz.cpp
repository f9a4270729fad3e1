// Feeds arbitrary client bytes to the SOCKS5 negotiation over a socket
// pair. The connector always fails, so a well-formed CONNECT ends with the
// host-unreachable reply and nothing leaves the process.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "internal/vns/socks5.h"

namespace {

using namespace wexlam;

vns::socks5ProxyServer& Server() {
  static auto* server = [] {
    auto listener = vns::ListenTCP("127.0.0.1", 0);
    if (!listener) __builtin_trap();
    return new vns::socks5ProxyServer(
        std::make_shared<const runtime::Logger>(), std::move(*listener),
        [](const runtime::Context&, const std::string&, int) -> runtime::Result<runtime::UniqueFd> {
          return runtime::Fail(runtime::NewError("connect: connection refused"));
        });
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;  // stays within one socket buffer
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  runtime::UniqueFd peer(fds[1]);
  auto conn = ioutils::StreamConn::Wrap(runtime::UniqueFd(fds[0]));
  if (!conn) return 0;
  const int sndbuf = 256 * 1024;
  ::setsockopt(peer.Get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  if (::send(peer.Get(), data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) return 0;
  ::shutdown(peer.Get(), SHUT_WR);
  (void)Server().negotiate(**conn);
  return 0;
}
