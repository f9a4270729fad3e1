// The development server's HTTP front (the server library with the
// router): WebSocket upgrades, and Close ending upgraded connections.

#include <thread>

#include <gtest/gtest.h>

#include "http_client.h"
#include "tests/support/ws_client.h"
#include "tools/devserver/serve.h"
#include "tools/devserver/json_response.h"

namespace wexlam::devserver::testing {
namespace {

using namespace std::chrono_literals;
using wexlam::testing::WsClient;

class InProcessServer {
 public:
  explicit InProcessServer(const Router& router) : server_(NewHttpFront(router, std::make_shared<const runtime::Logger>())) {
    auto st = server_->Listen("127.0.0.1", 0);
    EXPECT_TRUE(st) << st.error().Message();
    thread_ = std::thread([this] { served_ = server_->Serve(); });
  }
  ~InProcessServer() { Close(); }
  void Close() {
    server_->Close();
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return server_->Port(); }
  bool ServedUntilClosed() const { return !served_ && runtime::Is(served_.error(), httpserve::ErrServerClosed); }

 private:
  std::unique_ptr<httpserve::Server> server_;
  std::thread thread_;
  runtime::Status served_ = runtime::Ok();
};

// Echoes every message back with its type until the connection ends.
void RegisterEcho(Router& router) {
  router.Handle("GET", "/echo", [](Exchange& ex) {
    auto ws = ex.UpgradeWebSocket(1024);
    if (!ws) return;
    for (;;) {
      auto m = (*ws)->Read();
      if (!m) return;
      if (!(*ws)->Write(m->text, m->data)) return;
    }
  });
}

TEST(DevServerWebSocket, UpgradeEchoesAndPlainRequestsAreRefused) {
  Router router;
  RegisterEcho(router);
  InProcessServer server(router);
  auto c = WsClient::Connect(server.Port(), "/echo");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SendText("hello"));
  EXPECT_EQ(c->Read(), "hello");
  EXPECT_TRUE(c->LastWasText());
  ASSERT_TRUE(c->SendBinary(std::string("\0\1\2", 3)));
  EXPECT_EQ(c->Read(), std::string("\0\1\2", 3));
  EXPECT_FALSE(c->LastWasText());
  // A message over the handler's limit ends the connection.
  ASSERT_TRUE(c->SendText(std::string(2000, 'a')));
  EXPECT_FALSE(c->Read(5s));

  auto plain = Fetch({"http://127.0.0.1:" + std::to_string(server.Port()) + "/echo"});
  EXPECT_EQ(plain.status, 400);
  EXPECT_NE(plain.body.find("websocket upgrade required"), std::string::npos);
}

TEST(DevServerWebSocket, CloseEndsUpgradedConnectionsAndServe) {
  Router router;
  RegisterEcho(router);
  InProcessServer server(router);
  auto c = WsClient::Connect(server.Port(), "/echo");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SendText("x"));
  ASSERT_EQ(c->Read(), "x");
  server.Close();  // joins the handler's thread, so it must have been woken
  EXPECT_FALSE(c->Read(5s));
  EXPECT_TRUE(server.ServedUntilClosed());
}

}  // namespace
}  // namespace wexlam::devserver::testing
