/*
 * Tests the JSON scanner and string helpers used for JSON-RPC text. ScanJSON checks a whole
 * document, reports the kind of its top-level value and, given a MemberVisitor, hands it each
 * top-level member's key and the exact source text of its value in order; its error messages are
 * fixed strings. DecodeStringBody turns the inside of a JSON string into UTF-8 and replaces bad
 * escapes and bytes with U+FFFD, KeyEquals compares a raw key against a plain name, and
 * AppendJSONString writes a quoted, escaped string that is always valid UTF-8.
 */
#include "internal/jsonrpc/json_text.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace wexlam::jsonrpc {
namespace {

class Collect final : public MemberVisitor {
 public:
  // Records every member the scanner reports, in call order.
  void Member(std::string_view k, std::string_view v) override { members.emplace_back(k, v); }
  std::vector<std::pair<std::string, std::string>> members;
};

TEST(ScanJSON, KeepsExactMemberTextInSourceOrder) {
  Collect c;
  // Values keep their source spelling: 1.50 is not normalised, escapes stay undecoded and the
  // nested object's inner spaces remain, while the whitespace around each value is left out.
  auto kind = ScanJSON(" { \"id\" : 1.50 , \"s\":\"a\\\"b\\u00e9\", \"p\" : { \"x\" : [ 1 , {} ] } ,\"n\":null}\n", &c);
  ASSERT_TRUE(kind.has_value()) << kind.error().Message();
  EXPECT_EQ(*kind, JSONKind::kObject);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"id", "1.50"}, {"s", R"("a\"b\u00e9")"}, {"p", R"({ "x" : [ 1 , {} ] })"}, {"n", "null"}};
  EXPECT_EQ(c.members, want);
}

TEST(ScanJSON, ReportsKindOfNonObjects) {
  const std::vector<std::pair<std::string, JSONKind>> cases = {
      {"[1,{\"a\":[]}]", JSONKind::kArray}, {"\"x\"", JSONKind::kString}, {"-0.5e+3", JSONKind::kNumber},
      {"true", JSONKind::kBool}, {" null ", JSONKind::kNull}, {"{}", JSONKind::kObject}};
  for (const auto& [text, kind] : cases) {
    // A null visitor is allowed, and only the kind is computed.
    auto got = ScanJSON(text, nullptr);
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().Message();
    EXPECT_EQ(*got, kind) << text;
  }
}

TEST(ScanJSON, SyntaxErrorsCarryTheDecoderMessage) {
  // Each message names the first offending character and where the scanner was; truncated input of
  // any kind gives the end-of-input message, and in 01 the number ends at the 0, so the 1 is seen
  // after the key:value pair.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"{\"a\":[1,", "unexpected end of JSON input"},
      {"{\"a\":\"abc", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{\"a\":}", "invalid character '}' looking for beginning of value"},
      {"{\"a\":[1 2]}", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\":\"x\ny\"}", "invalid character '\\n' in string literal"},
      {"{\"a\":\"\\q\"}", "invalid character 'q' in string escape code"},
      {"{\"a\":\"\\u12g4\"}", "invalid character 'g' in \\u hexadecimal character escape"},
      {"{\"a\":tru}", "invalid character '}' in literal true (expecting 'e')"},
      {"{\"a\":nul1}", "invalid character '1' in literal null (expecting 'l')"},
      {"{\"a\":-}", "invalid character '}' in numeric literal"},
      {"{\"a\":1.}", "invalid character '}' after decimal point in numeric literal"},
      {"{\"a\":1e+}", "invalid character '}' in exponent of numeric literal"},
      {"{\"a\":01}", "invalid character '1' after object key:value pair"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"[] []", "invalid character '[' after top-level value"},
      {"{\"a\":'x'}", "invalid character '\\'' looking for beginning of value"},
      {"\xff", "invalid character '\\xff' looking for beginning of value"},
  };
  for (const auto& [text, message] : cases) {
    // The result must not depend on whether a visitor is attached, so each text runs both ways.
    for (bool withVisitor : {true, false}) {
      Collect c;
      auto got = ScanJSON(text, withVisitor ? &c : nullptr);
      ASSERT_FALSE(got.has_value()) << text;
      EXPECT_EQ(got.error().Message(), message) << text;
    }
  }
}

TEST(ScanJSON, LimitsNestingWithoutRecursion) {
  // kMaxJSONDepth nested arrays pass; the deep case goes beyond the limit and must fail with the
  // depth message even with a visitor attached.
  const std::string ok = std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']');
  EXPECT_TRUE(ScanJSON(ok, nullptr).has_value());
  const std::string deep = "{\"a\":" + std::string(kMaxJSONDepth + 1, '[') + std::string(kMaxJSONDepth + 1, ']') + "}";
  Collect c;
  auto got = ScanJSON(deep, &c);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "exceeded max depth");
}

TEST(ScanJSON, AcceptsInvalidUTF8InsideStrings) {
  // Like general decoders: bad bytes in strings are not a syntax error.
  Collect c;
  ASSERT_TRUE(ScanJSON("{\"a\":\"x\xff\"}", &c).has_value());
  ASSERT_EQ(c.members.size(), 1u);
  // The invalid byte is kept unchanged in the reported value text.
  EXPECT_EQ(c.members[0].second, "\"x\xff\"");
}

TEST(DecodeStringBody, DecodesEscapesAndReplacesBadInput) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {R"(a\"b\\c\/d\b\f\n\r\t)", "a\"b\\c/d\b\f\n\r\t"},
      {R"(\u00e9\u20ac)", "\u00e9\u20ac"},
      {R"(\ud83d\ude00)", "\U0001F600"},
      {R"(\ud83dx)", "\uFFFDx"},          // lone high surrogate
      {R"(\ude00)", "\uFFFD"},            // lone low surrogate
      {R"(\ud83d\u0041)", "\uFFFDA"},     // high surrogate followed by a non-surrogate
      {"a\xff" "b", "a\uFFFDb"},
      {"\xe2\x82", "\uFFFD\uFFFD"},       // truncated sequence: one replacement per byte
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(DecodeStringBody(body), want) << body;
}

TEST(KeyEquals, ComparesDecodedKeys) {
  EXPECT_TRUE(KeyEquals("method", "method"));
  // The raw key is decoded before comparison, so an escaped m matches; the comparison is
  // case-sensitive and needs the same length.
  EXPECT_TRUE(KeyEquals(R"(\u006dethod)", "method"));
  EXPECT_FALSE(KeyEquals("Method", "method"));
  EXPECT_FALSE(KeyEquals("methods", "method"));
}

TEST(AppendJSONString, EscapesAndAlwaysWritesValidUTF8) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"method \"x\" was not found", R"("method \"x\" was not found")"},
      {"a\\b\n\r\t\b\f\x01\x1f", R"("a\\b\n\r\t\b\f\u0001\u001f")"},
      {"caf\u00e9 \U0001F600", "\"caf\u00e9 \U0001F600\""},
      {"bad\xff" "byte", R"("bad\ufffdbyte")"},
  };
  for (const auto& [in, want] : cases) {
    // The output is appended, so text already in the string stays in front.
    std::string out = "prefix:";
    AppendJSONString(out, in);
    EXPECT_EQ(out, "prefix:" + want);
  }
}

}  // namespace
}  // namespace wexlam::jsonrpc
