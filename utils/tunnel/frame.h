// The tunnel frame: the record carried in every binary WebSocket message
// between the agent and the relay, and its binary form (see protocol.h).
// The codec knows nothing of connections, sequencing or sessions.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/runtime/error.h"
#include "utils/tunnel/protocol.h"

namespace wexlam::tunnel {

using HeaderBytes = std::array<char, kHeaderSize>;

struct Frame {
  std::string Type;       // one of the kType* names; anything else fails to encode
  std::string SessionID;  // "", or optional "s:"/"p:" plus hexadecimal digits
  int MessageType = kMessageTypeNone;  // only the low 8 bits are sent
  uint64_t Sequence = 0;
  std::string BinaryPayload;

  // The encoded frame: header followed by the payload.
  runtime::Result<std::string> MarshalBinary() const;

  // Appends the encoded frame to `out`, reusing its capacity. On failure
  // `out` is left as it was.
  runtime::Status AppendBinary(std::string& out) const;

  friend bool operator==(const Frame&, const Frame&) = default;
};

// Writes the header for a frame with these fields and a payload of
// `payloadSize` bytes, for senders that write header and payload as two
// buffers without joining them. Fails on an unknown type, a session id whose
// digits are not hexadecimal, or a payload too large for the length field;
// `out` is then unspecified.
runtime::Status EncodeHeader(std::string_view type, std::string_view sessionID, int messageType,
                             uint64_t sequence, size_t payloadSize, HeaderBytes& out);

// A decoded frame whose payload still lies in the decoded buffer.
// REQUIRES: the buffer outlives BinaryPayload.
struct FrameView {
  std::string_view Type;  // points at a static name
  std::string SessionID;  // always prefix (or none) plus 32 lower-case digits
  int MessageType = 0;
  uint64_t Sequence = 0;
  std::string_view BinaryPayload;

  // An owning copy (the one copy of the payload).
  Frame ToFrame() const;
};

// Decodes without copying the payload. Bytes after the declared payload are
// ignored.
runtime::Result<FrameView> DecodeFrame(std::string_view data);

// Decodes into an owning Frame; the payload is copied exactly once.
runtime::Result<Frame> UnmarshalBinary(std::string_view data);

}  // namespace wexlam::tunnel
