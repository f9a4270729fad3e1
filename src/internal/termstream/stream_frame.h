// The live terminal stream's wire format, shared by its writer (the terminal
// manager: "terminal_output") and its reader (the coding session:
// "terminal_input").
//
// One frame is one bare JSON object, not a JSON-RPC message:
//   {"type":"terminal_output","session_id":"terminal-session-1","payload":"aGk="}
// `type` is always written; `session_id` and `payload` are left out when
// empty. `payload` holds the raw terminal bytes in standard base64 with
// padding. Changing any of this changes what phones see: keep reader and
// writer here, together.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/runtime/error.h"

namespace wexlam::termstream {

inline constexpr std::string_view kTerminalOutputType = "terminal_output";
inline constexpr std::string_view kTerminalInputType = "terminal_input";

struct TerminalStreamFrame {
  std::string type;
  std::string session_id;  // the tab's terminal session id
  std::string payload;     // base64 text, not yet decoded
};

// The frame carrying one read of a shell's output.
TerminalStreamFrame NewTerminalOutputFrame(std::string_view sessionID, std::string_view bytes);

// Compact JSON, keys in the order type, session_id, payload.
std::string EncodeTerminalStreamFrame(const TerminalStreamFrame& frame);

// Reads `message` as a "terminal_input" frame. nullopt when it is anything
// else: not a JSON object, no `type`, a `type` other than exactly
// "terminal_input", or a `session_id` / `payload` that is neither a string
// nor null. Such messages go on to the JSON-RPC path.
std::optional<TerminalStreamFrame> ParseTerminalInputFrame(std::string_view message);

// The bytes of the frame's payload; no bytes for a missing frame or an empty
// payload; an error when the payload is not standard padded base64.
runtime::Result<std::string> DecodeTerminalFramePayload(const TerminalStreamFrame* frame);

}  // namespace wexlam::termstream
