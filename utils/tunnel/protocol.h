// Wire constants of the tunnel frame format, shared by the encoder and the
// decoder (and by the relay server, which speaks the same format).
//
// Every frame is one binary WebSocket message: a fixed 32-byte header, then
// the payload. All integers are unsigned big-endian.
//
//   offset size  content
//        0    1  protocol version (kProtocolVersion)
//        1    1  frame type code (FrameTypeCode)
//        2    1  message type, low 8 bits (1 text, 2 binary, 0 none)
//        3    1  session id kind (SessionKind)
//        4    4  payload length
//        8   16  session id bytes, zero-padded on the right
//       24    8  sequence number
//       32    n  payload
//
// WARNING: any change to this layout, to the codes below or to their meaning
// must bump kProtocolVersion, and the relay server must learn the new version
// before agents send it. Old peers reject frames of a version they do not know.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace wexlam::tunnel {

inline constexpr uint8_t kProtocolVersion = 3;

inline constexpr size_t kHeaderSize = 32;
inline constexpr size_t kOffsetVersion = 0;
inline constexpr size_t kOffsetFrameType = 1;
inline constexpr size_t kOffsetMessageType = 2;
inline constexpr size_t kOffsetSessionKind = 3;
inline constexpr size_t kOffsetPayloadLength = 4;
inline constexpr size_t kOffsetSessionID = 8;
inline constexpr size_t kSessionIDBytes = 16;
inline constexpr size_t kOffsetSequence = 24;

// The payload length field is 32 bits wide.
inline constexpr uint64_t kMaxPayloadSize = 0xFFFFFFFFull;

// Frame type names as they appear in Frame::Type.
inline constexpr std::string_view kTypeSessionOpen = "session_open";
inline constexpr std::string_view kTypeSessionData = "session_data";
inline constexpr std::string_view kTypeSessionClose = "session_close";
inline constexpr std::string_view kTypePing = "ping";
inline constexpr std::string_view kTypeAck = "ack";
inline constexpr std::string_view kTypeHandshake = "handshake";

// Type codes 1..6, in the order of the names above (index 0 is unused).
inline constexpr std::array<std::string_view, 7> kFrameTypeNames = {
    "", kTypeSessionOpen, kTypeSessionData, kTypeSessionClose, kTypePing, kTypeAck, kTypeHandshake,
};

// Code of a frame type name (exact, case-sensitive match), or nullopt.
constexpr std::optional<uint8_t> FrameTypeCode(std::string_view name) {
  for (size_t code = 1; code < kFrameTypeNames.size(); ++code) {
    if (kFrameTypeNames[code] == name) return static_cast<uint8_t>(code);
  }
  return std::nullopt;
}

// Name of a frame type code, or nullopt for a code outside 1..6.
constexpr std::optional<std::string_view> FrameTypeName(uint8_t code) {
  if (code == 0 || code >= kFrameTypeNames.size()) return std::nullopt;
  return kFrameTypeNames[code];
}

// Session id kinds: the prefix of the textual id is carried in its own byte.
inline constexpr uint8_t kSessionKindCoding = 0;  // no prefix
inline constexpr uint8_t kSessionKindSocks = 1;   // "s:"
inline constexpr uint8_t kSessionKindProxy = 2;   // "p:"
inline constexpr std::string_view kSocksPrefix = "s:";
inline constexpr std::string_view kProxyPrefix = "p:";

// Message types of the carried WebSocket message.
inline constexpr int kMessageTypeNone = 0;
inline constexpr int kMessageTypeText = 1;
inline constexpr int kMessageTypeBinary = 2;

}  // namespace wexlam::tunnel
