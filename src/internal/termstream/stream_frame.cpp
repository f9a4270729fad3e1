/*
 * Builds, serializes and parses the bare JSON frames of the live terminal stream. Output frames
 * carry a shell's bytes base64-encoded. Incoming messages are tried as input frames, whose payload
 * is later decoded back to bytes. Every check in parsing returns nullopt instead of throwing, so
 * any message that is not an input frame falls through to other handling.
 */
#include "internal/termstream/stream_frame.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "internal/runtime/base64.h"

namespace wexlam::termstream {

TerminalStreamFrame NewTerminalOutputFrame(std::string_view sessionID, std::string_view bytes) {
  // The bytes are encoded here, so the frame holds text that JSON can carry whatever the bytes
  // are. Empty bytes give an empty payload, which encoding then leaves out.
  return TerminalStreamFrame{std::string(kTerminalOutputType), std::string(sessionID), runtime::Base64Encode(bytes)};
}

std::string EncodeTerminalStreamFrame(const TerminalStreamFrame& frame) {
  boost::json::object obj;
  obj["type"] = frame.type;
  // Empty members are omitted, so an output frame for empty bytes serializes with only type and
  // session_id.
  if (!frame.session_id.empty()) obj["session_id"] = frame.session_id;
  if (!frame.payload.empty()) obj["payload"] = frame.payload;
  return boost::json::serialize(obj);
}

std::optional<TerminalStreamFrame> ParseTerminalInputFrame(std::string_view message) {
  // Cheap pre-check: a frame must name its type, literally or through a \u
  // escape; requests almost never contain either.
  if (message.find(kTerminalInputType) == std::string_view::npos && message.find("\\u") == std::string_view::npos) {
    return std::nullopt;
  }
  boost::system::error_code ec;
  // The error_code overload reports malformed JSON in ec instead of throwing, so bad input only
  // yields nullopt.
  boost::json::value v = boost::json::parse(message, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& obj = v.get_object();
  const auto* type = obj.if_contains("type");
  if (type == nullptr || !type->is_string() || type->get_string() != kTerminalInputType) return std::nullopt;
  TerminalStreamFrame frame;
  frame.type = std::string(kTerminalInputType);
  // The other members must have the frame's types, or it is no frame.
  if (const auto* sid = obj.if_contains("session_id"); sid != nullptr && !sid->is_null()) {
    if (!sid->is_string()) return std::nullopt;
    frame.session_id = sid->get_string();
  }
  if (const auto* p = obj.if_contains("payload"); p != nullptr && !p->is_null()) {
    if (!p->is_string()) return std::nullopt;
    frame.payload = p->get_string();
  }
  return frame;
}

runtime::Result<std::string> DecodeTerminalFramePayload(const TerminalStreamFrame* frame) {
  // An empty payload gives empty bytes without calling the decoder.
  if (frame == nullptr || frame->payload.empty()) return std::string();
  auto bytes = runtime::Base64Decode(frame->payload);
  if (!bytes) return runtime::Fail(runtime::NewError("illegal base64 data in terminal payload"));
  return std::move(*bytes);
}

}  // namespace wexlam::termstream
