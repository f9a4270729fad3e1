// The client side of a WebSocket over plain TCP (ws) or TLS (wss): custom
// request headers, an HTTP CONNECT proxy taken from the environment, one
// time limit over the whole opening (connect, proxy, TLS, upgrade), the
// answer of a refused upgrade, and cancellation through a Context.
//
// Once open, one reader and any number of writers may use the stream at the
// same time (see SharedWebSocket), over TCP and TLS alike.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/socket_connection.h"
#include "core/ws_client_proxy.h"
#include "internal/ioutils/tls_config.h"
#include "internal/runtime/context.h"
#include "internal/runtime/error.h"

namespace wexlam::core {

// Limit of the whole opening handshake.
inline constexpr std::chrono::seconds kWsHandshakeTimeout{45};

// TCP keepalive for long-lived connections: a peer that vanished without a
// FIN or RST is noticed after about idle + interval * count seconds, and
// data left unacknowledged for the user timeout ends the connection.
inline constexpr std::chrono::seconds kTcpKeepIdle{15};
inline constexpr std::chrono::seconds kTcpKeepInterval{5};
inline constexpr int kTcpKeepCount = 3;
inline constexpr std::chrono::milliseconds kTcpUserTimeout{30000};

struct WsDialOptions {
  // Request headers, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  ioutils::TlsConfig tls;
  runtime::Clock::duration handshakeTimeout = kWsHandshakeTimeout;
  ProxyEnv proxyEnv = ProcessProxyEnv();
  // Sets the keepalive and user-timeout options above on the socket.
  bool keepalive = false;
  // Size of the buffer in which outgoing (masked) frames are assembled.
  size_t writeBufferBytes = 128 * 1024;
  // Largest message accepted from the server; a larger one fails the read
  // (and so the connection). Zero: no limit.
  size_t readMessageMax = 0;
};

// What the server answered when it refused the upgrade.
struct WsRefusal {
  int status = 0;
  std::string body;
};

class WsClientStream : public SocketConnection::Stream {
 public:
  // Bounds each later Write: when one takes longer (the peer stopped
  // reading), the stream is shut down and the write fails. Zero: no bound.
  virtual void SetWriteTimeout(runtime::Clock::duration timeout) = 0;
};

// The error of an upgrade the server refused (its answer goes to `refusal`).
extern const runtime::Error ErrBadHandshake;  // "websocket: bad handshake"

// Opens the WebSocket at `url` (ws:// or wss://). On a refused upgrade the
// error wraps ErrBadHandshake and `refusal` (when given) receives the
// answer's status and body. Ending `ctx` aborts the opening at once (the
// error is then the context's); exceeding the handshake limit fails with
// "websocket: handshake timed out". Certificate failures come back as
// ioutils::CertificateError.
runtime::Result<std::unique_ptr<WsClientStream>> DialWebSocket(const runtime::Context& ctx, std::string_view url,
                                                              const WsDialOptions& options,
                                                              std::optional<WsRefusal>* refusal = nullptr);

// Sets SO_KEEPALIVE with the intervals above and TCP_USER_TIMEOUT.
runtime::Status SetTcpKeepalive(int fd);

}  // namespace wexlam::core
