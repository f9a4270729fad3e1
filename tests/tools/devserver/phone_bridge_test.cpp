// The phone side of the development relay: coding sessions over the
// /phone/coding WebSocket and stream sessions through a TCP bridge, with a
// fake agent on the tunnel.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "relay_fixture.h"
#include "tools/devserver/relay_limits.h"

namespace wexlam::devserver::testing {
namespace {

using namespace std::chrono_literals;
using wexlam::testing::WsClient;

std::unique_ptr<WsClient> ConnectPhone(int port, const std::string& token = kToken1,
                                       const std::string& agent = kAgent1, int* status = nullptr) {
  return WsClient::Connect(port, "/phone/coding?agent=" + agent, {{"Authorization", "Bearer " + token}}, status);
}

std::unique_ptr<FakeAgent> ConnectAgent(int port) {
  auto agent = FakeAgent::Connect(port, {});
  EXPECT_TRUE(agent);
  if (agent) { EXPECT_TRUE(agent->Next()); }  // handshake
  return agent;
}

// Reads until the end of the stream (or `limit` seconds of silence).
std::string ReadAll(int fd, int limitMs = 10000) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, limitMs) != 1) {
      ADD_FAILURE() << "no end of stream";
      return out;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// The payloads of session_data frames for `id` until its session_close.
std::string ReadSessionUntilClose(FakeAgent& agent, const std::string& id) {
  std::string out;
  for (;;) {
    auto f = agent.NextSkippingPings();
    if (!f) {
      ADD_FAILURE() << "tunnel ended before session_close";
      return out;
    }
    if (f->SessionID != id) continue;
    if (f->Type == tunnel::kTypeSessionClose) return out;
    EXPECT_EQ(f->Type, tunnel::kTypeSessionData);
    EXPECT_EQ(f->MessageType, tunnel::kMessageTypeBinary);
    out += f->BinaryPayload;
  }
}

TEST(PhoneCoding, RefusesOtherUsersAndUnknownAgents) {
  RelayFixture relay;
  auto agent = ConnectAgent(relay.Port());
  ASSERT_TRUE(agent);
  int status = 0;
  EXPECT_FALSE(ConnectPhone(relay.Port(), kToken2, kAgent1, &status));
  EXPECT_EQ(status, 403);
  EXPECT_FALSE(ConnectPhone(relay.Port(), "wrong", kAgent1, &status));
  EXPECT_EQ(status, 401);
  EXPECT_FALSE(ConnectPhone(relay.Port(), kToken2, kAgent2, &status));
  EXPECT_EQ(status, 404);  // user 2's agent never connected
  // None of these reached the agent.
  EXPECT_FALSE(agent->NextSkippingPings(300ms));
}

TEST(PhoneCoding, RoundTripAndCloseEitherWay) {
  RelayFixture relay;
  auto agent = ConnectAgent(relay.Port());
  ASSERT_TRUE(agent);

  auto phone = ConnectPhone(relay.Port());
  ASSERT_TRUE(phone);
  auto open = agent->NextSkippingPings();
  ASSERT_TRUE(open);
  const std::string id = open->SessionID;
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"x"})";
  ASSERT_TRUE(phone->SendText(request));
  auto req = agent->NextSkippingPings();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->BinaryPayload, request);
  EXPECT_EQ(req->MessageType, tunnel::kMessageTypeText);
  ASSERT_TRUE(agent->SendData(id, R"({"jsonrpc":"2.0","id":1,"result":{}})"));
  EXPECT_EQ(phone->Read(), R"({"jsonrpc":"2.0","id":1,"result":{}})");

  // A second phone gets a session of its own.
  auto phone2 = ConnectPhone(relay.Port());
  ASSERT_TRUE(phone2);
  auto open2 = agent->NextSkippingPings();
  ASSERT_TRUE(open2);
  EXPECT_NE(open2->SessionID, id);

  // The agent ends the first session: what it sent before still arrives,
  // then the phone's connection ends.
  ASSERT_TRUE(agent->SendData(id, "last words"));
  ASSERT_TRUE(agent->SendClose(id));
  EXPECT_EQ(phone->Read(), "last words");
  EXPECT_FALSE(phone->Read(5s));

  // The second phone leaves: the agent is told.
  phone2->Close();
  auto close = agent->NextSkippingPings();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->Type, tunnel::kTypeSessionClose);
  EXPECT_EQ(close->SessionID, open2->SessionID);
}

// A phone that keeps its session id gets a session of that id each time it
// connects (so the agent resumes its notifications), one connection at a
// time.
TEST(PhoneCoding, KeptSessionIDIsReusedOneConnectionAtATime) {
  RelayFixture relay;
  auto agent = ConnectAgent(relay.Port());
  ASSERT_TRUE(agent);
  const std::string id(32, '9');
  auto connect = [&](const std::string& session, int* status) {
    return WsClient::Connect(relay.Port(), "/phone/coding?agent=" + std::string(kAgent1) + "&session=" + session,
                             {{"Authorization", "Bearer " + std::string(kToken1)}}, status);
  };
  int status = 0;
  for (const std::string& bad : std::vector<std::string>{"9999", std::string(32, 'G'), std::string(32, '0'), "p:" + id}) {
    EXPECT_FALSE(connect(bad, &status)) << bad;
    EXPECT_EQ(status, 400) << bad;
  }
  auto phone = connect(id, &status);
  ASSERT_TRUE(phone);
  auto open = agent->NextSkippingPings();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->Type, tunnel::kTypeSessionOpen);
  EXPECT_EQ(open->SessionID, id);
  EXPECT_FALSE(connect(id, &status));
  EXPECT_EQ(status, 409);

  phone->Close();
  auto close = agent->NextSkippingPings();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->Type, tunnel::kTypeSessionClose);
  auto again = connect(id, &status);
  ASSERT_TRUE(again) << status;
  auto reopen = agent->NextSkippingPings();
  ASSERT_TRUE(reopen);
  EXPECT_EQ(reopen->Type, tunnel::kTypeSessionOpen);
  EXPECT_EQ(reopen->SessionID, id);
  ASSERT_TRUE(again->SendText("hello"));
  auto data = agent->NextSkippingPings();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->SessionID, id);
  EXPECT_EQ(data->BinaryPayload, "hello");
}

// A message larger than the window waits for an empty window: the relay
// asks the agent for an acknowledgement at once instead of waiting for the
// idle ping.
TEST(PhoneCoding, MessageLargerThanTheWindowAsksForAnAckAtOnce) {
  RelayOptions options;
  options.pingInterval = 60s;
  RelayFixture relay(options);
  auto agent = ConnectAgent(relay.Port());
  ASSERT_TRUE(agent);
  auto phone = ConnectPhone(relay.Port());
  ASSERT_TRUE(phone);
  ASSERT_TRUE(phone->SendText("small"));  // stays unacknowledged: no ping is due
  const std::string big(kRelayWindowBytes + 1024, 'b');
  ASSERT_TRUE(phone->SendText(big));
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto f = agent->Next(15s);
    ASSERT_TRUE(f) << "the large message did not arrive";
    if (f->Type == tunnel::kTypePing) {
      ASSERT_TRUE(agent->Ack(f->Sequence));
      continue;
    }
    if (f->Type == tunnel::kTypeSessionData && f->BinaryPayload.size() == big.size()) break;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(Bridge, ParsesItsSpecification) {
  auto ok = ParseBridgeSpec(std::string("127.0.0.1:9000=") + kAgent1 + ":s");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->listen.port, 9000);
  EXPECT_EQ(ok->agentID, kAgent1);
  EXPECT_EQ(ok->kind, SessionKind::kSocks);
  for (std::string bad : {std::string("127.0.0.1:9000"), std::string("127.0.0.1:9000=") + kAgent1,
                          std::string("127.0.0.1:9000=") + kAgent1 + ":x", std::string("127.0.0.1=") + kAgent1 + ":p",
                          std::string("127.0.0.1:9000=host:p")}) {
    EXPECT_FALSE(ParseBridgeSpec(bad)) << bad;
  }
}

TEST(Bridge, ClientHalfCloseStillGetsTheAgentsAnswer) {
  RelayFixture relay;
  const int port = relay.StartBridge(SessionKind::kProxy);
  auto agent = ConnectAgent(relay.Port());
  ASSERT_TRUE(agent);

  const int fd = ConnectTcp(port);
  ASSERT_GE(fd, 0);
  auto open = agent->NextSkippingPings();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->Type, tunnel::kTypeSessionOpen);
  ASSERT_EQ(open->SessionID.substr(0, 2), "p:");
  const std::string id = open->SessionID;

  ASSERT_EQ(::write(fd, "GET / HTTP/1.0\r\n\r\n", 18), 18);
  ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
  EXPECT_EQ(ReadSessionUntilClose(*agent, id), "GET / HTTP/1.0\r\n\r\n");

  // The answer the agent had on its way still reaches the client, then
  // the end of the stream.
  ASSERT_TRUE(agent->SendData(id, "HTTP/1.0 200 OK\r\n\r\nhi", tunnel::kMessageTypeBinary));
  ASSERT_TRUE(agent->SendClose(id));
  EXPECT_EQ(ReadAll(fd), "HTTP/1.0 200 OK\r\n\r\nhi");
  ::close(fd);
}

TEST(Bridge, AgentCloseEndsTheClientsStreamAfterTheData) {
  RelayFixture relay;
  const int port = relay.StartBridge(SessionKind::kSocks);
  auto agent = ConnectAgent(relay.Port());
  ASSERT_TRUE(agent);
  const int fd = ConnectTcp(port);
  ASSERT_GE(fd, 0);
  auto open = agent->NextSkippingPings();
  ASSERT_TRUE(open);
  ASSERT_EQ(open->SessionID.substr(0, 2), "s:");
  const std::string id = open->SessionID;

  ASSERT_TRUE(agent->SendData(id, "bye", tunnel::kMessageTypeBinary));
  ASSERT_TRUE(agent->SendClose(id));
  EXPECT_EQ(ReadAll(fd), "bye");
  // Only the relay's sending side is closed: the client may still write
  // (the data goes nowhere) and is not reset.
  EXPECT_EQ(::write(fd, "late", 4), 4);
  ::close(fd);
}

TEST(Bridge, AgentNotConnectedClosesTheConnection) {
  RelayFixture relay;
  const int port = relay.StartBridge(SessionKind::kProxy);
  const int fd = ConnectTcp(port);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadAll(fd), "");
  ::close(fd);
}

TEST(Bridge, StopsReadingWhileTheAgentDoesNotAcknowledge) {
  RelayFixture relay;
  const int port = relay.StartBridge(SessionKind::kProxy);
  auto agent = ConnectAgent(relay.Port());
  ASSERT_TRUE(agent);
  const int fd = ConnectTcp(port);
  ASSERT_GE(fd, 0);
  auto open = agent->NextSkippingPings();
  ASSERT_TRUE(open);
  const std::string id = open->SessionID;
  auto link = relay.Hub().Find(kAgent1);
  ASSERT_TRUE(link);

  // Far more than the window, written by a thread that blocks once TCP
  // pushes back.
  const size_t total = 4 * kRelayWindowBytes;
  std::atomic<bool> writerDone{false};
  std::thread writer([&] {
    std::string chunk(64 * 1024, 'z');
    size_t sent = 0;
    while (sent < total) {
      const ssize_t n = ::write(fd, chunk.data(), std::min(chunk.size(), total - sent));
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    writerDone = true;
  });
  struct JoinOnExit {
    int fd;
    std::thread& t;
    ~JoinOnExit() {
      if (!t.joinable()) return;
      ::shutdown(fd, SHUT_RDWR);
      t.join();
    }
  } joinOnExit{fd, writer};

  // The agent reads every frame but acknowledges nothing: the relay stops
  // after one window (at most one read past it) and the client is held up.
  std::atomic<size_t> received{0};
  std::atomic<uint64_t> lastSeq{0};
  std::atomic<bool> acking{false};
  std::string rest;
  std::thread reader([&] {
    for (;;) {
      auto f = agent->Next(30s);
      if (!f) return;
      lastSeq = f->Sequence;
      if (f->Type == tunnel::kTypePing) {
        if (acking) agent->Ack(f->Sequence);
        continue;
      }
      if (f->SessionID != id) continue;
      if (f->Type == tunnel::kTypeSessionClose) return;
      if (acking) rest += f->BinaryPayload;
      received += f->BinaryPayload.size();
    }
  });
  size_t seen = 0;
  int stableChecks = 0;
  for (int i = 0; i < 400 && stableChecks < 10; ++i) {
    std::this_thread::sleep_for(50ms);
    const size_t now = received.load();
    stableChecks = (now == seen && now > 0) ? stableChecks + 1 : 0;
    seen = now;
  }
  EXPECT_EQ(stableChecks, 10);
  EXPECT_GT(seen, kRelayWindowBytes / 2);
  EXPECT_LE(seen, kRelayWindowBytes + kBridgeReadBytes);
  EXPECT_LE(link->Unacked().bytes, kRelayWindowBytes + kBridgeReadBytes + 4096);
  EXPECT_FALSE(writerDone.load());

  // Acknowledging (and answering later pings) lets the rest through, byte
  // for byte, until the client's end closes the session.
  EXPECT_TRUE(agent->Ack(lastSeq));
  acking = true;
  reader.join();
  EXPECT_EQ(received.load(), total);
  EXPECT_EQ(rest.find_first_not_of('z'), std::string::npos);
  writer.join();
  ASSERT_TRUE(agent->SendClose(id));
  EXPECT_EQ(ReadAll(fd), "");
  ::close(fd);
}

}  // namespace
}  // namespace wexlam::devserver::testing
