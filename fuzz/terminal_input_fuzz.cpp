// libFuzzer target for the terminal input frame reader and its payload
// decoder.
//
// Properties: a message read as an input frame re-encodes to a frame that
// reads back identically; a payload that decodes re-encodes to base64 that
// decodes to the same bytes; an output frame built from those bytes carries
// them unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/termstream/stream_frame.h"

namespace {

[[noreturn]] void Violation(const char* what) {
  std::fprintf(stderr, "terminal frame property violated: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wexlam::termstream;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto frame = ParseTerminalInputFrame(input);
  if (!frame) return 0;
  if (frame->type != kTerminalInputType) Violation("an input frame with another type");

  auto again = ParseTerminalInputFrame(EncodeTerminalStreamFrame(*frame));
  if (!again) Violation("a re-encoded input frame is not read as one");
  if (again->session_id != frame->session_id || again->payload != frame->payload) {
    Violation("a re-encoded input frame reads differently");
  }

  auto bytes = DecodeTerminalFramePayload(&*frame);
  if (!bytes) return 0;
  TerminalStreamFrame out = NewTerminalOutputFrame(frame->session_id, *bytes);
  auto back = DecodeTerminalFramePayload(&out);
  if (!back || *back != *bytes) Violation("payload bytes change through an output frame");
  return 0;
}
