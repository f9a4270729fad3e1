// Port forwarding in the real agent through the development relay's
// bridges: a forward registered over the API and browsed through a "p:"
// bridge (redirects, cookies, a WebSocket), and curl through an "s:"
// bridge reaching a local port.
#include <algorithm>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "tests/services/portforward/origin.h"
#include "tests/support/agent_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/tcp_peer.h"

namespace wexlam::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// One JSON-RPC call on the agent's local /ws connection.
json::object Call(WsClient& ws, const std::string& method, const std::string& params) {
  static int nextID = 0;
  const int id = ++nextID;
  EXPECT_TRUE(ws.SendText(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                          R"(,"method":"wexlam.dev.agent.v1.PortForwardService/)" + method + R"(","params":)" + params +
                          "}"));
  while (auto text = ws.Read(15s)) {
    auto m = json::parse(*text).as_object();
    if (m.contains("id") && m.at("id") == id) return m;
  }
  ADD_FAILURE() << "no answer to " << method;
  return {};
}

ChildProcess Curl(const std::vector<std::string>& args, const std::string& dir) {
  std::vector<std::string> argv{FindProgram("curl"), "-sS", "--max-time", "30"};
  argv.insert(argv.end(), args.begin(), args.end());
  return Spawn(argv, {}, dir);
}

TEST(PortForwardE2ETest, ForwardRegisteredOverTheApiIsBrowsedThroughAProxyBridge) {
  Origin origin;
  std::string error;
  auto fx = AgentFixture::Start({.bridges = "p", .waitForRelay = true}, &error);
  ASSERT_TRUE(fx) << error;
  WsClient& api = *fx->Local();

  auto saved = Call(api, "UpsertPortForward", R"({"label":" vite ","local_port":)" + std::to_string(origin.Port()) + "}");
  ASSERT_TRUE(saved.contains("result")) << json::serialize(saved);
  const auto& rec = saved.at("result").as_object();
  EXPECT_EQ(rec.at("label"), "vite");
  EXPECT_EQ(rec.at("localHost"), "127.0.0.1");
  EXPECT_EQ(rec.at("protocol"), "http");
  const std::string id(rec.at("id").as_string());
  auto listed = Call(api, "ListPortForwards", "{}");
  ASSERT_TRUE(listed.contains("result")) << json::serialize(listed);
  EXPECT_EQ(listed.at("result").at("forwards").as_array().size(), 1u);
  auto bad = Call(api, "UpsertPortForward", R"({"local_port":70000})");
  ASSERT_TRUE(bad.contains("error"));
  EXPECT_NE(json::serialize(bad).find("local_port must be between 1 and 65535"), std::string::npos) << json::serialize(bad);

  const std::string base = "http://127.0.0.1:" + std::to_string(fx->BridgePort(0)) + "/ports/" + id;
  // The bare id redirects to itself with a "/"; curl follows and lands on
  // the origin's root.
  auto root = Curl({"-L", base}, fx->Root());
  ASSERT_EQ(root.Wait(40s), 0) << root.Stderr();
  EXPECT_NE(root.Stdout().find("target: /\n"), std::string::npos) << root.Stdout();
  EXPECT_NE(root.Stdout().find("X-Forwarded-Prefix: /ports/" + id + "\n"), std::string::npos) << root.Stdout();

  auto redirect = Curl({"-i", base + "/redirect?/login"}, fx->Root());
  ASSERT_EQ(redirect.Wait(40s), 0) << redirect.Stderr();
  EXPECT_NE(redirect.Stdout().find("Location: /ports/" + id + "/login\r\n"), std::string::npos) << redirect.Stdout();
  EXPECT_NE(redirect.Stdout().find("Set-Cookie: session=abc; Path=/\r\n"), std::string::npos) << redirect.Stdout();

  // A development server's hot-reload socket.
  auto ws = WsClient::Connect(fx->BridgePort(0), "/ports/" + id + "/ws");
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->SendText("reload?"));
  EXPECT_EQ(ws->Read(15s), "echo:reload?");

  auto removed = Call(api, "DeletePortForward", R"({"id":")" + id + R"("})");
  EXPECT_TRUE(removed.contains("result")) << json::serialize(removed);
  auto gone = Curl({"-i", base + "/"}, fx->Root());
  ASSERT_EQ(gone.Wait(40s), 0) << gone.Stderr();
  EXPECT_TRUE(gone.Stdout().starts_with("HTTP/1.1 404")) << gone.Stdout();
}

// A browser pointed at the bridge opens the forwarded page, and the page's
// own script reaches its WebSocket through the same path (hot reload).
TEST(PortForwardE2ETest, ABrowserOpensAForwardedPageWithItsWebSocket) {
  const std::string chromium = FindProgram("chromium");
  if (chromium.find('/') == std::string::npos) GTEST_SKIP() << "chromium is not installed";
  Origin origin;
  std::string error;
  auto fx = AgentFixture::Start({.bridges = "p", .waitForRelay = true}, &error);
  ASSERT_TRUE(fx) << error;
  auto saved = Call(*fx->Local(), "UpsertPortForward", R"({"local_port":)" + std::to_string(origin.Port()) + "}");
  ASSERT_TRUE(saved.contains("result")) << json::serialize(saved);
  const std::string id(saved.at("result").at("id").as_string());
  const std::string page =
      "http://127.0.0.1:" + std::to_string(fx->BridgePort(0)) + "/ports/" + id + "/page";
  // The browser stays up (a debugging port keeps headless chromium
  // running) until the page's script has reported its answer to the origin.
  auto browser = Spawn({chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                        "--no-first-run", "--user-data-dir=" + fx->Root() + "/chromium", "--remote-debugging-port=0",
                        page},
                       {}, fx->Root());
  const std::string done = "/done?" + std::string("echo%3Areload%3F");
  auto reported = [&] {
    for (const auto& t : origin.Targets()) {
      if (t == done) return true;
    }
    return false;
  };
  EXPECT_TRUE(Eventually(reported, 90s)) << browser.Stderr();
  const auto targets = origin.Targets();
  EXPECT_NE(std::find(targets.begin(), targets.end(), "/page"), targets.end()) << "the page itself came through";
}

TEST(PortForwardE2ETest, CurlReachesALocalPortThroughASocksBridge) {
  Origin origin;
  std::string error;
  auto fx = AgentFixture::Start({.bridges = "s", .waitForRelay = true}, &error);
  ASSERT_TRUE(fx) << error;
  ASSERT_NE(fx->SocksPort(), 0);
  ASSERT_NE(fx->SocksPort(), 17082) << "the tests must not take the fixed port";

  auto viaBridge = Curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(fx->BridgePort(0)),
                         "http://localhost:" + std::to_string(origin.Port()) + "/hello"},
                        fx->Root());
  ASSERT_EQ(viaBridge.Wait(40s), 0) << viaBridge.Stderr();
  EXPECT_NE(viaBridge.Stdout().find("target: /hello\n"), std::string::npos) << viaBridge.Stdout();

  // A refused target: reply code 4 inside the relayed stream.
  auto conn = TcpConn::Connect(fx->BridgePort(0));
  ASSERT_TRUE(conn);
  const int nobody = FreePort();
  ASSERT_TRUE(conn->WriteAll(std::string{5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1} + static_cast<char>(nobody >> 8) +
                             static_cast<char>(nobody & 0xff)));
  auto reply = conn->ReadToEnd(15s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (std::string{5, 0, 5, 4, 0, 1, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace wexlam::testing
