// The server library's connection handling that the executable's routes do
// not reach yet: WebSocket upgrades (the seam for the relay routes), Close
// ending upgraded connections, and the I/O deadline on idle connections.
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "http_client.h"
#include "tests/support/ws_client.h"
#include "tools/devserver/http_server.h"
#include "tools/devserver/json_response.h"

namespace wexlam::devserver::testing {
namespace {

using namespace std::chrono_literals;
using wexlam::testing::WsClient;

class InProcessServer {
 public:
  explicit InProcessServer(const Router& router, ServerOptions options = {})
      : server_(router, std::make_shared<const runtime::Logger>(), options) {
    auto st = server_.Listen("127.0.0.1", 0);
    EXPECT_TRUE(st) << st.error().Message();
    thread_ = std::thread([this] { served_ = server_.Serve(); });
  }
  ~InProcessServer() { Close(); }
  void Close() {
    server_.Close();
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return server_.Port(); }
  bool ServedOk() const { return served_.has_value(); }

 private:
  Server server_;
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
  EXPECT_TRUE(server.ServedOk());
}

TEST(DevServer, IdleConnectionsAreClosedAfterTheIoTimeout) {
  Router router;
  router.Handle("GET", "/x", Simple([](const Request&) { return ErrorResponse(418, "teapot"); }));
  ServerOptions options;
  options.ioTimeout = 200ms;
  InProcessServer server(router, options);

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server.Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Half a request head, then silence: the server gives up on it.
  ASSERT_GT(::write(fd, "GET /x HTTP/1.1\r\n", 17), 0);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  char buf[16];
  EXPECT_EQ(::read(fd, buf, sizeof buf), 0);
  ::close(fd);

  // Other clients are unaffected.
  EXPECT_EQ(Fetch({"http://127.0.0.1:" + std::to_string(server.Port()) + "/x"}).status, 418);
}

}  // namespace
}  // namespace wexlam::devserver::testing
