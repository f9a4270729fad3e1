// A small HTTP/1.1 server on blocking sockets: one task per connection, a
// path router, WebSocket upgrade, and graceful shutdown.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/socket_connection.h"
#include "internal/runtime/context.h"
#include "internal/runtime/error.h"
#include "internal/runtime/log.h"

namespace wexlam::core {

// The result of Serve after Shutdown or Close.
extern const runtime::Error ErrServerClosed;  // "http: Server closed"

// One request on one connection, handed to a route's handler on the
// connection's task.
class HttpExchange {
 public:
  virtual ~HttpExchange() = default;
  virtual std::string_view Method() const = 0;
  virtual std::string_view Target() const = 0;  // path and query as received
  virtual std::string_view Path() const = 0;
  virtual std::optional<std::string_view> Header(std::string_view name) const = 0;
  // Ends when the connection ends or the server is closed.
  virtual const runtime::Context& Context() const = 0;

  virtual runtime::Status Respond(int status, std::string_view contentType, std::string_view body) = 0;

  // Upgrades the connection to a WebSocket. A refused or failed upgrade has
  // already been answered when the error comes back. `maxMessageBytes`
  // bounds the size of one received message.
  virtual runtime::Result<std::shared_ptr<SocketConnection>> UpgradeWebSocket(std::string sessionID,
                                                                             size_t maxMessageBytes) = 0;
};

using HttpHandler = std::function<void(HttpExchange&)>;

// A route that serves the connection itself after the request head (see
// http_stream_route.h); it returns whether the connection may carry the
// next request.
struct HttpStreamRequest;
using HttpStreamHandler = std::function<bool(HttpStreamRequest&)>;

// Bounds of the agent's HTTP server (see HttpServerOptions).
inline constexpr std::chrono::seconds kHttpRequestReadTimeout{30};
inline constexpr size_t kHttpMaxConnections = 256;

struct HttpServerOptions {
  // A write to a peer that stopped reading fails after this long, ending
  // that connection instead of blocking its writer forever.
  runtime::Clock::duration writeTimeout = std::chrono::seconds(30);
  // Upper bound of a request head and body on plain HTTP routes.
  size_t maxRequestBytes = 1 << 20;
  // A request (head and body) must have arrived this long after the server
  // began to wait for it, on a new or a kept-alive connection; otherwise the
  // connection is closed. A peer that opens connections and sends nothing,
  // or a byte at a time, cannot hold them for ever.
  runtime::Clock::duration requestReadTimeout = kHttpRequestReadTimeout;
  // Connections open at the same time, upgraded ones included. At the cap
  // the server accepts no more until one ends; new peers wait in the
  // listen queue.
  size_t maxConnections = kHttpMaxConnections;
};

class HttpServer {
 public:
  explicit HttpServer(runtime::LoggerPtr logger, HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Routes: an exact path, or a prefix ending in "/" that matches the path
  // and everything below it. Every other path answers 404.
  void HandleExact(std::string path, HttpHandler handler);
  void HandlePrefix(std::string prefix, HttpHandler handler);
  // A prefix route whose handler streams the body and the answer itself.
  void HandleStreamPrefix(std::string prefix, HttpStreamHandler handler);

  // Binds and listens; errors read like "listen tcp 127.0.0.1:17080: bind:
  // address already in use". A port outside 0..65535 fails the same way
  // ("bind: invalid port"); port 0 lets the system choose. After Shutdown or
  // Close it fails with ErrServerClosed.
  runtime::Status Listen(const std::string& host, int port);
  // The port actually bound, 0 until Listen has succeeded. Safe from any
  // thread.
  int Port() const;

  // Accepts until Shutdown or Close; then returns ErrServerClosed. A
  // connection whose task cannot be started is closed at once (and logged);
  // the server goes on.
  runtime::Status Serve();

  // Stops accepting, closes idle connections and waits up to `timeout` for
  // requests in progress. Upgraded WebSocket connections are not waited for.
  runtime::Status Shutdown(runtime::Clock::duration timeout);

  // Ends every connection, upgraded ones included, and joins their tasks.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wexlam::core
