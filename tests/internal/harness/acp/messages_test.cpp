/*
 * Tests the JSON layer the client relies on. SplitObject breaks a single object into key and
 * raw-value pairs, keeping each value's source text. DecodeRecord fills typed messages, ignoring
 * unknown members, treating null as absent and rejecting wrong types. ToJson drops empty optional
 * members when encoding.
 */
#include "internal/harness/acp/messages.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "internal/harness/acp/error.h"
#include "internal/harness/acp/raw_json.h"

namespace wexlam::acp {
namespace {

TEST(SplitObject, KeepsExactValueText) {
  auto m = SplitObject(R"( {"id" : 1.50 , "s":"a\"}{b", "o":{"k":[1,{"x":"]"}]},"n":null,"k\u0041":true} )");
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  ASSERT_EQ(m->size(), 5u);
  EXPECT_EQ((*m)[0].key, "id");
  EXPECT_EQ((*m)[0].value, "1.50");
  EXPECT_EQ((*m)[1].value, R"("a\"}{b")");
  EXPECT_EQ((*m)[2].value, R"({"k":[1,{"x":"]"}]})");
  EXPECT_EQ((*m)[3].value, "null");
  EXPECT_EQ((*m)[4].key, "kA");
  EXPECT_EQ((*m)[4].value, "true");
}

// Rejected inputs are an array, a bare string, a member without a value, trailing text after the
// object, empty input and an unterminated object.
TEST(SplitObject, RejectsWhatIsNotOneObject) {
  for (const char* text : {"[1,2]", "\"s\"", "{\"a\":}", "{\"a\":1} x", "", "{"}) {
    EXPECT_FALSE(SplitObject(text).has_value()) << text;
  }
}

TEST(Messages, DecodeNewSessionResponse) {
  // The unknown member "extra" is ignored, and a boolean currentValue is kept as its JSON text
  // "true".
  auto r = DecodeRecord<NewSessionResponse>(R"({
    "sessionId":"s1","extra":{"ignored":true},
    "modes":{"availableModes":[{"id":"ask","name":"Ask"}],"currentModeId":"ask"},
    "models":{"availableModels":[{"modelId":"m1","name":"One"},{"modelId":"m2","name":"Two"}],"currentModelId":"m2"},
    "configOptions":[{"type":"select","id":"o","name":"O","currentValue":"v"},{"id":"b","currentValue":true}]})");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->sessionId, "s1");
  ASSERT_TRUE(r->modes.has_value());
  EXPECT_EQ(r->modes->availableModes.at(0).name, "Ask");
  ASSERT_TRUE(r->models.has_value());
  EXPECT_EQ(r->models->currentModelId, "m2");
  ASSERT_EQ(r->models->availableModels.size(), 2u);
  EXPECT_EQ(r->models->availableModels[1].modelId, "m2");
  ASSERT_EQ(r->configOptions.size(), 2u);
  EXPECT_EQ(r->configOptions[0].currentValue, "v");
  EXPECT_EQ(r->configOptions[1].currentValue, "true");

  // A null modes member and an absent models member both leave the optional empty.
  auto bare = DecodeRecord<NewSessionResponse>(R"({"sessionId":"s2","modes":null})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->modes.has_value());
  EXPECT_FALSE(bare->models.has_value());
}

TEST(Messages, DecodeRejectsWrongTypes) {
  EXPECT_FALSE(DecodeRecord<NewSessionResponse>(R"({"sessionId":5})").has_value());
  // A model entry that is a number instead of an object fails the whole record.
  EXPECT_FALSE(DecodeRecord<NewSessionResponse>(R"({"models":{"availableModels":[1]}})").has_value());
  // A fractional token count is rejected for an integer field instead of being truncated.
  EXPECT_FALSE(DecodeRecord<PromptResponse>(R"({"usage":{"inputTokens":1.5}})").has_value());
  EXPECT_FALSE(DecodeRecord<PermissionRequest>(R"({"options":"bad"})").has_value());
  EXPECT_FALSE(DecodeRecord<PermissionRequest>(R"([1])").has_value());
}

TEST(Messages, DecodePromptResponseUsage) {
  auto r = DecodeRecord<PromptResponse>(
      R"({"stopReason":"end_turn","usage":{"inputTokens":1,"outputTokens":2,"totalTokens":3,"cachedReadTokens":4}})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stopReason, "end_turn");
  ASSERT_TRUE(r->usage.has_value());
  EXPECT_EQ(r->usage->totalTokens, 3);
  EXPECT_EQ(r->usage->cachedReadTokens, 4);
  // A usage member absent from the input stays empty rather than becoming zero.
  EXPECT_FALSE(r->usage->cachedWriteTokens.has_value());
}

TEST(Messages, EncodeOmitsEmptyOptionalMembers) {
  // An empty workspaceId is left out, but the empty mcpServers array is still written; an empty
  // optionId is likewise dropped from the outcome.
  EXPECT_EQ(boost::json::serialize(NewSessionRequest{"", "/w", {}}.ToJson()), R"({"cwd":"/w","mcpServers":[]})");
  EXPECT_EQ(boost::json::serialize(ContentBlock{"image", ""}.ToJson()), R"({"type":"image"})");
  EXPECT_EQ(boost::json::serialize(PermissionResponse{{"cancelled", ""}}.ToJson()),
            R"({"outcome":{"outcome":"cancelled"}})");
  // An error without data omits the data member.
  EXPECT_EQ(boost::json::serialize(Error(-1, "m").ToJson()), R"({"code":-1,"message":"m"})");
}

}  // namespace
}  // namespace wexlam::acp
