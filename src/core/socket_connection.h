// A WebSocket connection as a session transport: one write lock, reads
// without a lock (only the session's task reads), Close that unblocks a
// pending read. The stream bounds each write in time, so a peer that stops
// reading cannot block a writer forever.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/session_connection.h"
#include "internal/runtime/mutex.h"

namespace wexlam::core {

class SocketConnection final : public SessionConnection {
 public:
  // The transport underneath (plain or TLS WebSocket stream).
  class Stream {
   public:
    virtual ~Stream() = default;
    virtual runtime::Result<SessionMessage> Read() = 0;
    // Writes the concatenation of the parts as one message.
    virtual runtime::Status Write(int type, std::string_view a, std::string_view b) = 0;
    // Shuts the socket down (thread-safe, idempotent); reads and writes fail.
    virtual void Shutdown() = 0;
  };

  SocketConnection(std::unique_ptr<Stream> stream, std::string sessionID);
  ~SocketConnection() override;

  std::string SessionID() const override { return sessionID_; }
  runtime::Result<SessionMessage> ReadMessage() override;
  runtime::Status WriteMessage(int type, std::string_view data) override;
  // Puts a line break after the value.
  runtime::Status WriteJSON(std::string_view json) override;
  runtime::Status Close() override;

 private:
  runtime::Status WriteParts(int type, std::string_view a, std::string_view b);

  std::unique_ptr<Stream> stream_;
  const std::string sessionID_;
  runtime::Mutex writeMu_;
  std::atomic<bool> closed_{false};
};

}  // namespace wexlam::core
