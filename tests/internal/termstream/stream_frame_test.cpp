/*
 * Checks the JSON frames of the terminal stream. Output frames are encoded with a fixed key order
 * and a base64 payload. A message counts as an input frame only if it is a JSON object whose type
 * is exactly terminal_input and whose fields are strings or null. Payload decoding reports
 * malformed base64 as an empty optional.
 */
#include "internal/termstream/stream_frame.h"

#include <gtest/gtest.h>

namespace wexlam::termstream {
namespace {

TEST(TerminalStreamFrame, OutputFrameEncodesKeysInOrderAndOmitsEmptyOnes) {
  EXPECT_EQ(EncodeTerminalStreamFrame(NewTerminalOutputFrame("terminal-session-1", "hi\n")),
            R"({"type":"terminal_output","session_id":"terminal-session-1","payload":"aGkK"})");
  // An empty session ID and an empty payload drop their keys, leaving only the type.
  EXPECT_EQ(EncodeTerminalStreamFrame(NewTerminalOutputFrame("", "")), R"({"type":"terminal_output"})");
}

TEST(TerminalStreamFrame, ReadsOnlyExactInputFrames) {
  struct Case {
    const char* message;
    bool isFrame;
    const char* sessionID;
    const char* payload;
  };
  // Missing or null fields read as empty strings. The type is compared after JSON unescaping, so
  // an escaped letter still matches but a leading space does not. Wrong field types, other types,
  // non-objects and truncated JSON are not frames.
  const Case cases[] = {
      {R"({"type":"terminal_input","session_id":"s1","payload":"bHMK"})", true, "s1", "bHMK"},
      {R"({"type":"terminal_input"})", true, "", ""},
      {R"({"type":"terminal_input","session_id":null,"payload":null})", true, "", ""},
      {R"({"type":"terminal_\u0069nput","payload":"YQ=="})", true, "", "YQ=="},
      {R"({"type":" terminal_input","payload":"YQ=="})", false, "", ""},
      {R"({"type":"terminal_output","payload":"YQ=="})", false, "", ""},
      {R"({"type":"terminal_input","session_id":7})", false, "", ""},
      {R"({"type":"terminal_input","payload":[]})", false, "", ""},
      {R"({"jsonrpc":"2.0","id":1,"method":"terminal_input"})", false, "", ""},
      {R"(["terminal_input"])", false, "", ""},
      {R"({"type":"terminal_input")", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto frame = ParseTerminalInputFrame(c.message);
    ASSERT_EQ(frame.has_value(), c.isFrame);
    // Fields are compared only for messages that parsed as frames.
    if (!frame) continue;
    EXPECT_EQ(frame->session_id, c.sessionID);
    EXPECT_EQ(frame->payload, c.payload);
  }
}

TEST(TerminalStreamFrame, DecodesPayloads) {
  // A null frame and an empty payload both decode to an empty string, not an error.
  EXPECT_EQ(DecodeTerminalFramePayload(nullptr).value(), "");
  TerminalStreamFrame f{"terminal_input", "s", ""};
  EXPECT_EQ(DecodeTerminalFramePayload(&f).value(), "");
  f.payload = "bHMgLWwK";
  EXPECT_EQ(DecodeTerminalFramePayload(&f).value(), "ls -l\n");
  // An invalid character, missing padding and padding in the middle each fail.
  for (const char* bad : {"bHMK!", "bHM", "b=HM"}) {
    f.payload = bad;
    EXPECT_FALSE(DecodeTerminalFramePayload(&f).has_value()) << bad;
  }
}

}  // namespace
}  // namespace wexlam::termstream
