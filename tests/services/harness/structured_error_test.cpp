// StructuredError's texts and API forms, and DescribeError's mapping of
// harness failures.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "internal/harness/acp/error.h"
#include "internal/jsonrpc/error.h"
#include "services/harness/structured_error.h"

namespace wexlam::harness {
namespace {

namespace v1 = dev::agent::v1;

TEST(StructuredErrorTest, ErrorText) {
  // The text is the trimmed message, or "unexpected harness error" when nothing is left, followed
  // by the code in parentheses when one is given. ToError carries the same text.
  struct Case {
    std::string message;
    std::optional<int32_t> code;
    std::string want;
  } cases[] = {
      {"  boom  ", 7, "boom (7)"},
      {"", std::nullopt, "unexpected harness error"},
      {" \t", -32000, "unexpected harness error (-32000)"},
      {"plain", std::nullopt, "plain"},
  };
  for (const auto& c : cases) {
    StructuredError e(v1::ERROR_SOURCE_AGENT, c.message, c.code);
    EXPECT_EQ(e.Error(), c.want) << c.message;
    EXPECT_EQ(e.ToError().Message(), c.want) << "as an error value";
  }
}

TEST(StructuredErrorTest, ToProtoTrimsAndKeepsCodePresence) {
  // A code of 0 is still reported as present, so has_code tells a missing code from a zero one.
  // Both the message and the data are trimmed.
  auto info = StructuredError(v1::ERROR_SOURCE_ACP, " denied ", 0, " {\"x\":1} ").ToProto();
  EXPECT_EQ(info.source(), v1::ERROR_SOURCE_ACP);
  EXPECT_EQ(info.message(), "denied");
  ASSERT_TRUE(info.has_code());
  EXPECT_EQ(info.code(), 0);
  EXPECT_EQ(info.data_json(), "{\"x\":1}");

  EXPECT_FALSE(StructuredError(v1::ERROR_SOURCE_AGENT, "x").ToProto().has_code());
}

TEST(StructuredErrorTest, APIFormsCarryValidUTF8) {
  // A tool's standard error in another encoding must not make the error
  // impossible to send: each invalid byte becomes U+FFFD.
  StructuredError e(v1::ERROR_SOURCE_AGENT, "failed: \xff\xfe!", std::nullopt, "\"\xc3\"");
  auto info = e.ToProto();
  EXPECT_EQ(info.message(), "failed: \uFFFD\uFFFD!");
  EXPECT_EQ(info.data_json(), "\"\uFFFD\"");
  auto rpc = e.ToJSONRPCError("S.M");
  EXPECT_EQ(rpc->message, "S.M failed: failed: \uFFFD\uFFFD!");
  EXPECT_EQ(boost::json::parse(*rpc->data).at("message"), "failed: \uFFFD\uFFFD!");
}

TEST(StructuredErrorTest, ToJSONRPCError) {
  // With an empty message, the trimmed method name stands in for it. The data message becomes
  // "PromptService.SendPrompt failed", and the outer message repeats that after its own prefix.
  // The data holds source as the enum's name and leaves out code and dataJson when they are
  // absent.
  auto rpc = StructuredError(v1::ERROR_SOURCE_AGENT, "").ToJSONRPCError(" PromptService.SendPrompt ");
  ASSERT_TRUE(rpc.has_value());
  EXPECT_EQ(rpc->code, jsonrpc::kInternalError);
  EXPECT_EQ(rpc->message, "PromptService.SendPrompt failed: PromptService.SendPrompt failed");
  ASSERT_TRUE(rpc->data.has_value());
  EXPECT_EQ(boost::json::parse(*rpc->data),
            boost::json::parse(R"({"source":"ERROR_SOURCE_AGENT","message":"PromptService.SendPrompt failed"})"));

  // With a code and data given, both appear in the data object, and dataJson holds the trimmed
  // JSON text as a string.
  auto full = StructuredError(v1::ERROR_SOURCE_ACP, " quota ", -32000, " {\"retry\":5} ").ToJSONRPCError("S.M");
  EXPECT_EQ(full->message, "S.M failed: quota");
  EXPECT_EQ(boost::json::parse(*full->data),
            boost::json::parse(
                R"({"source":"ERROR_SOURCE_ACP","message":"quota","code":-32000,"dataJson":"{\"retry\":5}"})"));
}

TEST(StructuredErrorTest, WrapErrorFindsItThroughWrapping) {
  // jsonrpc::WrapError finds the structured error under the "prompt" wrap and builds its message
  // and data from that error, not from the wrapped text.
  runtime::Error err = runtime::Wrap(StructuredError(v1::ERROR_SOURCE_ACP, "denied", 3).ToError(), "prompt");
  auto rpc = jsonrpc::WrapError("PromptService.SendPrompt", err);
  ASSERT_TRUE(rpc.has_value());
  EXPECT_EQ(rpc->message, "PromptService.SendPrompt failed: denied");
  EXPECT_NE(rpc->data->find("\"code\":3"), std::string::npos);
}

TEST(DescribeErrorTest, MapsEveryKindOfFailure) {
  // An empty optional describes nothing. A structured error anywhere in the chain is taken as it
  // is.
  EXPECT_FALSE(DescribeError(std::optional<runtime::Error>()).has_value());

  auto structured = DescribeError(runtime::Wrap(StructuredError(v1::ERROR_SOURCE_ACP, "kept", 9, "1").ToError(), "x"));
  EXPECT_EQ(structured.source, v1::ERROR_SOURCE_ACP);
  EXPECT_EQ(structured.message, "kept");
  EXPECT_EQ(structured.code, 9);

  // An acp::Error with an empty message maps to source ACP and the text "ACP request failed",
  // keeping its code and trimming its data. Any other error is counted as the agent's, with its
  // text trimmed and no code or data.
  auto fromACP = DescribeError(runtime::Wrap(acp::Error(-32000, "", " {\"x\":1} ").ToError(), "prompt"));
  EXPECT_EQ(fromACP.source, v1::ERROR_SOURCE_ACP);
  EXPECT_EQ(fromACP.message, "ACP request failed");
  EXPECT_EQ(fromACP.code, -32000);
  EXPECT_EQ(fromACP.dataJSON, "{\"x\":1}");

  auto plain = DescribeError(runtime::NewError("  claude CLI prompt failed: boom "));
  EXPECT_EQ(plain.source, v1::ERROR_SOURCE_AGENT);
  EXPECT_EQ(plain.message, "claude CLI prompt failed: boom");
  EXPECT_FALSE(plain.code.has_value());
  EXPECT_EQ(plain.dataJSON, "");

  EXPECT_EQ(DescribeError(runtime::NewError(" ")).message, "unexpected harness error");
}

}  // namespace
}  // namespace wexlam::harness
