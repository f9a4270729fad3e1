/*
 * Tests the JSON-RPC envelope layer. ParseRequest turns one JSON text into a Request, or into an
 * error whose message text the tests pin exactly. In that Request, jsonrpc and method are decoded
 * strings, while id and params keep the raw JSON text of their values. IsValidRequest and
 * IsNotification then judge a parsed Request. SerializeResponse and SerializeNotification write
 * the outgoing side, putting the stored raw id, result, params and error data text into the output
 * unchanged.
 */
#include "internal/jsonrpc/message.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wexlam::jsonrpc {
namespace {

// An explicit null is kept as the text "null", and only an absent member gives nullopt. Because
// the raw text is kept, forms like 1.50, 1e3 and escaped strings reach a reply exactly as the
// client wrote them.
TEST(ParseRequest, KeepsIdAndParamsAsReceived) {
  // Each row holds the input text, the expected raw id text (nullopt when the member is absent),
  // the decoded method and the expected raw params text.
  struct Case {
    std::string text;
    std::optional<std::string> id;
    std::string method;
    std::optional<std::string> params;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":7,"method":"m","params":{"a":1}})", "7", "m", R"({"a":1})"},
      {R"({"jsonrpc":"2.0","id":1.50,"method":"m"})", "1.50", "m", std::nullopt},
      {R"({"jsonrpc":"2.0","id":1e3,"method":"m"})", "1e3", "m", std::nullopt},
      {R"({"jsonrpc":"2.0","id":"a\"b\u00e9\/","method":"m"})", R"("a\"b\u00e9\/")", "m", std::nullopt},
      {R"({"jsonrpc":"2.0","id":null,"method":"m","params":null})", "null", "m", "null"},
      {R"({ "params" : { "x" : [ 1, 2 ] } , "method" : "m" })", std::nullopt, "m", R"({ "x" : [ 1, 2 ] })"},
      // Unknown members are skipped, whatever they hold.
      {R"({"extra":{"id":9,"method":"no"},"method":"m"})", std::nullopt, "m", std::nullopt},
      // A repeated key: the last one wins.
      {R"({"method":"a","id":1,"method":"b","id":"x"})", R"("x")", "b", std::nullopt},
      // Keys are compared after decoding escapes; values are decoded too.
      {R"({"\u006dethod":"caf\u00e9 \ud83d\ude00"})", std::nullopt, "caf\u00e9 \U0001F600", std::nullopt},
      // A null method leaves it empty, as a general decoder does.
      {R"({"method":null})", std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseRequest(c.text);
    // gtest builds the streamed text only when the assertion fails, so error() is called here only
    // when got really holds an error.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got->id, c.id) << c.text;
    EXPECT_EQ(got->method, c.method) << c.text;
    EXPECT_EQ(got->params, c.params) << c.text;
  }
}

// Parsing stores any version string as sent; rejecting a version other than "2.0" is left to
// IsValidRequest.
TEST(ParseRequest, ReadsJsonrpcVersion) {
  auto got = ParseRequest(R"({"jsonrpc":"1.0","id":5,"method":"m"})");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->jsonrpc, "1.0");
}

// Each row pairs an input with the exact error text. A top-level non-object, a known member of the
// wrong JSON type, a syntax error and trailing data after the first value all make ParseRequest
// fail.
TEST(ParseRequest, RejectsWhatIsNotOneRequestObject) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([{"jsonrpc":"2.0","id":1,"method":"m"}])", "json: cannot unmarshal array into value of type Request"},
      {R"("text")", "json: cannot unmarshal string into value of type Request"},
      {"42", "json: cannot unmarshal number into value of type Request"},
      {R"({"jsonrpc":"2.0","method":5})", "json: cannot unmarshal number into field Request.method of type string"},
      {R"({"jsonrpc":true,"method":"m"})", "json: cannot unmarshal bool into field Request.jsonrpc of type string"},
      {R"({"method":{},"jsonrpc":[]})", "json: cannot unmarshal object into field Request.method of type string"},
      // Syntax errors anywhere win over type errors seen before them.
      {R"({"method":5,"id":)", "unexpected end of JSON input"},
      {"", "unexpected end of JSON input"},
      {"not json", "invalid character 'o' in literal null (expecting 'u')"},
      {R"({"jsonrpc":"2.0"} {"jsonrpc":"2.0"})", "invalid character '{' after top-level value"},
  };
  for (const auto& [text, message] : cases) {
    auto got = ParseRequest(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().Message(), message) << text;
  }
}

// A top-level null parses to a default Request with no id and an empty method. It is
// IsValidRequest, not ParseRequest, that turns it away.
TEST(ParseRequest, NullIsAnEmptyRequest) {
  auto got = ParseRequest(" null ");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(IsValidRequest(*got));
  EXPECT_FALSE(got->id.has_value());
}

// Invalid bytes in the decoded id and method become U+FFFD, and the id keeps its quotes because it
// is stored as raw JSON.
TEST(ParseRequest, NeverLetsInvalidUTF8IntoTheEnvelope) {
  auto got = ParseRequest("{\"jsonrpc\":\"2.0\",\"id\":\"i\xff\",\"method\":\"m\xfe\",\"params\":{\"p\":\"\xfd\"}}");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->id, "\"i\uFFFD\"");
  EXPECT_EQ(got->method, "m\uFFFD");
  // params stay byte-exact; the proto3 decoder refuses them later.
  EXPECT_EQ(got->params, "{\"p\":\"\xfd\"}");
}

// The aggregate order is jsonrpc, id, method, params. The version must equal "2.0" exactly, so a
// trailing space fails. A method of only spaces passes; only an empty one fails.
TEST(IsValidRequest, NeedsVersionTwoAndAnUntrimmedMethod) {
  EXPECT_TRUE(IsValidRequest({"2.0", "1", "m", std::nullopt}));
  EXPECT_TRUE(IsValidRequest({"2.0", std::nullopt, "   ", std::nullopt}));
  EXPECT_FALSE(IsValidRequest({"1.0", "5", "m", std::nullopt}));
  EXPECT_FALSE(IsValidRequest({"2.0 ", "5", "m", std::nullopt}));
  EXPECT_FALSE(IsValidRequest({"2.0", "5", "", std::nullopt}));
}

// Only an absent id or the raw text null marks a notification. The quoted string "null" and the
// number 0 are real ids.
TEST(IsNotification, AbsentOrNullId) {
  EXPECT_TRUE(IsNotification({"2.0", std::nullopt, "m", std::nullopt}));
  EXPECT_TRUE(IsNotification({"2.0", "null", "m", std::nullopt}));
  EXPECT_FALSE(IsNotification({"2.0", "0", "m", std::nullopt}));
  EXPECT_FALSE(IsNotification({"2.0", R"("null")", "m", std::nullopt}));
}

// Response fields are raw id, raw result and error. A nullopt id leaves the id member out, while
// the text "null" writes null. Result text and error data text are copied in verbatim, and the
// rows with an error carry no result member.
TEST(SerializeResponse, WireShape) {
  const std::vector<std::pair<Response, std::string>> cases = {
      {{"7", "{}", std::nullopt}, R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {{R"("a\"b")", "null", std::nullopt}, R"({"jsonrpc":"2.0","id":"a\"b","result":null})"},
      {{"null", std::nullopt, NewError(kInvalidRequest, "requests must use jsonrpc 2.0 and include a method")},
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"requests must use jsonrpc 2.0 and include a method"}})"},
      {{std::nullopt, std::nullopt, NewError(kParseError, "invalid character 'x' looking for beginning of value")},
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid character 'x' looking for beginning of value"}})"},
      {{"3", std::nullopt, Error{-32000, "with \"data\"", R"({"k":[1]})"}},
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32000,"message":"with \"data\"","data":{"k":[1]}}})"},
  };
  for (const auto& [response, want] : cases) EXPECT_EQ(SerializeResponse(response), want);
}

// Empty params text leaves the params member out entirely.
TEST(SerializeNotification, WireShape) {
  EXPECT_EQ(SerializeNotification("wexlam/promptDelta", R"({"requestId":"r"})"),
            R"({"jsonrpc":"2.0","method":"wexlam/promptDelta","params":{"requestId":"r"}})");
  EXPECT_EQ(SerializeNotification("m", ""), R"({"jsonrpc":"2.0","method":"m"})");
}

}  // namespace
}  // namespace wexlam::jsonrpc
