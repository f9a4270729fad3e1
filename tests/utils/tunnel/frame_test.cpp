/*
 * Tests the binary tunnel frame codec: MarshalBinary and AppendBinary turn a Frame into a fixed
 * header plus payload, EncodeHeader builds the header alone, and UnmarshalBinary and DecodeFrame
 * parse bytes back, the latter as a view. Expected bytes come from the Header helper rather than
 * the encoder, so both directions are held to one hand-written layout. Session ids travel as 16
 * raw bytes plus a kind byte for an s: or p: prefix, which is why decoded ids come back as 32
 * lower-case hex digits.
 */
#include "utils/tunnel/frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace wexlam::tunnel {
namespace {

using ::testing::HasSubstr;

// Each int is narrowed to one char, so values up to 0xff give raw bytes.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

// A header built by hand, independent of the encoder under test.
std::string Header(int version, int type, int msgType, int kind, uint32_t len,
                   const std::string& id16, uint64_t seq) {
  // Version, type code, message type and kind take one byte each, then the length takes 4
  // big-endian bytes, the id 16 and the sequence 8 big-endian bytes, 32 in all; a length of 5
  // becomes 00 00 00 05.
  std::string h;
  h += static_cast<char>(version);
  h += static_cast<char>(type);
  h += static_cast<char>(msgType);
  h += static_cast<char>(kind);
  for (int i = 3; i >= 0; --i) h += static_cast<char>((len >> (8 * i)) & 0xFF);
  std::string id = id16;
  // Shorter ids are padded with zero bytes and longer ones cut to 16.
  id.resize(16, '\0');
  h += id;
  for (int i = 7; i >= 0; --i) h += static_cast<char>((seq >> (8 * i)) & 0xFF);
  return h;
}

const std::string kID16 = Bytes({0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba,
                                 0x98, 0x76, 0x54, 0x32, 0x10});
// kHex32 is kID16 written as lower-case hex, the form the encoder reads and the decoder writes.
const std::string kHex32 = "0123456789abcdeffedcba9876543210";
const std::string kZero32(32, '0');

TEST(FrameEncode, ExactBytes) {
  // Fields are type, session id, message type, sequence and payload; the expected header is
  // version 3, session_data code 2, message type 2, kind 2 for the p: prefix and length 5.
  Frame f{"session_data", "p:" + kHex32, 2, 0x0102030405060708ull, "hello"};
  auto got = f.MarshalBinary();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, Header(3, 2, 2, 2, 5, kID16, 0x0102030405060708ull) + "hello");
}

TEST(FrameEncode, TypeCodesAndKinds) {
  struct Case {
    std::string type;
    std::string id;
    int msgType;
    int wantCode;
    int wantKind;
    std::string wantField;
  };
  // Type codes run 1 to 6 in the order listed, kind is 0 with no prefix, 1 for s: and 2 for p:,
  // and 258 & 0xFF leaves message type 2.
  const std::vector<Case> cases = {
      {"session_open", kHex32, 0, 1, 0, kID16},
      {"session_data", "s:" + kHex32, 1, 2, 1, kID16},
      {"session_close", "", 0, 3, 0, ""},
      {"ping", "", 0, 4, 0, ""},
      {"ack", "", 0, 5, 0, ""},
      {"handshake", "", 0, 6, 0, ""},
      // A bare prefix keeps its kind and leaves the id field zero.
      {"session_data", "s:", 0, 2, 1, ""},
      {"session_data", "p:", 0, 2, 2, ""},
      // Only the low byte of the message type travels.
      {"session_data", "", 258, 2, 0, ""},
      // Short ids are zero-padded, long ones cut to 16 bytes; upper case is accepted.
      {"session_data", "ABcd", 0, 2, 0, Bytes({0xab, 0xcd})},
      {"session_data", kHex32 + "ffff", 0, 2, 0, kID16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.id);
    auto got = Frame{c.type, c.id, c.msgType, 9, ""}.MarshalBinary();
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, Header(3, c.wantCode, c.msgType & 0xFF, c.wantKind, 0, c.wantField, 9));
  }
}

TEST(FrameEncode, Errors) {
  struct Case {
    std::string type;
    std::string id;
    std::string want;
  };
  // Type names match case-sensitively and id errors quote the whole id; digits are checked before
  // length, so abx reports the x rather than the odd length.
  const std::vector<Case> cases = {
      {"Ping", "", "unsupported frame type for binary: Ping"},
      {"", "", "unsupported frame type for binary: "},
      {"ping", "abc", "invalid session id for binary (abc): odd length hex string"},
      {"ping", "p:0g", "invalid session id for binary (p:0g): invalid byte: U+0067 'g'"},
      // A bad digit is reported ahead of an odd length, and past the 16th byte too.
      {"ping", "abx", "invalid session id for binary (abx): invalid byte: U+0078 'x'"},
      {"ping", kHex32 + "zz", "invalid session id for binary (" + kHex32 + "zz): invalid byte: U+007A 'z'"},
      {"ping", "0\n", "invalid session id for binary (0\n): invalid byte: U+000A"},
      // "x:" is no prefix, so the colon is a digit.
      {"ping", "x:00", "invalid session id for binary (x:00): invalid byte: U+0078 'x'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.id);
    auto got = Frame{c.type, c.id, 0, 0, ""}.MarshalBinary();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(FrameEncode, AppendBinaryKeepsBufferOnFailure) {
  std::string buf = "prefix";
  Frame good{"ack", "", 0, 7, "xy"};
  ASSERT_TRUE(good.AppendBinary(buf).has_value());
  EXPECT_EQ(buf, "prefix" + Header(3, 5, 0, 0, 2, "", 7) + "xy");

  const std::string before = buf;
  // One call fails on the type, the other on a non-hex id; buf stays untouched, so checks finish
  // before any byte is appended.
  EXPECT_FALSE((Frame{"bogus", "", 0, 0, "zz"}.AppendBinary(buf).has_value()));
  EXPECT_FALSE((Frame{"ack", "q", 0, 0, "zz"}.AppendBinary(buf).has_value()));
  EXPECT_EQ(buf, before);
}

TEST(FrameEncode, HeaderAloneMatchesFullEncoding) {
  Frame f{"session_data", "s:" + kHex32, 1, 42, "payload"};
  HeaderBytes h;
  ASSERT_TRUE(EncodeHeader(f.Type, f.SessionID, f.MessageType, f.Sequence, f.BinaryPayload.size(), h)
                  .has_value());
  // A header encoded from the separate fields, followed by the payload, must equal the full
  // encoding.
  EXPECT_EQ(std::string(h.data(), h.size()) + f.BinaryPayload, f.MarshalBinary().value());
}

TEST(FrameEncode, PayloadTooLargeForLengthField) {
  HeaderBytes h;
  // The length field holds 32 bits, so 0x100000000 is one past its limit while 0xFFFFFFFF is still
  // accepted.
  auto st = EncodeHeader("session_data", "", 2, 0, size_t{0x100000000}, h);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "binary frame payload too large: 4294967296");
  EXPECT_TRUE(EncodeHeader("session_data", "", 2, 0, size_t{0xFFFFFFFF}, h).has_value());
}

TEST(FrameDecode, Fields) {
  const std::string data = Header(3, 2, 1, 1, 3, kID16, 0xfedcba9876543210ull) + "abc";
  auto f = UnmarshalBinary(data);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_EQ(*f, (Frame{"session_data", "s:" + kHex32, 1, 0xfedcba9876543210ull, "abc"}));
}

TEST(FrameDecode, SessionIDForms) {
  struct Case {
    int kind;
    std::string field;
    std::string want;
  };
  // Kinds other than 1 and 2 add no prefix, and an empty field still decodes to 32 zero digits.
  const std::vector<Case> cases = {
      {0, "", kZero32},  // tunnel frames: 32 zero digits, not an empty id
      {1, kID16, "s:" + kHex32},
      {2, kID16, "p:" + kHex32},
      {3, kID16, kHex32},  // unknown kinds add no prefix
      {255, "", kZero32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto f = UnmarshalBinary(Header(3, 4, 0, c.kind, 0, c.field, 0));
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    EXPECT_EQ(f->SessionID, c.want);
    EXPECT_EQ(f->Type, "ping");
  }
}

TEST(FrameDecode, PayloadBoundaries) {
  // Trailing bytes are ignored.
  auto f = UnmarshalBinary(Header(3, 2, 2, 0, 2, "", 1) + "okXYZ");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->BinaryPayload, "ok");
  // A declared length of zero gives an empty payload, even with bytes after the header.
  f = UnmarshalBinary(Header(3, 2, 2, 0, 0, "", 1) + "junk");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->BinaryPayload, "");
}

TEST(FrameDecode, Errors) {
  struct Case {
    std::string name;
    std::string data;
    std::string want;
  };
  // Checks run in order: at least 32 bytes, then version, then a known type code, then a payload
  // as long as declared; both decoders must report identical messages.
  const std::vector<Case> cases = {
      {"empty", "", "binary frame too short: 0"},
      {"31 bytes", Header(3, 2, 0, 0, 0, "", 0).substr(0, 31), "binary frame too short: 31"},
      {"version 2", Header(2, 2, 0, 0, 0, "", 0), "unsupported binary protocol version: 2"},
      {"version checked before type", Header(2, 0, 0, 0, 0, "", 0),
       "unsupported binary protocol version: 2"},
      {"version 255", Header(255, 2, 0, 0, 0, "", 0), "unsupported binary protocol version: 255"},
      {"type 0", Header(3, 0, 0, 0, 0, "", 0), "unknown binary frame type: 0"},
      {"type 7", Header(3, 7, 0, 0, 0, "", 0), "unknown binary frame type: 7"},
      {"type checked before length", Header(3, 200, 0, 0, 9, "", 0), "unknown binary frame type: 200"},
      {"no payload", Header(3, 2, 0, 0, 5, "", 0), "binary frame payload truncated: expected 5, got 0"},
      {"short payload", Header(3, 2, 0, 0, 5, "", 0) + "abc",
       "binary frame payload truncated: expected 5, got 3"},
      {"largest length", Header(3, 2, 0, 0, 0xFFFFFFFF, "", 0) + "a",
       "binary frame payload truncated: expected 4294967295, got 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = UnmarshalBinary(c.data);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().Message(), c.want);
    auto v = DecodeFrame(c.data);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().Message(), c.want);
  }
}

TEST(FrameDecode, ViewPointsIntoInput) {
  const std::string data = Header(3, 2, 2, 0, 4, "", 0) + "data";
  auto v = DecodeFrame(data);
  ASSERT_TRUE(v.has_value());
  // The payload view points just past the header inside data, so data must outlive it; ToFrame
  // yields the same Frame as UnmarshalBinary.
  EXPECT_EQ(v->BinaryPayload.data(), data.data() + kHeaderSize);
  EXPECT_EQ(v->BinaryPayload, "data");
  EXPECT_EQ(v->ToFrame(), UnmarshalBinary(data).value());
}

TEST(FrameRoundTrip, WhatTheAgentSends) {
  // Ids already in canonical form come back unchanged, along with the largest sequence and a
  // payload longer than 65535 bytes.
  const std::vector<Frame> frames = {
      {"session_data", "p:" + kHex32, 2, 1, std::string("\0\x01\xff", 3)},
      {"session_data", "s:" + kHex32, 2, 2, "x"},
      {"session_close", kHex32, 0, 3, ""},
      {"ack", kZero32, 0, UINT64_MAX, ""},
      {"handshake", kZero32, 1, 0, std::string(70000, 'h')},
  };
  for (const auto& f : frames) {
    SCOPED_TRACE(f.Type + " " + f.SessionID);
    auto bytes = f.MarshalBinary();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), kHeaderSize + f.BinaryPayload.size());
    EXPECT_EQ(UnmarshalBinary(*bytes).value(), f);
  }
}

TEST(FrameRoundTrip, IdsThatComeBackNormalised) {
  struct Case {
    std::string sent;
    std::string received;
  };
  // Empty becomes zeros, upper case turns lower, ABCDEF fills 3 of 16 bytes so 26 zero digits
  // follow, and ids past 16 bytes are cut.
  const std::vector<Case> cases = {
      {"", kZero32},
      {"ABCDEF", "abcdef" + std::string(26, '0')},
      {"p:" + kHex32 + "00ff", "p:" + kHex32},
      {"s:", "s:" + kZero32},
      {"0123456789ABCDEFFEDCBA9876543210", kHex32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    auto bytes = Frame{"session_open", c.sent, 0, 0, ""}.MarshalBinary();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(UnmarshalBinary(*bytes).value().SessionID, c.received);
  }
}

}  // namespace
}  // namespace wexlam::tunnel
