// The agent's HTTP server: ports, stopping before it serves, and the bounds
// that keep peers from holding connections.
#include "core/http_server.h"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/server.h"
#include "tests/support/address_limit.h"
#include "tests/support/tcp_peer.h"

namespace wexlam::core {
namespace {

using namespace std::chrono_literals;
using testing::TcpConn;

const std::string kRequest = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// A server answering "/x" with "ok", serving on a thread of its own.
class Served {
 public:
  explicit Served(HttpServerOptions options = {}) : http(std::make_shared<runtime::Logger>(), options) {
    http.HandleExact("/x", [](HttpExchange& ex) { ex.Respond(200, "text/plain", "ok"); });
    EXPECT_TRUE(http.Listen("127.0.0.1", 0));
    serving = std::async(std::launch::async, [this] { return http.Serve(); });
  }
  ~Served() { http.Close(); }
  int Port() const { return http.Port(); }

  HttpServer http;
  std::future<runtime::Status> serving;
};

bool Answered(TcpConn& c, std::chrono::milliseconds timeout) {
  auto got = c.ReadSome(4096, timeout);
  return got && got->starts_with("HTTP/1.1 200");
}

TEST(HttpServerTest, PortsOutsideTheRangeFailInsteadOfWrapping) {
  for (int port : {70000, 65536, -1}) {
    HttpServer http(nullptr);
    auto st = http.Listen("127.0.0.1", port);
    ASSERT_FALSE(st) << port;
    EXPECT_EQ(st.error().Message(), "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: invalid port");
    EXPECT_EQ(http.Port(), 0);
  }
  HttpServer http(nullptr);
  EXPECT_EQ(http.Port(), 0);
  ASSERT_TRUE(http.Listen("127.0.0.1", 0));
  EXPECT_GT(http.Port(), 0);  // the port the system chose, not 0
}

TEST(HttpServerTest, AServerStoppedBeforeItListensNeverServes) {
  {
    HttpServer http(nullptr);
    ASSERT_TRUE(http.Shutdown(1s));
    auto st = http.Listen("127.0.0.1", 0);
    ASSERT_FALSE(st);
    EXPECT_TRUE(runtime::Is(st.error(), ErrServerClosed));
    st = http.Serve();
    ASSERT_FALSE(st);
    EXPECT_TRUE(runtime::Is(st.error(), ErrServerClosed));
  }
  // A stop racing with the serving task's start: Serve always returns.
  for (int i = 0; i < 50; ++i) {
    HttpServer http(nullptr);
    auto serving = std::async(std::launch::async, [&] {
      runtime::Status st = http.Listen("127.0.0.1", 0);
      return st ? http.Serve() : st;
    });
    if (i % 2 == 1) std::this_thread::sleep_for(std::chrono::microseconds(50 * i));
    (void)http.Shutdown(1s);
    ASSERT_EQ(serving.wait_for(5s), std::future_status::ready) << "iteration " << i;
    auto st = serving.get();
    ASSERT_FALSE(st);
    EXPECT_TRUE(runtime::Is(st.error(), ErrServerClosed)) << st.error().Message();
  }
}

TEST(HttpServerTest, APeerThatSendsNoCompleteRequestIsCutOff) {
  Served s(HttpServerOptions{.requestReadTimeout = 300ms});
  struct Case {
    const char* name;
    std::string first;  // sent at once
    bool trickle;       // then one byte every 50 ms
  } cases[] = {
      {"silent", "", false},
      {"half a head", "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n", false},
      {"a byte at a time", "GET /x HTTP/1.1\r\n", true},
      {"body that never comes", "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nab", false},
  };
  for (const auto& c : cases) {
    auto conn = TcpConn::Connect(s.Port());
    ASSERT_TRUE(conn) << c.name;
    ASSERT_TRUE(conn->WriteAll(c.first)) << c.name;
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::string> end;
    while (std::chrono::steady_clock::now() - start < 5s) {
      if (c.trickle) (void)conn->WriteAll("X");
      end = conn->ReadSome(4096, 50ms);
      if (end && end->empty()) break;
    }
    EXPECT_TRUE(end && end->empty()) << c.name << ": the connection stayed open";
  }
  // A kept-alive connection idle after a request is cut off the same way,
  // and a prompt peer is served.
  auto conn = TcpConn::Connect(s.Port());
  ASSERT_TRUE(conn->WriteAll(kRequest));
  EXPECT_TRUE(Answered(*conn, 2s));
  EXPECT_EQ(conn->ReadToEnd(5s).value_or("open"), "");
}

TEST(HttpServerTest, ConnectionsAboveTheCapWaitForOneToEnd) {
  Served s(HttpServerOptions{.maxConnections = 2});
  auto a = TcpConn::Connect(s.Port());
  auto b = TcpConn::Connect(s.Port());
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->WriteAll(kRequest));
  ASSERT_TRUE(Answered(*a, 2s));
  // The third peer is queued by the system but not served...
  auto c = TcpConn::Connect(s.Port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->WriteAll(kRequest));
  EXPECT_FALSE(c->ReadSome(4096, 300ms).has_value());
  // ...until one of the two ends.
  a.reset();
  EXPECT_TRUE(Answered(*c, 2s));
}

TEST(HttpServerDeathTest, AConnectionWithoutAThreadIsRefusedAndTheServerLives) {
  if (!testing::kAddressLimitUsable) GTEST_SKIP() << "not under a sanitizer";
  EXPECT_EXIT(
      {
        Served s;
        auto first = TcpConn::Connect(s.Port());
        if (!first || !first->WriteAll(kRequest) || !Answered(*first, 2s)) std::_Exit(3);
        if (!testing::CapAddressSpace(1 << 20)) std::_Exit(4);
        // Connections are kept open, so each needs a thread of its own,
        // until the system refuses one: that peer sees its connection
        // closed, and the process goes on.
        std::vector<std::unique_ptr<TcpConn>> open;
        for (int i = 0; i < 200; ++i) {
          auto c = TcpConn::Connect(s.Port());
          if (!c || !c->WriteAll(kRequest)) std::_Exit(5);
          const auto sent = std::chrono::steady_clock::now();
          auto got = c->ReadSome(4096, 2s);
          // Refused: closed, or reset since the request was never read.
          if (got ? got->empty() : std::chrono::steady_clock::now() - sent < 1s) std::_Exit(0);
          if (!got || !got->starts_with("HTTP/1.1 200")) std::_Exit(6);
          open.push_back(std::move(c));
        }
        std::_Exit(7);  // never refused
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HttpServerTest, OriginMustNameThisMachine) {
  struct Case {
    std::optional<std::string_view> origin, host;
    bool allowed;
  } cases[] = {
      {std::nullopt, "evil.example", true},  // not a browser
      {"http://127.0.0.1:17080", "127.0.0.1:17080", true},
      {"http://LOCALHOST:17080", "localhost:17080", true},
      {"http://127.1.2.3", "127.1.2.3", true},
      {"http://[::1]:17080", "[::1]:17080", true},
      {"http://[::ffff:127.0.0.1]:1", "[::ffff:127.0.0.1]:1", true},
      // A name rebound to 127.0.0.1: Origin and Host agree, but they name
      // another site.
      {"http://rebound.example:17080", "rebound.example:17080", false},
      {"http://10.0.0.5:17080", "10.0.0.5:17080", false},
      {"http://localhost.evil.example", "localhost.evil.example", false},
      {"http://evil.example", "127.0.0.1:17080", false},
      {"http://127.0.0.1:1", "127.0.0.1:2", false},
      {"null", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OriginAllowed(c.origin, c.host), c.allowed)
        << c.origin.value_or("(none)") << " / " << c.host.value_or("(none)");
  }
}

}  // namespace
}  // namespace wexlam::core
