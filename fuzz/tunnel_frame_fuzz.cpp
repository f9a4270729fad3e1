// libFuzzer target for the frame decoder.
//
// Property: every input that decodes re-encodes to its own first
// 32 + payload-length bytes, with one normalisation the format implies: a
// session kind byte other than 0, 1 or 2 decodes as "no prefix" and so
// re-encodes as 0. Trailing bytes after the payload are ignored by design.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "utils/tunnel/frame.h"

namespace {

[[noreturn]] void Violation(const char* what) {
  std::fprintf(stderr, "round-trip property violated: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wexlam::tunnel;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto view = DecodeFrame(input);
  auto frame = UnmarshalBinary(input);
  if (view.has_value() != frame.has_value()) Violation("view and owning decoders disagree");
  if (!frame) {
    if (view.error().Message() != frame.error().Message()) Violation("decoders report different errors");
    return 0;
  }
  if (view->ToFrame() != *frame) Violation("view and owning decoders give different frames");

  auto encoded = frame->MarshalBinary();
  if (!encoded) Violation("a decoded frame does not encode");

  std::string expected(input.substr(0, kHeaderSize + frame->BinaryPayload.size()));
  if (static_cast<unsigned char>(expected[kOffsetSessionKind]) > kSessionKindProxy) {
    expected[kOffsetSessionKind] = static_cast<char>(kSessionKindCoding);
  }
  if (*encoded != expected) Violation("re-encoded bytes differ from the input");

  auto again = UnmarshalBinary(*encoded);
  if (!again || *again != *frame) Violation("re-encoded frame decodes differently");
  return 0;
}
