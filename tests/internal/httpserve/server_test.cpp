// The server library: ports, stopping before it serves, the bounds that keep
// peers from holding connections (cap, head deadline, idle WebSocket), and
// stopping with connections open.
#include "internal/httpserve/server.h"

#include <dirent.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/runtime/sync.h"
#include "tests/support/address_limit.h"
#include "tests/support/tcp_peer.h"
#include "tests/support/ws_client.h"

namespace wexlam::httpserve {
namespace {

using namespace std::chrono_literals;
using testing::TcpConn;
using testing::WsClient;

const std::string kRequest = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const std::string kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// A server answering "/x" with "ok" and echoing on "/ws", serving on a
// thread of its own.
class Served {
 public:
  explicit Served(Options options = {}) : http(std::make_shared<runtime::Logger>(), options) {
    http.HandleExact("/x", [](Exchange& ex) { ex.Respond(200, "text/plain", "ok"); });
    http.HandleExact("/ws", [](Exchange& ex) {
      auto ws = ex.UpgradeWebSocket(1 << 20);
      if (!ws) return;
      while (auto m = (*ws)->Read()) {
        if (!(*ws)->Write(m->text, m->data)) break;
      }
    });
    EXPECT_TRUE(http.Listen("127.0.0.1", 0));
    serving = std::async(std::launch::async, [this] { return http.Serve(); });
  }
  ~Served() { http.Close(); }
  int Port() const { return http.Port(); }

  Server http;
  std::future<runtime::Status> serving;
};

bool Answered(TcpConn& c, std::chrono::milliseconds timeout) {
  auto got = c.ReadSome(4096, timeout);
  return got && got->starts_with("HTTP/1.1 200");
}

// Threads of this process.
int Threads() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

TEST(HttpServeTest, PortsOutsideTheRangeFailInsteadOfWrapping) {
  for (int port : {70000, 65536, -1}) {
    Server http(nullptr);
    auto st = http.Listen("127.0.0.1", port);
    ASSERT_FALSE(st) << port;
    EXPECT_EQ(st.error().Message(), "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: invalid port");
    EXPECT_EQ(http.Port(), 0);
  }
  Server http(nullptr);
  EXPECT_EQ(http.Port(), 0);
  ASSERT_TRUE(http.Listen("127.0.0.1", 0));
  EXPECT_GT(http.Port(), 0);  // the port the system chose, not 0
  Server second(nullptr);
  auto st = second.Listen("127.0.0.1", http.Port());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "listen tcp 127.0.0.1:" + std::to_string(http.Port()) + ": bind: address already in use");
}

TEST(HttpServeTest, AServerStoppedBeforeItListensNeverServes) {
  {
    Server http(nullptr);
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
    Server http(nullptr);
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

TEST(HttpServeTest, APeerThatSendsNoCompleteRequestIsCutOff) {
  Served s(Options{.headTimeout = 300ms});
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

TEST(HttpServeTest, ConnectionsAboveTheCapWaitForOneToEnd) {
  Served s(Options{.maxConnections = 2});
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

TEST(HttpServeTest, ConnectionsAboveTheCapAreClosedWhenTheServerRefusesThem) {
  Served s(Options{.maxConnections = 2, .atCap = AtCap::kRefuse});
  // An upgraded connection counts as much as a plain one.
  auto ws = WsClient::Connect(s.Port(), "/ws");
  auto a = TcpConn::Connect(s.Port());
  ASSERT_TRUE(ws && a);
  ASSERT_TRUE(a->WriteAll(kRequest));
  ASSERT_TRUE(Answered(*a, 2s));
  // Accepted and closed at once, before it sent anything.
  auto c = TcpConn::Connect(s.Port());
  ASSERT_TRUE(c);
  auto got = c->ReadToEnd(2s);
  EXPECT_TRUE(got.has_value()) << "the extra connection stayed open";
  EXPECT_EQ(got.value_or("open"), "");
  // The others are still served; once one ends a new peer is taken.
  ASSERT_TRUE(ws->SendText("still"));
  EXPECT_EQ(ws->Read(2s), "still");
  a.reset();
  std::unique_ptr<TcpConn> d;
  for (int i = 0; i < 100 && !d; ++i) {
    d = TcpConn::Connect(s.Port());
    if (d && (!d->WriteAll(kRequest) || !Answered(*d, 200ms))) d.reset();
  }
  EXPECT_TRUE(d) << "no connection taken after one ended";
}

TEST(HttpServeTest, AWebSocketFromWhichNothingArrivesIsClosed) {
  Served s(Options{.webSocketIdleTimeout = 400ms});
  // A peer that never answers the server's ping: the connection ends.
  auto silent = TcpConn::Connect(s.Port());
  ASSERT_TRUE(silent && silent->WriteAll(kUpgrade));
  std::string seen;
  auto end = silent->ReadToEnd(5s, &seen);
  ASSERT_TRUE(end.has_value()) << "a silent WebSocket stayed open";
  EXPECT_TRUE(end->starts_with("HTTP/1.1 101")) << *end;
  EXPECT_NE(end->find("\x89\x00", 0, 2), std::string::npos) << "no ping was sent";
}

// A live peer answers the pings (its reads do) and keeps the connection
// past the idle time-out.
TEST(HttpServeTest, APongKeepsAWebSocketOpenPastTheIdleTimeout) {
  Server http(std::make_shared<runtime::Logger>(), Options{.webSocketIdleTimeout = 300ms});
  // Answers once after a pause of several idle periods in which the peer
  // sends no message.
  http.HandleExact("/ws", [](Exchange& ex) {
    auto ws = ex.UpgradeWebSocket(1 << 20);
    if (!ws) return;
    std::shared_ptr<WebSocket> conn = *ws;
    std::thread later([conn] {
      std::this_thread::sleep_for(1s);
      (void)conn->Write(true, "late");
    });
    while (conn->Read()) {
    }
    later.join();
  });
  ASSERT_TRUE(http.Listen("127.0.0.1", 0));
  auto serving = std::async(std::launch::async, [&] { return http.Serve(); });
  auto c = WsClient::Connect(http.Port(), "/ws");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Read(5s), "late");
  http.Close();
}

// Time a handler spends between reads is not idle time: the peer's bytes
// (a pong among them) would wait in the socket meanwhile.
TEST(HttpServeTest, AHandlerBusyBetweenReadsKeepsItsWebSocket) {
  Server http(std::make_shared<runtime::Logger>(), Options{.webSocketIdleTimeout = 300ms});
  http.HandleExact("/ws", [](Exchange& ex) {
    auto ws = ex.UpgradeWebSocket(1 << 20);
    if (!ws || !(*ws)->Read()) return;
    std::this_thread::sleep_for(1s);
    (void)(*ws)->Write(true, "done");
    while ((*ws)->Read()) {
    }
  });
  ASSERT_TRUE(http.Listen("127.0.0.1", 0));
  auto serving = std::async(std::launch::async, [&] { return http.Serve(); });
  // A peer that cannot answer pings: only the handler's pause is measured.
  auto c = TcpConn::Connect(http.Port());
  ASSERT_TRUE(c && c->WriteAll(kUpgrade));
  auto head = c->ReadSome(4096, 2s);
  ASSERT_TRUE(head && head->starts_with("HTTP/1.1 101")) << head.value_or("(nothing)");
  ASSERT_TRUE(c->WriteAll(std::string("\x81\x82\0\0\0\0go", 8)));  // "go", masked with zeros
  EXPECT_EQ(c->ReadExactly(6, 5s), std::string("\x81\x04" "done"));
  http.Close();
}

TEST(HttpServeTest, CloseEndsEveryConnectionAndLeavesNothingRunning) {
  // A sanitizer's runtime starts a thread of its own with the first one
  // the program starts: that one is in the count before, too.
  std::thread([] {}).join();
  const int before = Threads();
  {
    Server http(std::make_shared<runtime::Logger>());
    runtime::Signal busy;
    http.HandleExact("/x", [](Exchange& ex) { ex.Respond(200, "text/plain", "ok"); });
    // A request in progress until the server is closed.
    http.HandleExact("/slow", [&busy](Exchange& ex) {
      busy.Fire();
      (void)ex.Context().WaitFor(20s);
      ex.Respond(200, "text/plain", "late");
    });
    http.HandleExact("/ws", [](Exchange& ex) {
      auto ws = ex.UpgradeWebSocket(1024);
      if (!ws) return;
      while ((*ws)->Read()) {
      }
    });
    ASSERT_TRUE(http.Listen("127.0.0.1", 0));
    auto serving = std::async(std::launch::async, [&] { return http.Serve(); });
    auto idle = TcpConn::Connect(http.Port());
    auto kept = TcpConn::Connect(http.Port());
    auto slow = TcpConn::Connect(http.Port());
    auto ws = WsClient::Connect(http.Port(), "/ws");
    ASSERT_TRUE(idle && kept && slow && ws);
    ASSERT_TRUE(kept->WriteAll(kRequest));
    ASSERT_TRUE(Answered(*kept, 2s));
    ASSERT_TRUE(slow->WriteAll("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_TRUE(busy.WaitFor(5s));

    // A graceful shutdown ends the idle connections, does not wait for the
    // WebSocket, and gives up on the busy request after its time.
    EXPECT_TRUE(runtime::Is(http.Shutdown(200ms).error(), runtime::ErrDeadlineExceeded));
    EXPECT_EQ(idle->ReadToEnd(2s).value_or("open"), "");
    EXPECT_EQ(kept->ReadToEnd(2s).value_or("open"), "");
    ASSERT_EQ(serving.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(runtime::Is(serving.get().error(), ErrServerClosed));
    ASSERT_TRUE(ws->SendText("x"));  // still open

    const auto start = std::chrono::steady_clock::now();
    http.Close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(ws->Read(2s).has_value());
    auto answer = slow->ReadToEnd(2s);
    ASSERT_TRUE(answer.has_value());
  }
  // Every connection task, the watchdog and the accept loop have ended.
  EXPECT_EQ(Threads(), before);
}

TEST(HttpServeDeathTest, AConnectionWithoutAThreadIsRefusedAndTheServerLives) {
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

}  // namespace
}  // namespace wexlam::httpserve
