// The /ws route end to end: a real HTTP server, real WebSocket clients.
#include <sys/socket.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include <boost/json/parse.hpp>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include "internal/httpserve/server.h"
#include "core/notifier.h"
#include "core/server.h"
#include "internal/runtime/sync.h"
#include "tests/support/ws_client.h"

namespace wexlam::core {
namespace {

using namespace std::chrono_literals;
using testing::WsClient;

// Test input writer. The id missing returns an error and the id throw throws. Every other id is
// appended as id:data; under the mutex, because the server calls it from its own threads.
class RecordingInput final : public TerminalInputWriter {
 public:
  runtime::Status WriteTerminalInput(const runtime::Context&, std::string_view id, std::string_view data) override {
    if (id == "missing") return runtime::Fail(runtime::NewError("terminal session \"missing\" not found"));
    if (id == "throw") throw std::runtime_error("boom");
    std::lock_guard lock(mu);
    got += std::string(id) + ":" + std::string(data) + ";";
    return runtime::Ok();
  }
  std::mutex mu;
  std::string got;
};

class WsSessionTest : public ::testing::Test {
 protected:
  // Registers four handlers: Echo returns an empty result; Big returns a 1 MiB string, used to
  // fill socket buffers; Slow takes 200 ms; UntilCancelled signals that it started, then waits on
  // its request context. The HTTP server then listens on an ephemeral port and serves /ws from its
  // own thread.
  void SetUp() override {
    registry.Register("test.Echo", [](const runtime::Context&, std::string_view) -> jsonrpc::HandlerResult {
      return std::make_unique<google::protobuf::Empty>();
    });
    registry.Register("test.Big", [](const runtime::Context&, std::string_view) -> jsonrpc::HandlerResult {
      auto v = std::make_unique<google::protobuf::StringValue>();
      v->set_value(std::string(1 << 20, 'x'));
      return v;
    });
    registry.Register("test.Slow", [](const runtime::Context&, std::string_view) -> jsonrpc::HandlerResult {
      std::this_thread::sleep_for(200ms);
      return std::make_unique<google::protobuf::Empty>();
    });
    registry.Register("test.UntilCancelled", [this](const runtime::Context& ctx, std::string_view) -> jsonrpc::HandlerResult {
      untilCancelledStarted.Fire();
      // Waits for the request's context, at most 20 s.
      if (ctx.WaitFor(20s)) requestCancelled.Fire();
      return std::make_unique<google::protobuf::Empty>();
    });
    server.Logger = std::make_shared<runtime::Logger>();
    server.RPCRegistry = &registry;
    // The 300 ms write limit is what cuts off the peer that stops reading in
    // PeerThatStopsReadingLosesOnlyItsOwnSession.
    http = std::make_unique<httpserve::Server>(server.Logger, httpserve::Options{.writeTimeout = 300ms});
    http->HandleExact("/ws", [this](httpserve::Exchange& ex) { server.HandleWebsocket(ex); });
    ASSERT_TRUE(http->Listen("127.0.0.1", 0));
    port = http->Port();
    serveThread = std::thread([this] { serveResult = http->Serve(); });
  }
  // Close makes Serve return. Expecting ErrServerClosed shows that Serve ended only because of
  // Close.
  void TearDown() override {
    http->Close();
    serveThread.join();
    EXPECT_TRUE(runtime::Is(serveResult.error(), httpserve::ErrServerClosed));
  }

  jsonrpc::Registry registry;
  WexlamDevServer server;
  std::unique_ptr<httpserve::Server> http;
  int port = 0;
  std::thread serveThread;
  runtime::Status serveResult;
  runtime::Signal untilCancelledStarted;
  runtime::Signal requestCancelled;
};

// The cases cover a numeric id, and a string id with an escaped quote and a method padded with
// spaces that is trimmed. They also cover an unknown method (-32601), a notification and a null id
// (no reply to either), and a wrong version (-32600). The last two are a blank method that trims
// to empty, and terminal input with no InputWriter, which gets -32603 without an id.
TEST_F(WsSessionTest, AnswersRequestsInOrderWithExactWireShape) {
  auto c = WsClient::Connect(port, "/ws");
  ASSERT_TRUE(c);
  struct Case {
    std::string request;
    std::string response;  // empty: nothing is sent back
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"test.Echo"})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":"a\"b","method":" test.Echo "})", R"({"jsonrpc":"2.0","id":"a\"b","result":{}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"nope"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method \"nope\" was not found"}})"},
      {R"({"jsonrpc":"2.0","method":"test.Echo"})", ""},
      {R"({"jsonrpc":"2.0","id":null,"method":"nope"})", ""},
      {R"({"jsonrpc":"1.0","id":5,"method":"test.Echo"})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"requests must use jsonrpc 2.0 and include a method"}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"   "})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"method \"\" was not found"}})"},
      {R"({"type":"terminal_input","session_id":"t1","payload":"aGk="})",
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"terminal input is not available"}})"},
  };
  for (const auto& c2 : cases) {
    ASSERT_TRUE(c->SendText(c2.request));
    // A marker request after each case proves that nothing else came back.
    ASSERT_TRUE(c->SendText(R"({"jsonrpc":"2.0","id":"mark","method":"test.Echo"})"));
    if (!c2.response.empty()) {
      auto got = c->Read();
      ASSERT_TRUE(got) << c2.request;
      // Every reply ends with a newline and arrives as a text message.
      EXPECT_EQ(*got, c2.response + "\n") << c2.request;
      EXPECT_TRUE(c->LastWasText());
    }
    auto mark = c->Read();
    ASSERT_TRUE(mark) << c2.request;
    EXPECT_EQ(*mark, "{\"jsonrpc\":\"2.0\",\"id\":\"mark\",\"result\":{}}\n") << c2.request;
  }
}

TEST_F(WsSessionTest, BatchAndGarbageGetParseErrorsAndBinaryIsAnsweredAsText) {
  auto c = WsClient::Connect(port, "/ws");
  ASSERT_TRUE(c);
  // A batch array, malformed JSON and non-UTF-8 bytes each get a -32700 reply that carries no id.
  for (std::string bad : {"[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"test.Echo\"}]", "{not json", "\xff\xfe"}) {
    // Bytes that are not UTF-8 can only travel in a binary message.
    ASSERT_TRUE(bad[0] == '\xff' ? c->SendBinary(bad) : c->SendText(bad));
    auto got = c->Read();
    ASSERT_TRUE(got);
    auto v = boost::json::parse(*got);
    EXPECT_EQ(v.at("error").at("code").as_int64(), -32700) << bad;
    EXPECT_FALSE(v.as_object().contains("id"));
  }
  // A request sent in a binary message is still answered in a text message.
  ASSERT_TRUE(c->SendBinary(R"({"jsonrpc":"2.0","id":3,"method":"test.Echo"})"));
  auto got = c->Read();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}\n");
  EXPECT_TRUE(c->LastWasText());

  // A text message that is not UTF-8 breaks the WebSocket protocol: that
  // session ends, the next one is served.
  ASSERT_TRUE(c->SendText("{\"jsonrpc\":\"2.0\",\"id\":\"\xff\",\"method\":\"x\"}"));
  // The failed read shows the server ended the session instead of replying.
  EXPECT_FALSE(c->Read(5s));
  auto next = WsClient::Connect(port, "/ws");
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->SendText(R"({"jsonrpc":"2.0","id":4,"method":"test.Echo"})"));
  EXPECT_TRUE(next->Read());
}

TEST_F(WsSessionTest, TerminalInputFrames) {
  RecordingInput input;
  // The writer is set before connecting, so this session delivers terminal input to it.
  server.InputWriter = &input;
  auto c = WsClient::Connect(port, "/ws");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SendText(R"({"type":"terminal_input","session_id":"t1","payload":"bHM="})"));
  // %%% is not base64. The first, valid frame gets no reply, so the first Read returns the error
  // for this one.
  ASSERT_TRUE(c->SendText(R"({"type":"terminal_input","session_id":"t1","payload":"%%%"})"));
  auto got = c->Read();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got,
            "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32602,\"message\":\"terminal payload must be base64 "
            "encoded\"}}\n");
  ASSERT_TRUE(c->SendText(R"({"type":"terminal_input","session_id":"missing","payload":""})"));
  got = c->Read();
  ASSERT_TRUE(got);
  EXPECT_NE(got->find(R"("code":-32602,"message":"terminal session \"missing\" not found")"), std::string::npos);
  // A frame of another type is an ordinary (invalid) request.
  ASSERT_TRUE(c->SendText(R"({"type":"terminal_output","id":4})"));
  got = c->Read();
  ASSERT_TRUE(got);
  EXPECT_NE(got->find("-32600"), std::string::npos);
  // An exception while handling a message fails that message only.
  ASSERT_TRUE(c->SendText(R"({"type":"terminal_input","session_id":"throw","payload":""})"));
  got = c->Read();
  ASSERT_TRUE(got);
  // The exception text ends up in a -32603 message. The reply has no id because terminal frames
  // carry none.
  EXPECT_EQ(*got, R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"handling the request failed: boom"}})"
                  "\n");
  // The session keeps serving requests after the exception.
  ASSERT_TRUE(c->SendText(R"({"jsonrpc":"2.0","id":5,"method":"test.Echo"})"));
  got = c->Read();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "{\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{}}\n");
  std::lock_guard lock(input.mu);
  // Only the valid t1 frame was recorded; the missing and throw ids never reach the append.
  EXPECT_EQ(input.got, "t1:ls;");
}

TEST_F(WsSessionTest, OriginRule) {
  int status = 0;
  // A foreign Origin is refused with 403. An Origin naming this host is accepted even with an
  // upper-case scheme, and so is a request with no Origin. HandleExact answers any other path with
  // 404.
  EXPECT_FALSE(WsClient::Connect(port, "/ws", {{"Origin", "http://evil.example"}}, &status));
  EXPECT_EQ(status, 403);
  const std::string host = "127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(WsClient::Connect(port, "/ws", {{"Origin", "HTTP://" + host}}, &status));
  EXPECT_TRUE(WsClient::Connect(port, "/ws"));
  EXPECT_FALSE(WsClient::Connect(port, "/other", {}, &status));
  EXPECT_EQ(status, 404);
}

TEST_F(WsSessionTest, PeerThatStopsReadingLosesOnlyItsOwnSession) {
  auto slow = WsClient::Connect(port, "/ws");
  ASSERT_TRUE(slow);
  // A small receive buffer makes the server's 1 MiB replies back up almost at once.
  int small = 4096;
  setsockopt(slow->NativeHandle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // Ask for far more than the socket buffers hold and never read it.
  for (int i = 0; i < 64; ++i) {
    // The loop stops early once a send fails, which happens after the server has dropped the
    // session.
    if (!slow->SendText(R"({"jsonrpc":"2.0","id":1,"method":"test.Big"})")) break;
  }
  // Meanwhile another session is served normally.
  auto other = WsClient::Connect(port, "/ws");
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->SendText(R"({"jsonrpc":"2.0","id":9,"method":"test.Echo"})"));
  auto got = other->Read();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "{\"jsonrpc\":\"2.0\",\"id\":9,\"result\":{}}\n");
  // The stuck writer is cut off after the write time limit; draining the
  // slow client eventually hits the end of the connection.
  std::this_thread::sleep_for(1s);
  int reads = 0;
  while (slow->Read(2s)) ++reads;
  // Fewer than 64 replies arrive, showing the writer was cut off rather than allowed to finish.
  EXPECT_LT(reads, 64);
}

TEST_F(WsSessionTest, PeerLeavingMidRequestAndOversizedMessageEndOnlyThatSession) {
  {
    auto c = WsClient::Connect(port, "/ws");
    ASSERT_TRUE(c);
    // The client is destroyed while Slow runs, so the server's answer has no peer. Later sessions
    // must be unaffected.
    ASSERT_TRUE(c->SendText(R"({"jsonrpc":"2.0","id":1,"method":"test.Slow"})"));
  }  // gone before the answer
  auto big = WsClient::Connect(port, "/ws");
  ASSERT_TRUE(big);
  // One byte over the limit. The server ends the session, so no reply arrives within 5 s.
  big->SendText(std::string(kMaxWebSocketMessageBytes + 1, ' '));
  EXPECT_FALSE(big->Read(5s));

  // A fresh session is still served after both failures.
  auto c = WsClient::Connect(port, "/ws");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SendText(R"({"jsonrpc":"2.0","id":2,"method":"test.Echo"})"));
  auto got = c->Read();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n");
}

TEST_F(WsSessionTest, APeerThatLeavesEndsTheContextOfItsRunningRequest) {
  {
    auto c = WsClient::Connect(port, "/ws");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->SendText(R"({"jsonrpc":"2.0","id":1,"method":"test.UntilCancelled"})"));
    ASSERT_TRUE(untilCancelledStarted.WaitFor(5s));
  }  // gone while the request runs
  // Closing the peer must end the running request's context well before the handler's 20 s wait.
  EXPECT_TRUE(requestCancelled.WaitFor(5s)) << "the request ran on after its peer left";

  // Requests read before the peer left are still handled, in order.
  auto c = WsClient::Connect(port, "/ws");
  ASSERT_TRUE(c);
  // Slow takes 200 ms and Echo is immediate, yet the replies come back in request order.
  ASSERT_TRUE(c->SendText(R"({"jsonrpc":"2.0","id":2,"method":"test.Slow"})"));
  ASSERT_TRUE(c->SendText(R"({"jsonrpc":"2.0","id":3,"method":"test.Echo"})"));
  auto first = c->Read();
  auto second = c->Read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n");
  EXPECT_EQ(*second, "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}\n");
}

TEST_F(WsSessionTest, ReconnectingLocalClientReceivesWhatItMissed) {
  SessionNotifier notifier(server.Logger);
  server.Notifier = &notifier;
  auto note = [&](const std::string& text) {
    google::protobuf::StringValue v;
    v.set_value(text);
    ASSERT_TRUE(notifier.Notify(runtime::Background(), "test/note", v));
  };
  // Sent before any client is connected, so it must be delivered when the first client connects.
  note("before");
  auto expect = [](WsClient& c, const std::string& text) {
    auto got = c.Read();
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, "{\"jsonrpc\":\"2.0\",\"method\":\"test/note\",\"params\":\"" + text + "\"}\n");
  };
  {
    auto c = WsClient::Connect(port, "/ws");
    ASSERT_TRUE(c);
    expect(*c, "before");
    note("live");
    expect(*c, "live");
    // A request still gets its answer between notifications.
    ASSERT_TRUE(c->SendText(R"({"jsonrpc":"2.0","id":1,"method":"test.Echo"})"));
    auto got = c->Read();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
  }
  // Sent while no local client is connected.
  std::this_thread::sleep_for(100ms);
  note("missed-1");
  note("missed-2");
  auto again = WsClient::Connect(port, "/ws");
  ASSERT_TRUE(again);
  expect(*again, "missed-1");
  expect(*again, "missed-2");
  // Within 300 ms no note is repeated after the backlog has been replayed.
  EXPECT_FALSE(again->Read(300ms));  // nothing delivered twice
  // Sessions end before the notifier they are attached to goes away.
  http->Close();
}

}  // namespace
}  // namespace wexlam::core
