// Serves one session: reads messages one at a time, treats terminal input
// frames as keyboard input, and dispatches every other message as a
// JSON-RPC request, writing the response before reading the next message.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "core/session_connection.h"
#include "internal/jsonrpc/jsonrpc.h"
#include "internal/runtime/log.h"

namespace wexlam::core {

class CodingSession {
 public:
  // Messages read ahead of the one being handled: one is enough to see the
  // peer go away while a request runs, and keeps what a session holds in
  // memory to two messages.
  static constexpr size_t kReadAheadMessages = 1;
  // A reader with a message read ahead waits this long for the requests
  // before it to be handled (practically: until they are).
  static constexpr auto kReadAheadWait = std::chrono::hours(24 * 365);

  CodingSession(runtime::LoggerPtr logger, std::shared_ptr<SessionConnection> conn,
                const jsonrpc::Registry* registry, TerminalInputWriter* terminalInput)
      : logger_(std::move(logger)),
        conn_(std::move(conn)),
        rpcRegistry_(registry),
        terminalInputWrite_(terminalInput) {}

  // Returns when the peer goes away (no error) or a write fails (that error).
  // Requests run under a context derived from `ctx` that also ends when the
  // peer goes away.
  runtime::Status Run(const runtime::Context& ctx);

  // Handles one message; an error means the response could not be written.
  runtime::Status HandleMessage(const runtime::Context& ctx, std::string_view data);

  // HandleMessage, with any exception it throws answered by a -32603 error
  // (without id) and logged; the session goes on.
  runtime::Status HandleMessageGuarded(const runtime::Context& ctx, std::string_view data);

 private:
  // Answers a terminal input frame; false when the message is no such frame.
  bool TryTerminalInput(const runtime::Context& ctx, std::string_view data, runtime::Status& result);
  runtime::Status Send(const jsonrpc::Response& response);

  runtime::LoggerPtr logger_;
  std::shared_ptr<SessionConnection> conn_;
  const jsonrpc::Registry* rpcRegistry_;
  TerminalInputWriter* terminalInputWrite_;
};

// The `id` as logged: its JSON text without surrounding blanks and quotes.
std::string LogID(const std::optional<std::string>& rawID);

}  // namespace wexlam::core
