// The transport of one session: a local WebSocket (/ws) or a relay session.
#pragma once

#include <string>
#include <string_view>

#include "internal/runtime/context.h"
#include "internal/runtime/error.h"

namespace wexlam::core {

// Message types use the WebSocket numbering.
inline constexpr int kTextMessage = 1;
inline constexpr int kBinaryMessage = 2;

struct SessionMessage {
  int type = kTextMessage;
  std::string data;
};

// A message the transport cannot carry (too large for it): its write fails
// with this error, wrapped with the transport's reason, and the request it
// answers fails on its own while the session carries on.
extern const runtime::Error ErrMessageTooLarge;  // "message too large"

// Writes may come from several tasks at once (responses, notifier
// deliveries, live frames); implementations serialise them so that
// messages never interleave. Only the session's own task reads.
class SessionConnection {
 public:
  virtual ~SessionConnection() = default;
  virtual std::string SessionID() const = 0;
  // Blocks for the next message; an error means the session is over.
  virtual runtime::Result<SessionMessage> ReadMessage() = 0;
  virtual runtime::Status WriteMessage(int type, std::string_view data) = 0;
  // Sends one already-encoded compact JSON value as a text message.
  virtual runtime::Status WriteJSON(std::string_view json) = 0;
  // Ends the session; unblocks a pending ReadMessage.
  virtual runtime::Status Close() = 0;
};

// Receives keyboard input for a terminal tab (the agent service).
class TerminalInputWriter {
 public:
  virtual ~TerminalInputWriter() = default;
  virtual runtime::Status WriteTerminalInput(const runtime::Context& ctx, std::string_view sessionID,
                                             std::string_view data) = 0;
};

}  // namespace wexlam::core
