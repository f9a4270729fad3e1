// The transport-neutral view of one HTTP request that route handlers see:
// the request, a way to answer it, and a way to take the connection over as
// a WebSocket. No Boost.Beast types appear here, so handlers compile cheaply.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/runtime/context.h"
#include "internal/runtime/error.h"

namespace wexlam::devserver {

struct Request {
  std::string method;
  std::string target;  // path and query as received
  std::string path;    // the target's path, still percent-encoded
  std::string query;   // the target's query without "?", still encoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remoteAddress;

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

// A connection taken over by a WebSocket upgrade. Reads and writes may run
// on different threads (one reader, writers serialised by the caller);
// Shutdown may be called from any thread and ends blocked reads and writes.
class WebSocketConn {
 public:
  virtual ~WebSocketConn() = default;
  virtual runtime::Result<WsMessage> Read() = 0;
  // A write that makes no progress for the server's I/O time-out fails and
  // ends the connection, so a peer that stopped reading cannot block it.
  virtual runtime::Status Write(bool text, std::string_view data) = 0;
  // Sends a close frame (best effort) and ends the connection.
  virtual void Close() = 0;
  virtual void Shutdown() = 0;
};

class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual const Request& Req() const = 0;
  // Ends when the connection ends or the server closes.
  virtual const runtime::Context& Context() const = 0;
  virtual runtime::Status Respond(const Response& response) = 0;
  virtual bool Responded() const = 0;
  // Accepts a WebSocket upgrade of this request. The connection belongs to
  // the handler until the handler returns; then the server ends it. A
  // request that is not an upgrade is answered 400 and fails here.
  // `maxMessageBytes` bounds one received message.
  virtual runtime::Result<std::shared_ptr<WebSocketConn>> UpgradeWebSocket(size_t maxMessageBytes) = 0;
};

}  // namespace wexlam::devserver
