// The SOCKS5 server over real loopback sockets: the negotiation's answers
// and refusals, the address forms, the emulator alias, relaying with
// half-close, the log rules, and curl as a client.
#include "internal/vns/socks5.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/ioutils/dial.h"
#include "internal/runtime/sync.h"
#include "tests/support/tcp_peer.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/ws_client.h"

namespace wexlam::vns {
namespace {

using namespace std::chrono_literals;
using testing::PatternBytes;
using testing::TcpConn;
using testing::TcpListener;

// Builds a byte string from small integers, so protocol messages read as numbers. Each value is
// narrowed to a char.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

// Encodes the port big-endian, high byte first. For example, 5173 gives 20 then 53, since
// 20*256+53 = 5173.
std::string PortBytes(int port) { return Bytes({port >> 8, port & 0xff}); }

// A CONNECT request to an IPv4 address.
std::string ConnectIPv4(std::initializer_list<int> addr, int port, int command = 1) {
  // Request layout: version 5, the command (1, CONNECT, is the default), reserved byte 0, address
  // type 1 for IPv4, then four address bytes and the port.
  return Bytes({5, command, 0, 1}) + Bytes(addr) + PortBytes(port);
}

std::string ConnectDomain(const std::string& host, int port) {
  // Address type 3 puts a one-byte length before the host name. No terminator follows the name.
  return Bytes({5, 1, 0, 3, static_cast<int>(host.size())}) + host + PortBytes(port);
}

// The greeting offers a single method, 0 (no authentication). The server is expected to answer
// with version 5 and method 0.
const std::string kHello = Bytes({5, 1, 0});
const std::string kChoseNoAuth = Bytes({5, 0});

class Socks5Test : public ::testing::Test {
 protected:
  // Opens a fresh debug-level log file, binds an ephemeral loopback port and runs Serve on its own
  // thread. serveResult_ is read only after that thread has joined.
  void StartServer(Socks5Dialer dialer = nullptr) {
    logPath_ = ::testing::TempDir() + "/socks5_test_" + std::to_string(::getpid()) + ".log";
    logFd_ = ::open(logPath_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    // The logger writes only to logFd_, and Log rereads that file from disk.
    auto logger = std::make_shared<const runtime::Logger>(static_cast<int>(runtime::Level::kDebug), std::vector<int>{logFd_});
    auto listener = ListenTCP("127.0.0.1", 0);
    // A failed ASSERT here returns from StartServer only. server_ then stays null and TearDown
    // skips the shutdown.
    ASSERT_TRUE(listener) << listener.error().Message();
    server_ = std::make_unique<socks5ProxyServer>(logger, std::move(*listener), std::move(dialer));
    serve_ = std::thread([this] { serveResult_ = server_->Serve(); });
  }

  // Close must unblock Serve before the join, or TearDown would hang. Serve is expected to return
  // Ok after Close.
  void TearDown() override {
    if (server_) {
      EXPECT_TRUE(server_->Close());
      serve_.join();
      EXPECT_TRUE(serveResult_) << serveResult_.error().Message();
      server_.reset();
    }
    // The log file is closed and removed even when no server was started.
    if (logFd_ >= 0) ::close(logFd_);
    ::unlink(logPath_.c_str());
  }

  // A failed connect is recorded as a non-fatal failure and returns null.
  std::unique_ptr<TcpConn> Connect() {
    auto c = TcpConn::Connect(server_->Port());
    EXPECT_TRUE(c);
    return c;
  }

  // Sends `data` and returns everything until the server closes.
  std::string Exchange(const std::string& data) {
    auto c = Connect();
    if (!c || !c->WriteAll(data)) return "<no connection>";
    // Half-closing tells the server the client has sent everything. Short inputs then reach
    // end-of-stream instead of leaving the server waiting.
    c->ShutdownWrite();
    auto all = c->ReadToEnd(10s);
    // These sentinels make a missing connection or a timeout show up as a mismatching reply in
    // EXPECT_EQ.
    return all ? *all : "<no end>";
  }

  std::string Log() const {
    std::ifstream in(logPath_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Log lines with this message, once the connection tasks have written
  // them (the client may see the close first).
  int LogCount(const std::string& msg, int atLeast = 0) const {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    for (;;) {
      std::istringstream in(Log());
      int n = 0;
      // Counts the lines whose JSON msg field has exactly this value. The bool adds 0 or 1.
      for (std::string line; std::getline(in, line);) n += line.find("\"msg\":\"" + msg + "\"") != std::string::npos;
      // Polls for up to 2s until at least atLeast lines appear. With atLeast 0 it returns the
      // first count at once.
      if (n >= atLeast || std::chrono::steady_clock::now() > deadline) return n;
      std::this_thread::sleep_for(10ms);
    }
  }

  std::unique_ptr<socks5ProxyServer> server_;
  std::thread serve_;
  runtime::Status serveResult_ = runtime::Ok();
  std::string logPath_;
  int logFd_ = -1;
};

// Every refusal: the exact bytes the client gets before the close, and the
// warning logged for it ("" for none).
TEST_F(Socks5Test, NegotiationRefusals) {
  StartServer();
  // A port with no listener, so a dial there is refused.
  const int nobody = testing::FreePort();
  struct Case {
    std::string name;
    std::string send;
    std::string want;
    std::string warning;
  };
  // Each failure reply is ten bytes: version 5, code 4 or 7, reserved 0, address type 1, then an
  // all-zero IPv4 address and port.
  const std::string unreachable = Bytes({5, 4, 0, 1, 0, 0, 0, 0, 0, 0});
  const std::string notSupported = Bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0});
  const Case cases[] = {
      {"user/password only", Bytes({5, 1, 2}), Bytes({5, 255}), "client does not support no-auth SOCKS5"},
      {"no methods", Bytes({5, 0}), Bytes({5, 255}), "client does not support no-auth SOCKS5"},
      {"version 4", Bytes({4, 1, 0}), "", "unsupported SOCKS version 4"},
      {"request version 4", kHello + Bytes({4, 1, 0, 1}), kChoseNoAuth, "unsupported SOCKS request version 4"},
      {"reserved byte 1", kHello + Bytes({5, 1, 1, 1}), kChoseNoAuth, "invalid SOCKS reserved byte 1"},
      {"address type 2", kHello + Bytes({5, 1, 0, 2}), kChoseNoAuth, "unsupported SOCKS address type 2"},
      {"empty domain", kHello + Bytes({5, 1, 0, 3, 0}), kChoseNoAuth, "domain name cannot be empty"},
      {"refused", kHello + ConnectIPv4({127, 0, 0, 1}, nobody), kChoseNoAuth + unreachable,
       "dial target 127.0.0.1:" + std::to_string(nobody) + ": dial tcp 127.0.0.1:" + std::to_string(nobody) +
           ": connect: connection refused"},
      {"bind", kHello + ConnectIPv4({127, 0, 0, 1}, 80, 2), kChoseNoAuth + notSupported, "unsupported SOCKS5 command 2"},
      {"udp associate", kHello + ConnectIPv4({0, 0, 0, 0}, 0, 3), kChoseNoAuth + notSupported, ""},
      // Cut short: end-of-stream conditions say nothing in the log.
      {"connect and leave", "", "", ""},
      {"short greeting", Bytes({5}), "", ""},
      {"short IPv4 address", kHello + Bytes({5, 1, 0, 1, 127}), kChoseNoAuth, ""},
  };
  // Running total of cases that should log a warning. Each such case waits for the total to reach
  // its count before checking the text, because the server may log after the client has already
  // seen the close.
  int warnings = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Exchange(c.send);
    EXPECT_EQ(got, c.want);
    if (!c.warning.empty()) {
      ++warnings;
      EXPECT_EQ(LogCount("SOCKS5 negotiation failed", warnings), warnings);
      EXPECT_NE(Log().find(R"("error":")" + c.warning + "\""), std::string::npos) << Log();
    }
  }
  // The final count confirms that no case, including the silent ones, logged an extra negotiation
  // failure.
  EXPECT_EQ(LogCount("SOCKS5 negotiation failed"), warnings) << Log();
  // UDP associate gets the not-supported reply, but it is logged under its own message rather than
  // as a negotiation failure.
  EXPECT_EQ(LogCount("SOCKS5 UDP Associate requested but not supported"), 1);
}

TEST_F(Socks5Test, ConnectRepliesWithTheOutgoingLocalAddress) {
  StartServer();
  // The port each connection came from, as the target saw it.
  runtime::BoundedQueue<int> peerPorts(4);
  auto target = TcpListener::Start(0, [&](TcpConn& c) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ::getpeername(c.Fd(), reinterpret_cast<sockaddr*>(&peer), &len);
    (void)peerPorts.TryPush(ntohs(peer.sin_port));
    c.WriteAll("hi");
  });
  ASSERT_TRUE(target);
  // The IPv4 form and the domain form (localhost) must both reach the same target.
  for (const std::string& request : {ConnectIPv4({127, 0, 0, 1}, target->Port()), ConnectDomain("localhost", target->Port())}) {
    auto c = Connect();
    ASSERT_TRUE(c->WriteAll(kHello + request));
    // 12 bytes: the 2-byte method choice plus a 10-byte IPv4 success reply.
    auto reply = c->ReadExactly(12, 10s);
    ASSERT_TRUE(reply);
    // The reply's bound port must equal the port the target saw, which is the server's outgoing
    // local address.
    auto peerPort = peerPorts.PopFor(5s);
    ASSERT_TRUE(peerPort);
    EXPECT_EQ(*reply, kChoseNoAuth + Bytes({5, 0, 0, 1, 127, 0, 0, 1}) + PortBytes(*peerPort));
    EXPECT_EQ(c->ReadToEnd(10s), "hi");
  }
  EXPECT_EQ(LogCount("SOCKS5 connection established", 2), 2);
}

TEST_F(Socks5Test, ConnectToIPv6) {
  StartServer();
  auto listener = ListenTCP("::1", 0);
  ASSERT_TRUE(listener);
  const int port = LocalPort(listener->Get());
  auto c = Connect();
  // Address type 4 carries 16 bytes: fifteen zeros and a final 1, the IPv6 loopback address.
  std::string request = Bytes({5, 1, 0, 4}) + std::string(15, '\0') + Bytes({1}) + PortBytes(port);
  ASSERT_TRUE(c->WriteAll(kHello + request));
  // 2 method bytes plus a 22-byte reply: 4 header bytes, 16 address bytes and 2 port bytes.
  auto reply = c->ReadExactly(2 + 22, 10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->substr(2, 4), Bytes({5, 0, 0, 4}));
  EXPECT_EQ(reply->substr(6, 16), std::string(15, '\0') + Bytes({1}));
  // The target is logged with the IPv6 address in brackets.
  EXPECT_NE(Log().find(R"("target":"[::1]:)" + std::to_string(port) + "\""), std::string::npos) << Log();
}

TEST_F(Socks5Test, EmulatorAliasDialsLoopback) {
  std::mutex mu;
  std::vector<std::string> dialled;
  // Records every host and port dialled and refuses each dial. Every request therefore ends in the
  // unreachable reply, and the list shows how each address was rewritten.
  StartServer([&](const runtime::Context&, const std::string& host, int port) -> runtime::Result<runtime::UniqueFd> {
    std::lock_guard lock(mu);
    dialled.push_back(host + " " + std::to_string(port));
    return runtime::Fail(runtime::NewError("connect: connection refused"));
  });
  const std::string unreachable = kChoseNoAuth + Bytes({5, 4, 0, 1, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(Exchange(kHello + ConnectIPv4({10, 0, 2, 2}, 5173)), unreachable);
  EXPECT_EQ(Exchange(kHello + ConnectDomain("10.0.2.2", 5173)), unreachable);
  EXPECT_EQ(Exchange(kHello + ConnectIPv4({10, 0, 2, 3}, 5173)), unreachable);
  // Ten zero bytes, then 0xff 0xff and the four IPv4 bytes: the IPv4-mapped IPv6 form.
  EXPECT_EQ(Exchange(kHello + Bytes({5, 1, 0, 4}) + std::string(10, '\0') + Bytes({0xff, 0xff, 10, 0, 2, 2}) +
                     PortBytes(80)),
            unreachable);
  std::lock_guard lock(mu);
  EXPECT_EQ(dialled, (std::vector<std::string>{"127.0.0.1 5173", "127.0.0.1 5173", "10.0.2.3 5173", "127.0.0.1 80"}));
}

// 64 MiB each way at once, then the client's half-close reaches the target
// after the last byte, and the target's close reaches the client.
TEST_F(Socks5Test, RelaysBothWaysByteExactWithHalfClose) {
  StartServer();
  // PatternBytes content of 64 << 20 bytes, so lost or reordered chunks change the bytes compared
  // at the end.
  const std::string payload = PatternBytes(64u << 20, 21);
  std::atomic<size_t> echoed{0};
  runtime::Signal sawEnd;
  auto target = TcpListener::Start(0, [&](TcpConn& c) {
    // Echoes until end of stream or an error, then half-closes. sawEnd fires only when the loop
    // ends on a read, not on a failed write.
    for (;;) {
      auto chunk = c.ReadSome(256 * 1024, 60s);
      if (!chunk || chunk->empty()) break;
      echoed += chunk->size();
      if (!c.WriteAll(*chunk)) return;
    }
    sawEnd.Fire();
    c.ShutdownWrite();
  });
  ASSERT_TRUE(target);
  auto c = Connect();
  ASSERT_TRUE(c->WriteAll(kHello + ConnectIPv4({127, 0, 0, 1}, target->Port())));
  ASSERT_TRUE(c->ReadExactly(12, 10s));
  // Writing on a separate thread while the main thread reads keeps both directions moving. Writing
  // everything first could stall once the socket buffers fill.
  std::thread writer([&] {
    // Writes in 1 MiB slices and then half-closes. The relay must pass the half-close on only
    // after the last byte.
    for (size_t at = 0; at < payload.size(); at += 1 << 20) c->WriteAll(std::string_view(payload).substr(at, 1 << 20));
    c->ShutdownWrite();
  });
  auto back = c->ReadToEnd(120s);
  writer.join();
  ASSERT_TRUE(back) << "the relay stalled";
  EXPECT_TRUE(sawEnd.WaitFor(5s));
  // The target received every byte, and the client got back the same bytes in the same order.
  EXPECT_EQ(echoed.load(), payload.size());
  EXPECT_EQ(back->size(), payload.size());
  EXPECT_TRUE(*back == payload) << "the bytes differ";
  // A clean relay logs no negotiation failure.
  EXPECT_EQ(LogCount("SOCKS5 negotiation failed"), 0) << Log();
}

TEST_F(Socks5Test, CurlReachesALocalServerByName) {
  StartServer();
  auto origin = TcpListener::Start(0, [](TcpConn& c) {
    c.ReadSome(4096, 10s);
    c.WriteAll("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  });
  ASSERT_TRUE(origin);
  testing::TempDir dir;
  // --socks5-hostname makes curl send the name for the proxy to resolve, which exercises the
  // domain address form.
  auto curl = testing::Spawn({testing::FindProgram("curl"), "-sS", "--max-time", "20", "--socks5-hostname",
                              "127.0.0.1:" + std::to_string(server_->Port()),
                              "http://localhost:" + std::to_string(origin->Port()) + "/"},
                             {}, dir.path());
  // The 30s wait outlasts curl's own --max-time of 20, so a hang shows up as a curl failure.
  ASSERT_EQ(curl.Wait(30s), 0) << curl.Stderr();
  EXPECT_EQ(curl.Stdout(), "hello") << curl.Stderr();
}

TEST_F(Socks5Test, CloseStopsAcceptingAndServeReturnsCleanly) {
  StartServer();
  const int port = server_->Port();
  ASSERT_TRUE(server_->Close());
  serve_.join();
  EXPECT_TRUE(serveResult_);
  // After Close, the listening port refuses new connections.
  EXPECT_EQ(TcpConn::Connect(port), nullptr);
  server_.reset();
}

// Connections open at the same time, more than the workers kept waiting,
// are all served; bytes a client sends right behind its request (before
// the reply) reach the target first.
TEST_F(Socks5Test, ManyConnectionsAtOnceAndDataBehindTheRequest) {
  StartServer();
  auto target = TcpListener::Start(0, [](TcpConn& c) {  // echoes until the end
    for (;;) {
      auto got = c.ReadSome(4096, 10s);
      if (!got || got->empty() || !c.WriteAll(*got)) break;
    }
    c.ShutdownWrite();
  });
  ASSERT_TRUE(target);
  // Three times the idle worker count, all held open together, so the server must serve more
  // connections than it keeps idle workers for.
  const size_t n = kSocks5IdleWorkers * 3;
  std::vector<std::unique_ptr<TcpConn>> conns;
  for (size_t i = 0; i < n; ++i) {
    auto c = Connect();
    // The early bytes follow the request in the same write, before any reply has arrived.
    ASSERT_TRUE(c->WriteAll(kHello + ConnectIPv4({127, 0, 0, 1}, target->Port()) + "early" + std::to_string(i)));
    auto reply = c->ReadExactly(12, 10s);
    ASSERT_TRUE(reply) << "connection " << i << " was not served while the others stay open";
    // Only the reply's version and success code are checked, not the bound address.
    EXPECT_EQ(reply->substr(2, 2), Bytes({5, 0}));
    conns.push_back(std::move(c));
  }
  for (size_t i = 0; i < n; ++i) {
    const std::string want = "early" + std::to_string(i);
    // The target echoes, so the client first reads back its own early bytes, which shows they were
    // forwarded. After half-closing, it then gets an empty end.
    EXPECT_EQ(conns[i]->ReadExactly(want.size(), 10s), want);
    conns[i]->ShutdownWrite();
    EXPECT_EQ(conns[i]->ReadToEnd(10s), "");
  }
}

}  // namespace
}  // namespace wexlam::vns
