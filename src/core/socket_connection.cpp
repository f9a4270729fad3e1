/*
 * Implements SocketConnection. Writes are serialised by writeMu_ and refused once closed_ is set,
 * while reads go straight to the stream. Close marks the connection closed and then shuts the
 * stream, so a blocked read or write returns.
 */
#include "core/socket_connection.h"
#include "internal/runtime/mutex.h"

namespace wexlam::core {

SocketConnection::SocketConnection(std::unique_ptr<Stream> stream, std::string sessionID)
    : stream_(std::move(stream)), sessionID_(std::move(sessionID)) {}

SocketConnection::~SocketConnection() { stream_->Shutdown(); }

runtime::Result<SessionMessage> SocketConnection::ReadMessage() { return stream_->Read(); }

runtime::Status SocketConnection::WriteMessage(int type, std::string_view data) {
  return WriteParts(type, data, {});
}

runtime::Status SocketConnection::WriteJSON(std::string_view json) { return WriteParts(kTextMessage, json, "\n"); }

runtime::Status SocketConnection::WriteParts(int type, std::string_view a, std::string_view b) {
  runtime::LockGuard lock(writeMu_);
  // Checked under the write lock, so a write that starts after Close fails with a
  // closed-connection error instead of reaching the shut stream.
  if (closed_.load()) return runtime::Fail(runtime::NewError("use of closed network connection"));
  return stream_->Write(type, a, b);
}

runtime::Status SocketConnection::Close() {
  closed_.store(true);
  stream_->Shutdown();
  return runtime::Ok();
}

}  // namespace wexlam::core
