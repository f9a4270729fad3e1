// What an ACP harness child prints ends up in the log: summaries of ACP
// lines, raw text otherwise, stderr as warnings, partial lines at Flush.
#include <gtest/gtest.h>

#include "services/harness/acp_logger.h"
#include "tests/services/harness/harness_test_support.h"

namespace wexlam::harness {
namespace {

using testing::CapturedLog;

TEST(ParseACPLogMessageTest, Summaries) {
  struct Case {
    std::string line;
    std::optional<acpLogMessage> want;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":"3","result":{"stopReason":"end_turn"}})",
       acpLogMessage{.Summary = "Gemini ACP prompt finished", .ID = "3", .StopReason = "end_turn"}},
      {R"({"id":4,"result":{"sessionId":"s1"}})",
       acpLogMessage{.Summary = "Gemini ACP session ready", .ID = "4", .SessionID = "s1"}},
      {R"({"id":"1","result":{"protocolVersion":1}})", acpLogMessage{.Summary = "Gemini ACP response", .ID = "1"}},
      {R"({"id":"2","error":{"code":-32000,"message":"boom"},"result":{"stopReason":"x"}})",
       acpLogMessage{.Summary = "Gemini ACP error", .ID = "2", .Text = "boom"}},
      {R"({"method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"tool_call","toolCallId":"t1","title":"Read","status":"pending","content":{"type":"text","text":"hi"}}}})",
       acpLogMessage{.Summary = "Gemini ACP update",
                     .Method = "session/update",
                     .SessionID = "s1",
                     .Update = "tool_call",
                     .Status = "pending",
                     .ToolCallID = "t1",
                     .Title = "Read",
                     .Text = "hi"}},
      {R"({"id":"p1","method":"session/request_permission","params":{"sessionId":"s1"}})",
       acpLogMessage{.Summary = "Gemini ACP notification", .ID = "p1", .Method = "session/request_permission"}},
      {"not json", std::nullopt},
      {"[1,2]", std::nullopt},
      {R"({"jsonrpc":"2.0"})", std::nullopt},
      {R"({"method":5})", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each field is compared on its own, so a failure names the field that differs.
    auto got = parseACPLogMessage(c.line, "Gemini");
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->Summary, c.want->Summary) << c.line;
    EXPECT_EQ(got->ID, c.want->ID) << c.line;
    EXPECT_EQ(got->Method, c.want->Method) << c.line;
    EXPECT_EQ(got->SessionID, c.want->SessionID) << c.line;
    EXPECT_EQ(got->Update, c.want->Update) << c.line;
    EXPECT_EQ(got->Status, c.want->Status) << c.line;
    EXPECT_EQ(got->ToolCallID, c.want->ToolCallID) << c.line;
    EXPECT_EQ(got->Title, c.want->Title) << c.line;
    EXPECT_EQ(got->StopReason, c.want->StopReason) << c.line;
    EXPECT_EQ(got->Text, c.want->Text) << c.line;
  }
}

TEST(ACPLoggerTest, StdoutLinesAreSummarisedOrLoggedRaw) {
  CapturedLog log;
  ACPLogger out(log.Logger(), "Gemini", "req-1", "stdout");
  // Write keeps text until a newline arrives, so a message split across writes is parsed whole.
  out.Write("{\"jsonrpc\":\"2.0\",\"id\":\"3\",\"result\":{\"stopReason\":\"end_");
  EXPECT_TRUE(log.Records().empty()) << "nothing before the line ends";
  // Lines that are empty or all blanks are dropped. Text that is not ACP is logged raw under
  // "<name> ACP stdout".
  out.Write("turn\"}}\n\n   \nstarting up\n");

  auto records = log.Records();
  ASSERT_EQ(records.size(), 2u) << "blank lines are not logged";
  const auto& finished = records[0].as_object();
  EXPECT_EQ(finished.at("level"), "DEBUG");
  EXPECT_EQ(finished.at("msg"), "Gemini ACP prompt finished");
  EXPECT_EQ(finished.at("requestID"), "req-1");
  EXPECT_EQ(finished.at("id"), "3");
  EXPECT_EQ(finished.at("stopReason"), "end_turn");
  std::vector<std::string> keys;
  // Time, level, msg and requestID come first, then only the fields that are set, in a fixed
  // order.
  for (const auto& kv : finished) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "requestID", "id", "stopReason"}))
      << "empty members are left out";

  const auto& raw = records[1].as_object();
  EXPECT_EQ(raw.at("msg"), "Gemini ACP stdout");
  EXPECT_EQ(raw.at("output"), "starting up");
}

TEST(ACPLoggerTest, StderrIsWarnedAndTheRestComesAtFlush) {
  CapturedLog log;
  ACPLogger err(log.Logger(), "Copilot", "list-models", "stderr");
  // Lines on stderr are logged as WARN with their surrounding blanks trimmed. The unterminated
  // "partial" stays buffered until Flush, and a second Flush finds nothing to log.
  err.Write("  warning: slow  \npartial");
  ASSERT_EQ(log.Records().size(), 1u);
  err.Flush();
  err.Flush();  // nothing left: no second record

  auto records = log.WithMessage("Copilot ACP stderr");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].at("level"), "WARN");
  EXPECT_EQ(records[0].at("requestID"), "list-models");
  EXPECT_EQ(records[0].at("output"), "warning: slow");
  EXPECT_EQ(records[1].at("output"), "partial");
}

TEST(ACPLoggerTest, ALongLineIsLoggedCutAndTheNextOneWhole) {
  CapturedLog log;
  ACPLogger err(log.Logger(), "Gemini", "r", "stderr");
  // Written in pieces, as a pipe delivers it: far more than the bound.
  const std::string piece(ACPLogger::kMaxLineBytes / 3, 'x');
  for (int i = 0; i < 12; ++i) err.Write(piece);
  err.Write("tail\nnext line\n");
  err.Flush();
  auto records = log.WithMessage("Gemini ACP stderr");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].at("output").as_string().size(), ACPLogger::kMaxLineBytes);
  EXPECT_EQ(records[1].at("output"), "next line");
}

}  // namespace
}  // namespace wexlam::harness
