/*
 * Converts a Frame to the 32-byte-header binary form and back. EncodeHeader checks the type name,
 * payload size and session id while filling a HeaderBytes, and AppendBinary and MarshalBinary put
 * the payload after it. DecodeFrame checks length, version and type code, then returns a view that
 * points into the input. ToFrame and UnmarshalBinary copy that view into an owning Frame.
 */
#include "utils/tunnel/frame.h"

#include <span>

#include "utils/tunnel/session_id.h"

namespace wexlam::tunnel {
namespace {

// Writes big-endian, filling from the last byte, so 0x01020304 becomes bytes 01 02 03 04.
void PutUint32(char* p, uint32_t v) {
  for (int i = 3; i >= 0; --i) {
    p[i] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
}

void PutUint64(char* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
}

// The unsigned char cast keeps a byte of 0x80 or more from sign-extending into the higher bits.
uint64_t GetUint(const char* p, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace

runtime::Status EncodeHeader(std::string_view type, std::string_view sessionID, int messageType,
                             uint64_t sequence, size_t payloadSize, HeaderBytes& out) {
  // Clearing first leaves the unused session id bytes as the zero padding the format requires.
  out.fill('\0');
  out[kOffsetVersion] = static_cast<char>(kProtocolVersion);

  const std::optional<uint8_t> code = FrameTypeCode(type);
  if (!code) return runtime::Fail(runtime::Errorf("unsupported frame type for binary: {}", type));
  out[kOffsetFrameType] = static_cast<char>(*code);
  // For example, a messageType of 258 is sent as 2.
  out[kOffsetMessageType] = static_cast<char>(static_cast<unsigned>(messageType) & 0xFF);

  // A longer payload would wrap the 32-bit length field and desynchronise the
  // peer's reader; refuse it instead of sending a corrupt frame.
  if (payloadSize > kMaxPayloadSize) {
    return runtime::Fail(runtime::Errorf("binary frame payload too large: {}", payloadSize));
  }
  PutUint32(out.data() + kOffsetPayloadLength, static_cast<uint32_t>(payloadSize));

  // EncodeSessionID sets the kind from the id's prefix, and the kind byte is stored only after the
  // id has decoded.
  uint8_t kind = kSessionKindCoding;
  std::span<char, kSessionIDBytes> field(out.data() + kOffsetSessionID, kSessionIDBytes);
  if (auto st = EncodeSessionID(sessionID, kind, field); !st) {
    return runtime::Fail(runtime::Wrapf(st.error(), "invalid session id for binary ({}): {}",
                                        sessionID, st.error().Message()));
  }
  out[kOffsetSessionKind] = static_cast<char>(kind);

  PutUint64(out.data() + kOffsetSequence, sequence);
  return runtime::Ok();
}

runtime::Status Frame::AppendBinary(std::string& out) const {
  // The header is built in a local array and appended only after it succeeds, which is how `out`
  // stays untouched on failure.
  HeaderBytes header;
  if (auto st = EncodeHeader(Type, SessionID, MessageType, Sequence, BinaryPayload.size(), header);
      !st) {
    return st;
  }
  // The single reserve covers header and payload, so the two appends reallocate at most once.
  out.reserve(out.size() + kHeaderSize + BinaryPayload.size());
  out.append(header.data(), header.size());
  out.append(BinaryPayload);
  return runtime::Ok();
}

runtime::Result<std::string> Frame::MarshalBinary() const {
  std::string out;
  if (auto st = AppendBinary(out); !st) return runtime::Fail(st.error());
  return out;
}

runtime::Result<FrameView> DecodeFrame(std::string_view data) {
  if (data.size() < kHeaderSize) {
    return runtime::Fail(runtime::Errorf("binary frame too short: {}", data.size()));
  }
  const auto version = static_cast<unsigned char>(data[kOffsetVersion]);
  if (version != kProtocolVersion) {
    return runtime::Fail(runtime::Errorf("unsupported binary protocol version: {}", version));
  }

  FrameView view;
  // Any kind byte is accepted here; an unknown kind simply gives an id with no prefix.
  view.SessionID = DecodeSessionID(
      static_cast<uint8_t>(data[kOffsetSessionKind]),
      std::span<const char, kSessionIDBytes>(data.data() + kOffsetSessionID, kSessionIDBytes));

  const auto code = static_cast<uint8_t>(data[kOffsetFrameType]);
  const std::optional<std::string_view> name = FrameTypeName(code);
  if (!name) return runtime::Fail(runtime::Errorf("unknown binary frame type: {}", code));
  view.Type = *name;

  // The declared length is at most 2^32-1 and is compared in 64 bits. For example, a 40-byte input
  // that declares 10 has 8 present and fails.
  const uint64_t declared = GetUint(data.data() + kOffsetPayloadLength, 4);
  const size_t present = data.size() - kHeaderSize;
  if (present < declared) {
    return runtime::Fail(runtime::Errorf("binary frame payload truncated: expected {}, got {}",
                                         declared, present));
  }

  view.MessageType = static_cast<unsigned char>(data[kOffsetMessageType]);
  view.Sequence = GetUint(data.data() + kOffsetSequence, 8);
  // substr takes only the declared bytes, which drops any trailing data.
  view.BinaryPayload = data.substr(kHeaderSize, declared);
  return view;
}

Frame FrameView::ToFrame() const {
  return Frame{std::string(Type), SessionID, MessageType, Sequence, std::string(BinaryPayload)};
}

runtime::Result<Frame> UnmarshalBinary(std::string_view data) {
  auto view = DecodeFrame(data);
  if (!view) return runtime::Fail(view.error());
  // The decoded SessionID is moved into the Frame, so the payload is the only thing copied.
  return Frame{std::string(view->Type), std::move(view->SessionID), view->MessageType,
               view->Sequence, std::string(view->BinaryPayload)};
}

}  // namespace wexlam::tunnel
