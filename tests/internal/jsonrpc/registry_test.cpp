/*
 * Tests the Registry, which maps method names, trimmed of surrounding spaces, to handlers and
 * turns a parsed Request into an optional Response. The fixture registers four handlers in SetUp.
 * Serve replays a session in order: ParseRequest, IsValidRequest, Dispatch, then
 * SerializeResponse, returning nullopt when Dispatch gives nothing to write. calls_ counts handler
 * runs, so a row can tell a handler that ran from one that was never reached.
 */
#include "internal/jsonrpc/registry.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/jsonrpc/protojson.h"
#include "wexlam/dev/agent/v1/prompt.pb.h"

namespace wexlam::jsonrpc {
namespace {

namespace v1 = wexlam::dev::agent::v1;

// Each test gets a fresh fixture, so registrations and calls_ start anew every time.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Decodes a PromptRequest and answers with it.
    registry_.Register("test.Echo", [this](const runtime::Context&, std::string_view raw) -> HandlerResult {
      ++calls_;
      auto req = std::make_unique<v1::PromptRequest>();
      if (auto err = UnmarshalParams(raw, req.get())) return std::unexpected(*err);
      return req;
    });
    // The name is registered with surrounding spaces, and lookups trim too, so a plain
    // "test.Nothing" reaches it. Returning nullptr gives result null.
    registry_.Register("  test.Nothing ", [this](const runtime::Context&, std::string_view) -> HandlerResult {
      ++calls_;
      return nullptr;
    });
    registry_.Register("test.Fail", [](const runtime::Context&, std::string_view) -> HandlerResult {
      return std::unexpected(NewError(-32000, "refused"));
    });
    // The prompt holds invalid UTF-8, so marshalling the result in Dispatch fails. The reply is
    // then -32603 even though the handler itself succeeded.
    registry_.Register("test.BadText", [](const runtime::Context&, std::string_view) -> HandlerResult {
      auto req = std::make_unique<v1::PromptRequest>();
      req->set_prompt("\xff");
      return req;
    });
  }

  // The session's path: decode, check, dispatch, write.
  std::optional<std::string> Serve(const std::string& text) {
    auto req = ParseRequest(text);
    EXPECT_TRUE(req.has_value()) << text;
    EXPECT_TRUE(IsValidRequest(*req)) << text;
    // Dispatch takes a pointer to the Request. An empty optional means nothing must be written
    // back.
    std::optional<Response> resp = registry_.Dispatch(runtime::Background(), &*req);
    if (!resp) return std::nullopt;
    return SerializeResponse(*resp);
  }

  Registry registry_;
  int calls_ = 0;
};

// Each row gives a request, the expected serialized reply or nullopt, and the expected handler
// runs. Notifications get no reply even when the method is unknown or the handler fails. A method
// of only spaces trims to empty and is reported as not found, with the empty name in the message.
TEST_F(DispatchTest, AnswersByTheTable) {
  struct Case {
    std::string request;
    std::optional<std::string> response;
    int calls;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"test.Echo","params":{"prompt":"hi","harness":3}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"prompt":"hi","harness":"HARNESS_CLAUDE_CODE"}})", 1},
      {R"({"jsonrpc":"2.0","id":"a\"b\u00e9","method":"test.Echo"})",
       R"({"jsonrpc":"2.0","id":"a\"b\u00e9","result":{}})", 1},
      {R"({"jsonrpc":"2.0","id":1.50,"method":"test.Echo","params":null})",
       R"({"jsonrpc":"2.0","id":1.50,"result":{}})", 1},
      {R"({"jsonrpc":"2.0","id":2,"method":"  test.Echo  "})", R"({"jsonrpc":"2.0","id":2,"result":{}})", 1},
      {R"({"jsonrpc":"2.0","id":3,"method":"test.Nothing"})", R"({"jsonrpc":"2.0","id":3,"result":null})", 1},
      // Notifications run the handler and send nothing.
      {R"({"jsonrpc":"2.0","method":"test.Echo","params":{"prompt":"x"}})", std::nullopt, 1},
      {R"({"jsonrpc":"2.0","id":null,"method":"test.Echo"})", std::nullopt, 1},
      {R"({"jsonrpc":"2.0","id":null,"method":"test.Fail"})", std::nullopt, 0},
      {R"({"jsonrpc":"2.0","method":"test.Unknown"})", std::nullopt, 0},
      {R"({"jsonrpc":"2.0","id":4,"method":"test.Unknown"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"method \"test.Unknown\" was not found"}})", 0},
      {R"({"jsonrpc":"2.0","id":5,"method":"   "})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"method \"\" was not found"}})", 0},
      {R"({"jsonrpc":"2.0","id":6,"method":"test.Echo","params":{"bogus":true}})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"bogus: Cannot find field."}})", 1},
      {R"({"jsonrpc":"2.0","id":7,"method":"test.Fail"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"refused"}})", 0},
      {R"({"jsonrpc":"2.0","id":8,"method":"test.BadText"})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32603,"message":"failed to marshal protobuf message: string field wexlam.dev.agent.v1.PromptRequest.prompt contains invalid UTF-8"}})",
       0},
  };
  for (const auto& c : cases) {
    // The counter is reset per row because one fixture serves the whole loop.
    calls_ = 0;
    EXPECT_EQ(Serve(c.request), c.response) << c.request;
    EXPECT_EQ(calls_, c.calls) << c.request;
  }
}

// With no request there is no id to echo, so the -32600 reply omits the id member.
TEST_F(DispatchTest, NullRequestIsInvalid) {
  std::optional<Response> resp = registry_.Dispatch(runtime::Background(), nullptr);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(SerializeResponse(*resp),
            R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"nil request"}})");
}

// Size counts distinct trimmed names. Re-registering test.Echo replaces its handler and keeps the
// count at four. Has also trims, and Find gives nullptr for an unknown name.
TEST_F(DispatchTest, RegisteringAgainReplaces) {
  EXPECT_EQ(registry_.Size(), 4u);
  registry_.Register("test.Echo", [](const runtime::Context&, std::string_view) -> HandlerResult {
    return std::unexpected(NewError(-32000, "replaced"));
  });
  EXPECT_EQ(registry_.Size(), 4u);
  EXPECT_EQ(Serve(R"({"jsonrpc":"2.0","id":1,"method":"test.Echo"})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"replaced"}})");
  EXPECT_TRUE(registry_.Has(" test.Nothing"));
  EXPECT_EQ(registry_.Find("test.Missing"), nullptr);
}

// Dispatch catches any exception from a handler and replies -32603 with the trimmed method name
// plus the exception's what() text, or "unknown exception" for non-standard types. A notification
// still sends nothing, and later requests are served normally.
TEST_F(DispatchTest, AThrowingHandlerFailsItsRequestOnly) {
  registry_.Register("test.Throw", [](const runtime::Context&, std::string_view raw) -> HandlerResult {
    if (raw.find("alloc") != std::string_view::npos) throw std::bad_alloc();
    throw 42;
  });
  EXPECT_EQ(Serve(R"({"jsonrpc":"2.0","id":9,"method":"test.Throw","params":{"alloc":1}})"),
            R"({"jsonrpc":"2.0","id":9,"error":{"code":-32603,"message":"test.Throw failed: std::bad_alloc"}})");
  EXPECT_EQ(Serve(R"({"jsonrpc":"2.0","id":10,"method":" test.Throw"})"),
            R"({"jsonrpc":"2.0","id":10,"error":{"code":-32603,"message":"test.Throw failed: unknown exception"}})");
  EXPECT_EQ(Serve(R"({"jsonrpc":"2.0","method":"test.Throw"})"), std::nullopt);
  // The registry still serves.
  EXPECT_EQ(Serve(R"({"jsonrpc":"2.0","id":11,"method":"test.Nothing"})"),
            R"({"jsonrpc":"2.0","id":11,"result":null})");
}

// Registration mistakes abort the process with the given message. The three cases are a blank
// name, an empty handler, and a null registry passed to the free Register function.
TEST(RegistryDeathTest, ProgrammingErrorsAbort) {
  auto handler = [](const runtime::Context&, std::string_view) -> HandlerResult { return nullptr; };
  Registry registry;
  EXPECT_DEATH(registry.Register(" \t ", handler), "jsonrpc: method is empty");
  EXPECT_DEATH(registry.Register("m", MethodHandler()), "jsonrpc: handler is nil");
  EXPECT_DEATH(Register(nullptr, "m", handler), "jsonrpc: registry is nil");
  Register(&registry, "m", handler);
  EXPECT_TRUE(registry.Has("m"));
}

}  // namespace
}  // namespace wexlam::jsonrpc
