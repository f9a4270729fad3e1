// The blocking HTTP/1.1 server of both programs: one task per connection on
// the shared accept loop, plain HTTP or TLS, a path router, the WebSocket
// upgrade onto the shared stream (utils/wsgate), stream routes that take the
// connection over after the request head, graceful shutdown, and the bounds
// that keep peers from holding connections: a cap on connections, a deadline
// for the request head and body, a deadline on each write, and an idle
// deadline on upgraded WebSockets. Boost.Beast stays inside server.cpp.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/httpserve/accept_loop.h"
#include "internal/httpserve/exchange.h"
#include "internal/runtime/error.h"
#include "internal/runtime/log.h"

namespace wexlam::httpserve {

// A request (head and body) must have arrived this long after the server
// began to wait for it, on a new or a kept-alive connection.
inline constexpr std::chrono::seconds kHeadTimeout{30};
// A write to a peer that stopped reading fails after this long, ending that
// connection instead of blocking its writer.
inline constexpr std::chrono::seconds kWriteTimeout{30};
// An upgraded WebSocket from which nothing arrives for this long is closed;
// after half of it without a byte the server sends a ping, which a live
// peer answers.
inline constexpr std::chrono::seconds kWebSocketIdleTimeout{60};
// Connections open at the same time, upgraded ones included.
inline constexpr size_t kMaxConnections = 256;
// Upper bound of a request head and body on plain routes.
inline constexpr size_t kMaxRequestBytes = 1 << 20;

struct TlsFiles {
  std::string certFile;  // PEM certificate chain
  std::string keyFile;   // PEM private key
};

struct Options {
  std::optional<TlsFiles> tls{};
  size_t maxRequestBytes = kMaxRequestBytes;
  // Covers the TLS handshake too.
  Clock::duration headTimeout = kHeadTimeout;
  Clock::duration writeTimeout = kWriteTimeout;
  Clock::duration webSocketIdleTimeout = kWebSocketIdleTimeout;
  size_t maxConnections = kMaxConnections;
  AtCap atCap = AtCap::kWait;
  // The "Server" header of every answer and upgrade, when not empty.
  std::string serverHeader{};
  // Logs one "request" record (method, path, status, remote) per request.
  bool logRequests = false;
};

using Handler = std::function<void(Exchange&)>;
// A route that serves the connection itself after the request head (see
// stream_route.h); it returns whether the connection may carry the next
// request. Plain HTTP only.
struct StreamRequest;
using StreamHandler = std::function<bool(StreamRequest&)>;

class Server {
 public:
  explicit Server(runtime::LoggerPtr logger, Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Routes: an exact path, or a prefix ending in "/" that matches the path
  // and everything below it (the first registered match wins). Every other
  // path answers 404, as does a handler that returns without answering.
  void HandleExact(std::string path, Handler handler);
  void HandlePrefix(std::string prefix, Handler handler);
  void HandleStreamPrefix(std::string prefix, StreamHandler handler);

  // Loads the TLS files when configured, then binds and listens (errors as
  // Listener::Listen). After Shutdown or Close it fails with
  // ErrServerClosed.
  runtime::Status Listen(const std::string& host, int port);
  // The port actually bound, 0 until Listen has succeeded. Safe from any
  // thread.
  int Port() const;

  // Accepts until Shutdown or Close; then returns ErrServerClosed.
  runtime::Status Serve();

  // Stops accepting, closes idle connections and waits up to `timeout` for
  // requests in progress. Upgraded connections are not waited for.
  runtime::Status Shutdown(Clock::duration timeout);

  // Ends every connection, upgraded ones included, and joins their tasks.
  // Safe from another thread than Serve's.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wexlam::httpserve
