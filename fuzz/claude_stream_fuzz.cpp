// libFuzzer target: the Claude Code tool's stream-json output, read the way
// a prompt reads it, delivered in pieces of varying size.
//
// Properties: the reader ends (no hang, no crash); the text it hands on is a
// concatenation of pieces found in the input (never more bytes than came
// in); a failure has a message.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "services/claude/stream.h"

namespace {

using namespace wexlam;

[[noreturn]] void Violation(const char* what) {
  std::fprintf(stderr, "claude stream property violated: %s\n", what);
  std::abort();
}

// Hands out the input in pieces whose sizes the input's first byte picks,
// then the end of the stream.
class PiecewiseInput final : public process::InputStream {
 public:
  PiecewiseInput(std::string_view data, size_t piece) : data_(data), piece_(piece) {}
  runtime::Result<size_t> Read(std::span<char> buf) override {
    const size_t n = std::min({buf.size(), data_.size(), piece_});
    std::memcpy(buf.data(), data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }
  void Interrupt() override {}

 private:
  std::string_view data_;
  size_t piece_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  PiecewiseInput in(input, piece);
  size_t handed = 0;
  auto result = claude::streamClaudeOutput(in, [&](std::string_view chunk) { handed += chunk.size(); });
  if (handed > input.size()) Violation("more text handed on than came in");
  if (!result && result.error().Message().empty()) Violation("a failure without a message");
  return 0;
}
