/*
 * Checks AcpClient against RecordingTransport, an in-memory transport that logs each outgoing
 * method with its serialized params and replies from a per-method table of raw result text. The
 * tests cover several paths. Calls without a transport fail with ErrNoTransport. The exact JSON
 * bodies of initialize, session/new and session/prompt are compared. A badly typed result fails to
 * decode. WithTransport installs handlers on the transport. The static HandleNotification and
 * HandlePermissionRequest paths are fed raw params directly, with no transport involved.
 */
#include "internal/harness/acp/client.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace wexlam::acp {
namespace {

// Records what the client sends and answers from a table.
class RecordingTransport final : public IAcpTransport {
 public:
  // One recorded call; params holds the serialized JSON, or an empty string when the call carried
  // no params.
  struct Sent {
    std::string method;
    std::string params;
  };
  std::vector<Sent> sent;
  // Call reads this with operator[], so a method with no entry gets a default-constructed result,
  // and that key is added to the map.
  std::map<std::string, std::string> answers;  // method -> raw result
  // Keeps the notification handler the client installs, so a test can push a notification by
  // calling it directly.
  NotificationHandler notify;
  // Keyed by method; registering the same method again replaces the earlier handler.
  std::map<std::string, RequestHandler> handlers;

  // Never fails: it records the call before answering, so sent keeps the order in which the client
  // issued its calls.
  runtime::Result<std::string> Call(const runtime::Context&, std::string_view method,
                                    std::optional<boost::json::value> params) override {
    sent.push_back({std::string(method), params ? boost::json::serialize(*params) : ""});
    return answers[std::string(method)];
  }
  runtime::Status Close() override { return runtime::Ok(); }
  void RegisterRequestHandler(std::string method, RequestHandler handler) override {
    handlers[method] = std::move(handler);
  }
  void SetNotificationHandler(NotificationHandler handler) override { notify = std::move(handler); }
};

// With a null transport, each of Initialize, NewSession and Prompt returns an error matching
// ErrNoTransport; only the Initialize message is checked word for word.
TEST(AcpClient, WithoutTransportNothingIsSent) {
  AcpClient client = NewAcpClient(nullptr, "wexlam-dev", "1.0.0");
  auto init = client.Initialize(runtime::Background());
  ASSERT_FALSE(init.has_value());
  EXPECT_TRUE(runtime::Is(init.error(), ErrNoTransport));
  EXPECT_EQ(init.error().Message(), "acp transport is not configured");
  auto session = client.NewSession(runtime::Background(), "/w");
  ASSERT_FALSE(session.has_value());
  EXPECT_TRUE(runtime::Is(session.error(), ErrNoTransport));
  auto prompt = client.Prompt(runtime::Background(), "s", "hi");
  ASSERT_FALSE(prompt.has_value());
  EXPECT_TRUE(runtime::Is(prompt.error(), ErrNoTransport));
}

// Compares the serialized request bodies as whole strings, so member order and the empty
// capabilities object and mcpServers array all matter, not just the decoded answers.
TEST(AcpClient, SendsTheProtocolRequests) {
  auto transport = std::make_shared<RecordingTransport>();
  transport->answers["initialize"] = R"({"protocolVersion":99})";  // read, not checked
  transport->answers["session/new"] = R"({"sessionId":"s1"})";
  transport->answers["session/prompt"] = R"({"stopReason":"end_turn"})";
  // WithTransport returns a new client bound to the transport; the one built with nullptr serves
  // only as its template.
  AcpClient client = NewAcpClient(nullptr, "wexlam-dev", "1.0.0").WithTransport(transport);

  ASSERT_TRUE(client.Initialize(runtime::Background()).has_value());
  auto session = client.NewSession(runtime::Background(), "/work/dir");
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->sessionId, "s1");
  auto prompt = client.Prompt(runtime::Background(), "s1", "hi there");
  ASSERT_TRUE(prompt.has_value());
  EXPECT_EQ(prompt->stopReason, "end_turn");

  ASSERT_EQ(transport->sent.size(), 3u);
  EXPECT_EQ(transport->sent[0].method, "initialize");
  // The client sends protocolVersion 1 whatever the answer says, and clientInfo is built from the
  // name and version given to NewAcpClient.
  EXPECT_EQ(transport->sent[0].params,
            R"({"protocolVersion":1,"clientInfo":{"name":"wexlam-dev","version":"1.0.0"},"capabilities":{}})");
  EXPECT_EQ(transport->sent[1].method, "session/new");
  // workspaceId is filled from the name passed to NewAcpClient, not from the cwd.
  EXPECT_EQ(transport->sent[1].params, R"({"workspaceId":"wexlam-dev","cwd":"/work/dir","mcpServers":[]})");
  EXPECT_EQ(transport->sent[2].method, "session/prompt");
  // The prompt string is wrapped in a one-element array holding a single text content block.
  EXPECT_EQ(transport->sent[2].params, R"({"sessionId":"s1","prompt":[{"type":"text","text":"hi there"}]})");
}

// A numeric sessionId does not decode into the string field, so NewSession returns an error
// instead of a partly filled response.
TEST(AcpClient, UndecodableResultIsAnError) {
  auto transport = std::make_shared<RecordingTransport>();
  transport->answers["session/new"] = R"({"sessionId":42})";
  AcpClient client = NewAcpClient(nullptr, "n", "v").WithTransport(transport);
  EXPECT_FALSE(client.NewSession(runtime::Background(), "/w").has_value());
}

// Binding installs the permission request handler only if one was set before WithTransport. An
// update handler set on the bound copy afterwards is expected to reach the transport once
// Initialize runs.
TEST(AcpClient, BindingInstallsHandlersAndInitializeRefreshesThem) {
  auto transport = std::make_shared<RecordingTransport>();
  AcpClient client = NewAcpClient(nullptr, "n", "v");
  AcpClient unbound = client.WithTransport(transport);
  EXPECT_FALSE(transport->handlers.contains("session/request_permission"));  // no permission handler

  std::vector<std::string> texts;
  // Set on the template client after the first binding, so only the second WithTransport call
  // picks it up.
  client.SetPermissionHandler([](const PermissionRequest&) { return PermissionResponse{{"cancelled", ""}}; });
  AcpClient bound = client.WithTransport(transport);
  EXPECT_TRUE(transport->handlers.contains("session/request_permission"));

  // Set after binding; the notify call below reaches it only because Initialize runs in between
  // and hands the current handler to the transport.
  bound.SetUpdateHandler([&](const SessionUpdateNotification& n) { texts.push_back(n.update.content->text); });
  ASSERT_TRUE(bound.Initialize(runtime::Background()).has_value());
  // Calls the handler the client registered, exactly as the transport would on receiving a
  // session/update line.
  transport->notify("session/update",
                    R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}}})");
  EXPECT_EQ(texts, std::vector<std::string>{"hi"});
}

// HandleNotification is static and takes a logger, a handler, a method and raw params. Of these
// five calls, two deliver: the tool_call one and the empty-params one. A non-string sessionId and
// a different method are dropped, and a null handler makes the call a no-op.
TEST(AcpClient, HandleNotification) {
  std::vector<SessionUpdateNotification> got;
  UpdateHandler h = [&](const SessionUpdateNotification& n) { got.push_back(n); };
  AcpClient::HandleNotification(nullptr, h, "session/update",
                                R"({"sessionId":"s","update":{"sessionUpdate":"tool_call","toolCallId":"t","title":"T","status":"done"}})");
  AcpClient::HandleNotification(nullptr, h, "session/update", "");            // empty record
  AcpClient::HandleNotification(nullptr, h, "session/update", R"({"sessionId":1})");  // ignored
  AcpClient::HandleNotification(nullptr, h, "other/method", R"({"sessionId":"x"})");  // ignored
  AcpClient::HandleNotification(nullptr, nullptr, "session/update", "{}");     // no handler
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].update.sessionUpdate, "tool_call");
  EXPECT_EQ(got[0].update.toolCallId, "t");
  // A tool_call update carries no content member, so content stays empty.
  EXPECT_FALSE(got[0].update.content.has_value());
  // The second delivery comes from the empty params, which decode to a record with every member
  // left at its default.
  EXPECT_EQ(got[1].sessionId, "");
}

// Each case runs HandlePermissionRequest and renders the reply as "error <json>" or "result
// <json>", so one string comparison covers both branches.
TEST(AcpClient, HandlePermissionRequest) {
  // Picks the first offered option, or fails with code -32000 when the request offers none.
  PermissionHandler allow = [](const PermissionRequest& r) -> std::expected<PermissionResponse, Error> {
    if (r.options.empty()) return std::unexpected(Error(-32000, "no options"));
    return PermissionResponse{{"selected", r.options[0].optionId}};
  };
  struct Case {
    const char* name;
    PermissionHandler handler;
    std::string params;
    std::string want;  // the reply: result or error
  };
  // Expected codes are -32601 when no handler is set and -32602 when params fail to decode
  // (options is not an array). A handler's own error is passed through with its code and message
  // unchanged.
  const Case cases[] = {
      {"no handler", nullptr, "{}", R"(error {"code":-32601,"message":"permission handler not configured"})"},
      {"bad params", allow, R"({"options":"bad"})",
       R"(error {"code":-32602,"message":"invalid permission request params"})"},
      {"selected", allow, R"({"sessionId":"s","options":[{"optionId":"allow","name":"Allow","kind":"allow_once"}]})",
       R"(result {"outcome":{"outcome":"selected","optionId":"allow"}})"},
      {"handler error", allow, R"({"sessionId":"s","options":[]})", R"(error {"code":-32000,"message":"no options"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandlerReply reply = AcpClient::HandlePermissionRequest(std::make_shared<runtime::Logger>(), c.handler, c.params);
    // error is checked first; a reply with neither result nor error would throw at value() and
    // fail the case.
    std::string got = reply.error ? "error " + boost::json::serialize(reply.error->ToJson())
                                  : "result " + boost::json::serialize(reply.result.value());
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace wexlam::acp
