// Reading the tool's stream-json output: which records carry text, how
// errors are picked up, and where reading stops.
#include <gtest/gtest.h>

#include <algorithm>

#include "services/claude/stream.h"
#include "tests/services/harness/harness_test_support.h"

namespace wexlam::claude {
namespace {

using harness::testing::Chunks;

// Hands out `text` a few bytes per read, so lines straddle reads; then the
// end of stream, or `err` when set.
class ScriptedInput final : public process::InputStream {
 public:
  // The default step of 7 bytes splits lines across many reads.
  explicit ScriptedInput(std::string text, size_t step = 7, std::optional<runtime::Error> err = std::nullopt)
      : text_(std::move(text)), step_(step), err_(std::move(err)) {}
  // Copies at most step_ bytes, limited also by the buffer and the bytes left. At the end it
  // returns 0, or the given error, on this and every later call.
  runtime::Result<size_t> Read(std::span<char> buf) override {
    if (pos_ == text_.size()) {
      if (err_) return runtime::Fail(*err_);
      return size_t{0};
    }
    size_t n = std::min({step_, buf.size(), text_.size() - pos_});
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  void Interrupt() override {}
  // How many bytes the reader took, used to show it stopped early.
  size_t Consumed() const { return pos_; }

 private:
  std::string text_;
  size_t step_;
  std::optional<runtime::Error> err_;
  size_t pos_ = 0;
};

// Builds one stream_event line for a delta of the given type. The text is inserted unescaped, so
// it must contain no quotes or backslashes; doubled braces are fmt's literal braces.
std::string Delta(std::string_view text, std::string_view type = "text_delta") {
  return fmt::format(R"({{"type":"stream_event","event":{{"delta":{{"type":"{}","text":"{}"}}}}}})", type, text) +
         "\n";
}

// Two text blocks surround a tool_use block and an empty text block; only "First" and "Second"
// carry text.
const std::string kAssistantTwoBlocks =
    R"({"type":"assistant","message":{"content":[{"type":"text","text":"First"},{"type":"tool_use"},)"
    R"({"type":"text","text":""},{"type":"text","text":"Second"}]}})"
    "\n";

struct StreamRun {
  runtime::Result<claudeStreamResult> result;
  std::vector<std::string> chunks;
};

// Runs the reader over the whole text in 7-byte reads and collects the chunks.
StreamRun Stream(std::string text) {
  ScriptedInput in(std::move(text));
  Chunks chunks;
  auto result = streamClaudeOutput(in, chunks.Callback());
  return {std::move(result), chunks.Items()};
}

TEST(StreamClaudeOutputTest, TextDeltasWinOverTheCompleteMessage) {
  // The thinking delta, the empty delta and the blank line yield no chunk. Once a text delta has
  // been seen, the complete assistant message is not sent again.
  auto run = Stream(R"({"type":"system","subtype":"init"})" "\n" + Delta("thinking", "thinking_delta") +
                    Delta("Hel") + Delta("") + "\n  \t \n" + Delta("lo") + Delta(" world") + kAssistantTwoBlocks +
                    R"({"type":"result","subtype":"success","is_error":false,"result":"Hello world"})");
  ASSERT_TRUE(run.result.has_value()) << run.result.error().Message();
  EXPECT_EQ(run.chunks, (std::vector<std::string>{"Hel", "lo", " world"}));
  EXPECT_TRUE(run.result->sawTextDelta);
  EXPECT_EQ(run.result->errorMessage, "");
}

TEST(StreamClaudeOutputTest, CompleteMessagesAreUsedWithoutDeltas) {
  auto run = Stream(kAssistantTwoBlocks + kAssistantTwoBlocks);
  ASSERT_TRUE(run.result.has_value());
  // Without deltas each assistant message is sent block by block, so two messages give four
  // chunks.
  EXPECT_EQ(run.chunks, (std::vector<std::string>{"First", "Second", "First", "Second"}));
  EXPECT_FALSE(run.result->sawTextDelta);

  // An empty text delta still counts as a delta: later messages are not re-sent.
  auto afterEmpty = Stream(Delta("") + kAssistantTwoBlocks);
  EXPECT_TRUE(afterEmpty.chunks.empty());
}

TEST(StreamClaudeOutputTest, ErrorMessageFromErrorRecords) {
  struct Case {
    std::string lines;
    std::string want;
  } cases[] = {
      {R"({"type":"result","is_error":true,"subtype":"error_max_turns","result":"","error":""})", "error_max_turns"},
      {R"({"is_error":true,"subtype":"s","result":"  rate limited ","error":"e"})", "rate limited"},
      {R"({"is_error":true,"subtype":"s","result":" ","error":" overloaded "})", "overloaded"},
      {R"({"is_error":true})", "unknown Claude CLI error"},
      {R"({"is_error":true,"result":"first"})" "\n" R"({"is_error":true,"result":"second"})", "second"},
      {R"({"is_error":false,"result":"fine"})", ""},
  };
  for (const auto& c : cases) {
    auto run = Stream(c.lines + "\n");
    ASSERT_TRUE(run.result.has_value()) << c.lines;
    EXPECT_EQ(run.result->errorMessage, c.want) << c.lines;
  }
}

TEST(StreamClaudeOutputTest, UndecodableLinesStopTheReading) {
  // In order: not JSON, a wrong member type, a non-object, a string where the delta object
  // belongs, and an object where the content array belongs.
  for (std::string bad : {"this is not json", R"({"type":"assistant","is_error":"yes"})", "[1,2]",
                          R"({"event":{"delta":"text"}})", R"({"message":{"content":{"type":"text"}}})"}) {
    auto run = Stream(Delta("before") + bad + "\n" + Delta("after"));
    ASSERT_FALSE(run.result.has_value()) << bad;
    EXPECT_TRUE(run.result.error().Message().starts_with("claude CLI emitted invalid stream-json: "))
        << run.result.error().Message();
    // Text delivered before the bad line stays delivered; nothing after it is read.
    EXPECT_EQ(run.chunks, std::vector<std::string>{"before"}) << bad;
  }
  // null members are simply absent
  auto nulls = Stream(R"({"type":null,"message":null,"event":{"delta":null},"is_error":null})" "\n");
  EXPECT_TRUE(nulls.result.has_value());
}

TEST(StreamClaudeOutputTest, ReadErrorsAndOverLongLines) {
  const runtime::Error broken = runtime::NewError("read: input/output error");
  // After the delta's bytes run out the read error is returned, and the reader passes on that same
  // error; a null callback is accepted here.
  ScriptedInput failing(Delta("x"), 7, broken);
  auto failed = streamClaudeOutput(failing, nullptr);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(runtime::Is(failed.error(), broken));

  // A line of exactly the limit is read; one byte more ends the reading,
  // also while the line is still incomplete.
  std::string atLimit = R"({"result":")" + std::string(kMaxLineBytes - 13, 'a') + R"("})";
  ASSERT_EQ(atLimit.size(), kMaxLineBytes);
  EXPECT_TRUE(Stream(atLimit + "\n").result.has_value());

  // 64 KiB reads with no newline anywhere. The reader must fail once the partial line exceeds the
  // limit instead of waiting for the line to end.
  ScriptedInput tooLong(atLimit + "b" + std::string(kMaxLineBytes, 'c'), 64 * 1024);
  auto over = streamClaudeOutput(tooLong, nullptr);
  ASSERT_FALSE(over.has_value());
  EXPECT_NE(over.error().Message().find("line longer than"), std::string::npos);
  // The input is 2 × kMaxLineBytes + 1 bytes, so consuming less shows that reading ended early.
  EXPECT_LT(tooLong.Consumed(), 2 * kMaxLineBytes) << "stops without reading the whole line";
}

}  // namespace
}  // namespace wexlam::claude
