// What a route handler of the server sees: the request, a way to answer it,
// and a way to take the connection over as a WebSocket. No Boost.Beast types
// appear here, so handlers compile cheaply.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/runtime/context.h"
#include "internal/runtime/error.h"

namespace wexlam::httpserve {

struct Request {
  std::string method;
  std::string target;  // path and query as received
  std::string path;    // the target's path, still percent-encoded
  std::string query;   // the target's query without "?", still encoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remoteAddress;  // "ip:port" of the peer

  // The first header of that name (case-insensitive), or nullopt.
  std::optional<std::string_view> Header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string contentType;
  std::string body;
  // When set, the file at this path is streamed as the body and `body` is
  // ignored (large downloads are never held in memory).
  std::string bodyFile;
  std::vector<std::pair<std::string, std::string>> headers;
};

// One WebSocket message.
struct WsMessage {
  bool text = false;
  std::string data;
};

// A connection taken over by a WebSocket upgrade: one reader thread and any
// number of writer threads at once. A write that makes no progress for the
// server's write time-out fails and ends the connection, so a peer that
// stopped reading cannot block a writer; a peer from which nothing arrives
// for the idle time-out (pings unanswered included) loses the connection.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  virtual runtime::Result<WsMessage> Read() = 0;
  // Sends the concatenation of `data` and `more` as one message.
  virtual runtime::Status Write(bool text, std::string_view data, std::string_view more = {}) = 0;
  // Sends a close frame (best effort) and ends the connection.
  virtual void Close() = 0;
  // Ends the connection without a closing handshake; safe from any thread,
  // idempotent; blocked reads and writes fail.
  virtual void Shutdown() = 0;
};

// The error of Read and Write after Shutdown.
extern const runtime::Error ErrClosedConn;  // "use of closed network connection"

class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual const Request& Req() const = 0;
  // Ends when the server is closed.
  virtual const runtime::Context& Context() const = 0;
  virtual runtime::Status Respond(const Response& response) = 0;
  runtime::Status Respond(int status, std::string contentType, std::string body) {
    return Respond(Response{status, std::move(contentType), std::move(body), {}, {}});
  }
  virtual bool Responded() const = 0;
  // Accepts a WebSocket upgrade of this request. The connection belongs to
  // the handler until the handler returns; then the server ends it. A
  // request that is not an upgrade is answered 400 and fails here.
  // `maxMessageBytes` bounds one received message.
  virtual runtime::Result<std::shared_ptr<WebSocket>> UpgradeWebSocket(size_t maxMessageBytes) = 0;
};

}  // namespace wexlam::httpserve
