/*
 * Tests the bridge between protobuf messages and JSON. MarshalMessage renders a message in proto3
 * JSON form, or returns an Error with code kInternalError. UnmarshalParams fills a message from a
 * request's raw params text, or returns an Error with kInvalidParams. The tables pin
 * lowerCamelCase field names and the omission of zero-valued fields that have no presence. They
 * also pin that set optional fields are written even when empty, that enums appear by name, that
 * 64-bit integers are quoted, and how invalid UTF-8 is reported.
 */
#include "internal/jsonrpc/protojson.h"

#include <string>
#include <vector>

#include <google/protobuf/empty.pb.h>
#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

#include "wexlam/dev/agent/v1/git.pb.h"
#include "wexlam/dev/agent/v1/prompt.pb.h"
#include "wexlam/dev/agent/v1/terminal.pb.h"

namespace wexlam::jsonrpc {
namespace {

namespace v1 = wexlam::dev::agent::v1;

// On failure the EXPECT records the error message, and an empty string comes back, so the caller's
// comparison fails too instead of dereferencing an error.
std::string Marshal(const google::protobuf::Message& m) {
  auto out = MarshalMessage(&m);
  EXPECT_TRUE(out.has_value()) << out.error().message;
  return out.value_or("");
}

// Fields with explicit presence are written once set, even to an empty value: modelId,
// recentOutput, and activeTabId on the update. Plain zero values are left out, such as exit_code 0
// and PARTIAL. PARTIAL vanishing like an unset field shows it is the enum's zero value.
TEST(MarshalMessage, Proto3JsonShape) {
  v1::PromptRequest noModel;
  noModel.set_prompt("hi");
  v1::PromptRequest emptyModel = noModel;
  emptyModel.set_model_id("");

  v1::TerminalTab plainTab;
  plainTab.set_id("t1");
  plainTab.set_exit_code(0);
  v1::TerminalTab emptyOutput = plainTab;
  emptyOutput.set_recent_output("");
  v1::TerminalTab withOutput = plainTab;
  // The bytes written here come out encoded rather than as raw text, which is how proto3 JSON
  // writes a bytes field.
  withOutput.set_recent_output("hi\n");
  withOutput.set_status(v1::TERMINAL_TAB_STATUS_OPEN);

  v1::PromptNotification partial;
  partial.set_request_id("r");
  partial.set_response_type(v1::PARTIAL);
  v1::PromptNotification thinking = partial;
  thinking.set_response_type(v1::THINKING);
  v1::PromptNotification final = partial;
  final.set_response_type(v1::FINAL);
  final.set_content_format(v1::CONTENT_FORMAT_MARKDOWN);

  // The int64 version is written as a quoted decimal string. Setting activeTabId to "" still emits
  // it, so this field has presence on this message.
  v1::TerminalStateUpdate update;
  update.set_version(1734230400000000000);
  update.set_active_tab_id("");
  update.add_removed_tab_ids("old");
  // On this message, setting active_tab_id to "" writes nothing and the result is {}, so here that
  // field has no presence.
  v1::GetTerminalStateResponse state;
  state.set_active_tab_id("");

  const std::vector<std::pair<const google::protobuf::Message*, std::string>> cases = {
      {&noModel, R"({"prompt":"hi"})"},
      {&emptyModel, R"({"prompt":"hi","modelId":""})"},
      {&plainTab, R"({"id":"t1"})"},
      {&emptyOutput, R"({"id":"t1","recentOutput":""})"},
      {&withOutput, R"({"id":"t1","status":"TERMINAL_TAB_STATUS_OPEN","recentOutput":"aGkK"})"},
      {&partial, R"({"requestId":"r"})"},
      {&thinking, R"({"requestId":"r","responseType":"THINKING"})"},
      {&final, R"({"requestId":"r","responseType":"FINAL","contentFormat":"CONTENT_FORMAT_MARKDOWN"})"},
      {&update, R"({"activeTabId":"","version":"1734230400000000000","removedTabIds":["old"]})"},
      {&state, R"({})"},
  };
  // ShortDebugString names the failing message in the report.
  for (const auto& [message, want] : cases) EXPECT_EQ(Marshal(*message), want) << message->ShortDebugString();
}

// A null pointer marshals to the literal null, while an empty message is {}. Struct and ListValue
// use their JSON forms, an object and an array. Map order is not fixed, so either key order is
// accepted.
TEST(MarshalMessage, NoMessageIsNullAndEmptyIsAnObject) {
  EXPECT_EQ(MarshalMessage(nullptr).value(), "null");
  EXPECT_EQ(Marshal(google::protobuf::Empty()), "{}");
  EXPECT_EQ(Marshal(google::protobuf::Struct()), "{}");
  google::protobuf::ListValue list;
  EXPECT_EQ(Marshal(list), "[]");
  google::protobuf::Struct s;
  (*s.mutable_fields())["n"].set_number_value(2);
  (*s.mutable_fields())["t"].set_string_value("x");
  const std::string out = Marshal(s);
  EXPECT_TRUE(out == R"({"n":2,"t":"x"})" || out == R"({"t":"x","n":2})") << out;
}

// Each case hides a bad string at a different depth: an element of a repeated message, a repeated
// string, a map key, and a string inside a nested Value. The error names the full path of the
// offending field. A Value with no kind set also fails, because it has no JSON form.
TEST(MarshalMessage, RefusesWhatCannotBeSentUnaltered) {
  v1::GetTerminalStateResponse nested;
  nested.add_tabs()->set_title("fine");
  nested.add_tabs()->set_title("bad\xff");
  v1::GitFilesRequest repeated;
  repeated.add_paths("a");
  repeated.add_paths("\xc3(");
  google::protobuf::Struct mapKey;
  (*mapKey.mutable_fields())["k\xfe"].set_bool_value(true);
  google::protobuf::Struct mapValue;
  (*mapValue.mutable_fields())["inner"].mutable_struct_value()->mutable_fields()->insert(
      {"k", google::protobuf::Value()});
  (*mapValue.mutable_fields())["inner"].mutable_struct_value()->mutable_fields()->at("k").set_string_value("\x80");
  google::protobuf::Struct noKind;
  (*noKind.mutable_fields())["v"];

  const std::vector<std::pair<const google::protobuf::Message*, std::string>> cases = {
      {&nested, "string field wexlam.dev.agent.v1.TerminalTab.title contains invalid UTF-8"},
      {&repeated, "string field wexlam.dev.agent.v1.GitFilesRequest.paths contains invalid UTF-8"},
      {&mapKey, "string field google.protobuf.Struct.FieldsEntry.key contains invalid UTF-8"},
      {&mapValue, "string field google.protobuf.Value.string_value contains invalid UTF-8"},
      {&noKind, "google.protobuf.Value: none of the oneof fields is set"},
  };
  // Every marshal failure carries kInternalError and the same prefix before the underlying reason.
  for (const auto& [message, reason] : cases) {
    auto out = MarshalMessage(message);
    ASSERT_FALSE(out.has_value()) << *out;
    EXPECT_EQ(out.error().code, kInternalError);
    EXPECT_EQ(out.error().message, "failed to marshal protobuf message: " + reason);
  }
}

// Input accepts both the lowerCamelCase name and the proto field name (model_id, request_id), and
// an enum by its name or by its number. Setting model_id to "" still marks it present.
TEST(UnmarshalParams, AcceptsTheMappingsInputForms) {
  v1::PromptRequest r;
  ASSERT_EQ(UnmarshalParams(R"({"requestId":"a","harness":"HARNESS_CLAUDE_CODE","model_id":""})", &r), std::nullopt);
  EXPECT_EQ(r.request_id(), "a");
  EXPECT_EQ(r.harness(), v1::HARNESS_CLAUDE_CODE);
  EXPECT_TRUE(r.has_model_id());

  v1::PromptRequest byNumber;
  ASSERT_EQ(UnmarshalParams(R"( {"harness":3, "request_id":"b"} )", &byNumber), std::nullopt);
  EXPECT_EQ(byNumber.harness(), v1::HARNESS_CLAUDE_CODE);
  EXPECT_EQ(byNumber.request_id(), "b");
  EXPECT_FALSE(byNumber.has_model_id());

  // This value is above the largest integer a double holds exactly, so both the quoted and the
  // bare form must be read as a 64-bit integer for the comparison to pass.
  for (const char* version : {R"({"version":"9007199254740993"})", R"({"version":9007199254740993})"}) {
    v1::GetTerminalStateResponse s;
    ASSERT_EQ(UnmarshalParams(version, &s), std::nullopt) << version;
    EXPECT_EQ(s.version(), 9007199254740993) << version;
  }
}

// Empty text, whitespace, null and an empty object all succeed and leave the message with zero
// serialized size.
TEST(UnmarshalParams, AbsentParamsLeaveTheMessageEmpty) {
  for (const char* raw : {"", "  \n\t", "null", " null ", "{}", "{ \n }"}) {
    v1::PromptRequest r;
    EXPECT_EQ(UnmarshalParams(raw, &r), std::nullopt) << raw;
    EXPECT_EQ(r.ByteSizeLong(), 0u) << raw;
  }
  google::protobuf::Struct s;
  EXPECT_EQ(UnmarshalParams("{}", &s), std::nullopt);
  EXPECT_EQ(s.fields_size(), 0);
}

// Decoding failures become kInvalidParams with the parser's own message text. Unknown fields are
// rejected rather than skipped, and a non-object root fails.
TEST(UnmarshalParams, DecodingErrorsAreInvalidParams) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"bogus":1})", "bogus: Cannot find field."},
      {R"({"harness":"NOPE"})", R"((harness): invalid value "NOPE" for type type.googleapis.com/wexlam.dev.agent.v1.Harness)"},
      {R"({"prompt":1})", "(prompt): invalid value 1 for type TYPE_STRING"},
      {"[1]", ": Root element must be a message."},
  };
  for (const auto& [raw, message] : cases) {
    v1::PromptRequest r;
    auto err = UnmarshalParams(raw, &r);
    ASSERT_TRUE(err.has_value()) << raw;
    EXPECT_EQ(err->code, kInvalidParams) << raw;
    EXPECT_EQ(err->message, message) << raw;
  }
  v1::PromptRequest r;
  // Invalid UTF-8 in a string field of params is also refused as kInvalidParams; only the code is
  // pinned, not the text.
  auto badUTF8 = UnmarshalParams("{\"prompt\":\"a\xff\"}", &r);
  ASSERT_TRUE(badUTF8.has_value());
  EXPECT_EQ(badUTF8->code, kInvalidParams);
  // A null target yields an Error value instead of a crash.
  EXPECT_EQ(UnmarshalParams("{}", nullptr), NewError(kInvalidParams, "target message cannot be nil"));
}

}  // namespace
}  // namespace wexlam::jsonrpc
