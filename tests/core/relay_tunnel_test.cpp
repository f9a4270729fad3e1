// The relay tunnel end to end against a minimal in-test relay: the upgrade
// request, coding sessions with requests and notifications, pings and
// duplicates, resumption after a dropped connection, stream sessions to
// local ports, refusals and cancellation.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include <google/protobuf/empty.pb.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include "core/notifier.h"
#include "core/relay_session.h"
#include "core/relay_tunnel.h"
#include "core/resumption.h"
#include "internal/runtime/sync.h"
#include "tests/core/relay_fake_relay.h"
#include "tests/support/address_limit.h"
#include "tests/support/tcp_peer.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/ws_client.h"
#include "utils/tunnel/protocol.h"

namespace wexlam::core {
namespace {

using namespace std::chrono_literals;
using testrelay::SessionID;
using tunnel::Frame;

Frame F(std::string_view type, std::string sid, uint64_t seq, std::string payload = "", int mt = 0) {
  return Frame{std::string(type), std::move(sid), mt, seq, std::move(payload)};
}

std::string Request(int id, std::string_view method = "test.Echo") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) + R"("})";
}
std::string Response(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})"; }

using wexlam::testing::Eventually;

class RelayTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/relay-test-log-XXXXXX";
    logFd_ = ::mkstemp(path);
    logPath_ = path;
    logger = std::make_shared<runtime::Logger>(-4, std::vector<int>{logFd_});
    registry.Register("test.Echo", [](const runtime::Context&, std::string_view) -> jsonrpc::HandlerResult {
      return std::make_unique<google::protobuf::Empty>();
    });
    notifier = std::make_unique<SessionNotifier>(logger);
    server.Logger = logger;
    server.Notifier = notifier.get();
    server.RPCRegistry = &registry;
    server.Resumption = std::make_shared<ResumptionManager>();

    options.remoteURL = relay.BaseURL();
    options.token = " tok-abc ";
    options.userID = 42;
    options.agentVersion = "v1.2.3";
    options.workspaceDir = "/tmp/my ws";
    options.harness = dev::agent::v1::HARNESS_CLAUDE_CODE;
    options.harnessVersion = "2.0";
    options.hostname = [] { return runtime::Result<std::string>("testhost"); };
    options.proxyEnv = [](const std::string&) { return std::optional<std::string>(); };
    options.reconnectDelays.first = 20ms;
    options.agentPort = testing::FreePort();
    options.socksPort = testing::FreePort();
  }

  void TearDown() override {
    Stop();
    ::close(logFd_);
    ::unlink(logPath_.c_str());
  }

  void Start() {
    auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
    ctx_ = ctx;
    cancel_ = std::move(cancel);
    tunnel_ = std::thread([this] { (void)StartRelayTunnel(ctx_, logger, options, &server); });
  }

  void Stop() {
    cancel_();
    if (tunnel_.joinable()) tunnel_.join();
  }

  std::string Log() const {
    std::ifstream in(logPath_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Accepts the agent's connection and greets it.
  std::shared_ptr<testrelay::Conn> Connect(const std::string& token = "resume-secret", uint64_t seq = 0) {
    auto c = relay.Accept();
    if (c) c->Send(F(tunnel::kTypeHandshake, "", seq, token));
    return c;
  }

  testrelay::Relay relay;
  runtime::LoggerPtr logger;
  jsonrpc::Registry registry;
  std::unique_ptr<SessionNotifier> notifier;
  WexlamDevServer server;
  RelayTunnelOptions options;

 private:
  int logFd_ = -1;
  std::string logPath_;
  runtime::Context ctx_;
  runtime::CancelFunc cancel_;
  std::thread tunnel_;
};

TEST_F(RelayTunnelTest, UpgradeRequestResumeStateFarewellAndMaskedToken) {
  Start();
  auto c1 = Connect("resume-secret");
  ASSERT_TRUE(c1);
  // A ping numbered 1 is answered with the mark, which includes it.
  c1->Send(F(tunnel::kTypePing, "", 1));
  auto ack = c1->NextOfType(tunnel::kTypeAck);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->Sequence, 1u);
  c1->Drop();

  auto c2 = relay.Accept();
  ASSERT_TRUE(c2);
  auto reqs = relay.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const auto& first = reqs[0];
  EXPECT_TRUE(first.target.starts_with("/relay/agent?agent_id=u42-testhost-my-ws-")) << first.target;
  EXPECT_NE(first.target.find("-harness_claude_code&harness=HARNESS_CLAUDE_CODE&hostname=testhost&workspace=my+ws"),
            std::string::npos)
      << first.target;
  EXPECT_EQ(first.target.find("resume_token"), std::string::npos);
  EXPECT_EQ(first.target.find("last_received_seq"), std::string::npos);
  EXPECT_EQ(first.headers.at("Authorization"), "Bearer tok-abc");
  EXPECT_EQ(first.headers.at("X-Agent-Version"), "v1.2.3");
  EXPECT_EQ(first.headers.at("X-Platform"), "linux--");
  EXPECT_EQ(first.headers.at("X-Agent-Harness"), "HARNESS_CLAUDE_CODE");
  EXPECT_EQ(first.headers.at("X-Agent-Harness-Version"), "2.0");
  EXPECT_NE(reqs[1].target.find("&last_received_seq=1&resume_token=resume-secret&"), std::string::npos)
      << reqs[1].target;

  // Cancelling while connected sends the numbered farewell first (the ack
  // shows that the agent's side of the upgrade has finished).
  c2->Send(F(tunnel::kTypePing, "", 2));
  ASSERT_TRUE(c2->NextOfType(tunnel::kTypeAck));
  Stop();
  auto bye = c2->NextOfType(tunnel::kTypeSessionClose);
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->SessionID, std::string(32, '0'));
  EXPECT_EQ(bye->Sequence, 1u);
  EXPECT_TRUE(c2->WaitEnded(5s));

  const std::string log = Log();
  EXPECT_NE(log.find("relay tunnel connected"), std::string::npos);
  EXPECT_NE(log.find("resume_token=xxxxx"), std::string::npos);
  EXPECT_NE(log.find("relay tunnel disconnected"), std::string::npos);
  EXPECT_NE(log.find("closing relay client"), std::string::npos);
  EXPECT_EQ(log.find("resume-secret"), std::string::npos) << log;
}

TEST_F(RelayTunnelTest, CodingSessionRequestsDuplicatesNotificationsAndClose) {
  Start();
  auto c = Connect();
  ASSERT_TRUE(c);
  const std::string sid = SessionID('c');
  c->Send(F(tunnel::kTypeSessionOpen, sid, 1));
  c->Send(F(tunnel::kTypeSessionData, sid, 2, Request(1), 1));
  auto r1 = c->NextOfType(tunnel::kTypeSessionData);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->SessionID, sid);
  EXPECT_EQ(r1->MessageType, 1);
  EXPECT_EQ(r1->Sequence, 1u);
  EXPECT_EQ(r1->BinaryPayload, Response(1));

  // A replayed frame (same relay number) is dropped; the next one is served.
  c->Send(F(tunnel::kTypeSessionData, sid, 2, Request(1), 1));
  c->Send(F(tunnel::kTypeSessionData, sid, 3, Request(2), 1));
  auto r2 = c->NextOfType(tunnel::kTypeSessionData);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->BinaryPayload, Response(2));
  EXPECT_EQ(r2->Sequence, 2u);

  // A duplicate ping goes unanswered; the next ping is acked with its number.
  c->Send(F(tunnel::kTypePing, "", 7));
  c->Send(F(tunnel::kTypePing, "", 7));
  c->Send(F(tunnel::kTypePing, "", 8));
  std::vector<uint64_t> acks;
  for (int i = 0; i < 2; ++i) {
    auto a = c->NextOfType(tunnel::kTypeAck);
    ASSERT_TRUE(a);
    acks.push_back(a->Sequence);
  }
  EXPECT_EQ(acks, (std::vector<uint64_t>{7, 8}));

  google::protobuf::StringValue v;
  v.set_value("hello");
  ASSERT_TRUE(notifier->Notify(runtime::Background(), "wexlam/test", v));
  auto n = c->NextOfType(tunnel::kTypeSessionData);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->MessageType, 1);
  EXPECT_EQ(n->BinaryPayload, R"({"jsonrpc":"2.0","method":"wexlam/test","params":"hello"})");

  // The relay ends the session: the agent answers with its own close.
  c->Send(F(tunnel::kTypeSessionClose, sid, 9));
  auto closed = c->NextOfType(tunnel::kTypeSessionClose);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->SessionID, sid);
  EXPECT_TRUE(Eventually([&] {
    return server.sessions.Read([](const RelaySessionTable::Map& sessions) { return sessions.empty(); });
  }));
}

TEST_F(RelayTunnelTest, ResumptionReplaysUnacknowledgedFramesOnce) {
  Start();
  auto c1 = Connect("tok");
  ASSERT_TRUE(c1);
  const std::string sid = SessionID('e');
  c1->Send(F(tunnel::kTypeSessionOpen, sid, 1));
  for (int i = 1; i <= 3; ++i) c1->Send(F(tunnel::kTypeSessionData, sid, 1 + i, Request(i), 1));
  for (int i = 1; i <= 3; ++i) {
    auto r = c1->NextOfType(tunnel::kTypeSessionData);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Sequence, static_cast<uint64_t>(i));
  }
  c1->Send(F(tunnel::kTypeAck, "", 1));
  ASSERT_TRUE(Eventually([&] { return server.Resumption->BufferedCount() == 2; }));
  c1->Drop();

  auto c2 = relay.Accept();
  ASSERT_TRUE(c2);
  EXPECT_NE(relay.Requests().back().target.find("last_received_seq=4"), std::string::npos);
  // The relay saw the agent's frames up to 2: only 3 comes again.
  c2->Send(F(tunnel::kTypeHandshake, "", 2, "tok"));
  auto replayed = c2->NextOfType(tunnel::kTypeSessionData);
  ASSERT_TRUE(replayed);
  EXPECT_EQ(replayed->Sequence, 3u);
  EXPECT_EQ(replayed->BinaryPayload, Response(3));

  // The session lives on over the new connection; the relay's own replay of
  // an old frame is dropped.
  c2->Send(F(tunnel::kTypeSessionData, sid, 4, Request(3), 1));
  c2->Send(F(tunnel::kTypeSessionData, sid, 5, Request(4), 1));
  std::vector<Frame> others;
  auto r4 = c2->NextOfType(tunnel::kTypeSessionData, 10s, &others);
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->BinaryPayload, Response(4));
  EXPECT_EQ(r4->Sequence, 4u);
  EXPECT_FALSE(c2->Next(200ms)) << "unexpected extra frame";
}

// From connect until the relay's handshake has been processed no session
// frame leaves; then the frames the relay has not seen, in sequence order,
// then new ones. A frame sent ahead of the replay would make the relay drop
// the replayed ones as duplicates.
TEST_F(RelayTunnelTest, NothingLeavesBeforeTheHandshakeThenTheReplayInOrder) {
  Start();
  auto c1 = Connect("tok");
  ASSERT_TRUE(c1);
  const std::string sid = SessionID('a');
  c1->Send(F(tunnel::kTypeSessionOpen, sid, 1));
  c1->Send(F(tunnel::kTypeSessionData, sid, 2, Request(1), 1));
  auto r1 = c1->NextOfType(tunnel::kTypeSessionData);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->Sequence, 1u);
  c1->Drop();

  google::protobuf::StringValue v;
  for (const char* text : {"n1", "n2"}) {
    v.set_value(text);
    ASSERT_TRUE(notifier->Notify(runtime::Background(), "wexlam/test", v));
  }
  auto c2 = relay.Accept();
  ASSERT_TRUE(c2);
  // The agent is connected again (its sessions rebound) before the next one.
  ASSERT_TRUE(Eventually([&] {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find("relay tunnel connected"); at != std::string::npos;
         at = log.find("relay tunnel connected", at + 1)) {
      ++n;
    }
    return n == 2;
  }));
  v.set_value("n3");
  ASSERT_TRUE(notifier->Notify(runtime::Background(), "wexlam/test", v));
  auto early = c2->Next(400ms);
  EXPECT_FALSE(early) << "a " << early->Type << " frame numbered " << early->Sequence << " left before the handshake";

  c2->Send(F(tunnel::kTypeHandshake, "", 1, "tok"));
  std::vector<uint64_t> seqs;
  std::vector<std::string> payloads;
  for (int i = 0; i < 3; ++i) {
    auto f = c2->NextOfType(tunnel::kTypeSessionData);
    ASSERT_TRUE(f);
    seqs.push_back(f->Sequence);
    payloads.push_back(f->BinaryPayload);
  }
  EXPECT_EQ(seqs, (std::vector<uint64_t>{2, 3, 4}));
  for (int i = 0; i < 3; ++i) EXPECT_NE(payloads[i].find("\"n" + std::to_string(i + 1) + "\""), std::string::npos) << payloads[i];
}

// A relay that acknowledges slowly holds the writers back: nothing beyond
// the buffer's limit is sent unacknowledged, and nothing is lost.
TEST_F(RelayTunnelTest, FullReplayBufferHoldsWritersBackWithoutLosingFrames) {
  server.Resumption = std::make_shared<ResumptionManager>(3, size_t{1} << 20);
  Start();
  auto c = Connect();
  ASSERT_TRUE(c);
  const std::string sid = SessionID('b');
  c->Send(F(tunnel::kTypeSessionOpen, sid, 1));
  c->Send(F(tunnel::kTypeSessionData, sid, 2, Request(1), 1));
  ASSERT_TRUE(c->NextOfType(tunnel::kTypeSessionData));  // the session is attached
  google::protobuf::StringValue v;
  for (int i = 1; i <= 8; ++i) {
    v.set_value("v" + std::to_string(i));
    ASSERT_TRUE(notifier->Notify(runtime::Background(), "wexlam/test", v));
  }
  std::vector<std::string> got;
  uint64_t highest = 1;
  for (int i = 0; i < 2; ++i) {
    auto f = c->NextOfType(tunnel::kTypeSessionData);
    ASSERT_TRUE(f);
    got.push_back(f->BinaryPayload);
    highest = f->Sequence;
  }
  EXPECT_FALSE(c->Next(300ms)) << "a frame beyond the buffer's limit left unacknowledged";
  while (got.size() < 8) {
    c->Send(F(tunnel::kTypeAck, "", highest));
    auto f = c->NextOfType(tunnel::kTypeSessionData);
    ASSERT_TRUE(f) << "after " << got.size();
    EXPECT_EQ(f->Sequence, highest + 1);
    highest = f->Sequence;
    got.push_back(f->BinaryPayload);
  }
  for (int i = 0; i < 8; ++i) EXPECT_NE(got[i].find("\"v" + std::to_string(i + 1) + "\""), std::string::npos) << got[i];
}

TEST_F(RelayTunnelTest, WriterThatFindsNoRoomInTimeEndsItsSessionWithAClearError) {
  server.Resumption = std::make_shared<ResumptionManager>(2, size_t{1} << 20);
  options.replayWait = 300ms;
  Start();
  auto c = Connect();
  ASSERT_TRUE(c);
  const std::string sid = SessionID('c');
  c->Send(F(tunnel::kTypeSessionOpen, sid, 1));
  for (int i = 1; i <= 3; ++i) c->Send(F(tunnel::kTypeSessionData, sid, 1 + i, Request(i), 1));
  std::vector<Frame> data;
  auto closed = c->NextOfType(tunnel::kTypeSessionClose, 10s, &data);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->SessionID, sid);
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[1].BinaryPayload, Response(2));
  EXPECT_TRUE(Eventually([&] { return Log().find("relay replay buffer stayed full; ending session") != std::string::npos; }))
      << Log();
  // The session's error reaches the log after its close frame went out.
  EXPECT_TRUE(Eventually([&] { return Log().find("relay replay buffer stayed full\"") != std::string::npos; }))
      << Log();
}

// A handshake with a new resume token: the relay lost its state, so the
// sessions it knew are ended without a word to it, and their frames are
// not replayed to a relay that never saw them.
TEST_F(RelayTunnelTest, NewRelayStateEndsTheSessionsItForgot) {
  Start();
  auto c1 = Connect("tok-1");
  ASSERT_TRUE(c1);
  const std::string sid = SessionID('d');
  c1->Send(F(tunnel::kTypeSessionOpen, sid, 1));
  c1->Send(F(tunnel::kTypeSessionData, sid, 2, Request(1), 1));
  ASSERT_TRUE(c1->NextOfType(tunnel::kTypeSessionData));  // unacknowledged
  c1->Drop();

  auto c2 = Connect("tok-2", 0);
  ASSERT_TRUE(c2);
  EXPECT_TRUE(Eventually([&] {
    return server.sessions.Read([](const RelaySessionTable::Map& sessions) { return sessions.empty(); });
  }));
  google::protobuf::StringValue v;
  v.set_value("after");
  ASSERT_TRUE(notifier->Notify(runtime::Background(), "wexlam/test", v));
  auto f = c2->Next(500ms);
  EXPECT_FALSE(f) << "sent " << f->Type << " for " << f->SessionID;
  EXPECT_EQ(server.Resumption->BufferedCount(), 0u);
  EXPECT_NE(Log().find("relay lost its sessions; ending them"), std::string::npos) << Log();
}

// A session that ends after the relay reopened its id must not end the new
// session of that id, nor make the agent close it at the relay.
TEST_F(RelayTunnelTest, OldSessionClosingDoesNotEndANewOneWithItsID) {
  auto entered = std::make_shared<runtime::Signal>();
  auto release = std::make_shared<runtime::Signal>();
  registry.Register("test.Slow", [=](const runtime::Context&, std::string_view) -> jsonrpc::HandlerResult {
    entered->Fire();
    release->WaitFor(10s);
    return std::make_unique<google::protobuf::Empty>();
  });
  Start();
  auto c = Connect();
  ASSERT_TRUE(c);
  const std::string sid = SessionID('e');
  c->Send(F(tunnel::kTypeSessionOpen, sid, 1));
  c->Send(F(tunnel::kTypeSessionData, sid, 2, Request(1, "test.Slow"), 1));
  ASSERT_TRUE(entered->WaitFor(10s));
  c->Send(F(tunnel::kTypeSessionClose, sid, 3));
  c->Send(F(tunnel::kTypeSessionOpen, sid, 4));
  c->Send(F(tunnel::kTypeSessionData, sid, 5, Request(2), 1));
  auto r2 = c->NextOfType(tunnel::kTypeSessionData);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->BinaryPayload, Response(2));

  release->Fire();  // the old session's request ends; so does the old session
  auto f = c->Next(700ms);
  EXPECT_FALSE(f) << "sent " << f->Type << " " << f->BinaryPayload;
  c->Send(F(tunnel::kTypeSessionData, sid, 6, Request(3), 1));
  auto r3 = c->NextOfType(tunnel::kTypeSessionData);
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->BinaryPayload, Response(3));
}

// An answer too large for one frame fails that request; the session and
// the tunnel carry on.
TEST_F(RelayTunnelTest, AnswerTooLargeForAFrameFailsOnlyThatRequest) {
  registry.Register("test.Big", [](const runtime::Context&, std::string_view) -> jsonrpc::HandlerResult {
    auto v = std::make_unique<google::protobuf::StringValue>();
    v->set_value(std::string(kMaxRelayFramePayloadBytes, 'x'));
    return v;
  });
  Start();
  auto c = Connect();
  ASSERT_TRUE(c);
  const std::string sid = SessionID('f');
  c->Send(F(tunnel::kTypeSessionOpen, sid, 1));
  c->Send(F(tunnel::kTypeSessionData, sid, 2, Request(1, "test.Big"), 1));
  c->Send(F(tunnel::kTypeSessionData, sid, 3, Request(2), 1));
  auto r1 = c->NextOfType(tunnel::kTypeSessionData, 30s);
  ASSERT_TRUE(r1);
  EXPECT_LT(r1->BinaryPayload.size(), 1000u);
  EXPECT_TRUE(r1->BinaryPayload.starts_with(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"message too large for the relay: )"))
      << r1->BinaryPayload;
  auto r2 = c->NextOfType(tunnel::kTypeSessionData);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->BinaryPayload, Response(2));
}

// Input the agent cannot accept from the relay ends the connection, not the
// agent: a message above the largest frame, and a handshake whose sequence
// leaves no numbers (the next one would wrap to the unnumbered 0).
TEST_F(RelayTunnelTest, OversizedMessageAndExhaustedHandshakeSequenceEndTheConnection) {
  Start();
  auto c1 = Connect();
  ASSERT_TRUE(c1);
  c1->Send(F(tunnel::kTypeSessionData, SessionID('1'), 1, std::string(kMaxRelayFramePayloadBytes + 1, 'x'), 2));
  EXPECT_TRUE(c1->WaitEnded(20s));
  auto c2 = relay.Accept(20s);
  ASSERT_TRUE(c2);
  c2->Send(F(tunnel::kTypeHandshake, "", std::numeric_limits<uint64_t>::max(), "tok"));
  EXPECT_TRUE(c2->WaitEnded(10s));
  EXPECT_TRUE(relay.Accept(20s));
  EXPECT_NE(Log().find("refusing relay handshake"), std::string::npos) << Log();
  EXPECT_LT(server.Resumption->LastSentSeq(), 10u);
}

// While a write to the tunnel is stuck (the relay is not reading), the
// reader goes on: a ping's answer is handed to the writer instead of
// waiting behind the stuck write, and later frames are still processed.
TEST_F(RelayTunnelTest, StuckTunnelWriteDoesNotHoldTheReader) {
  auto marked = std::make_shared<runtime::Signal>();
  registry.Register("test.Mark", [marked](const runtime::Context&, std::string_view) -> jsonrpc::HandlerResult {
    marked->Fire();
    return std::make_unique<google::protobuf::Empty>();
  });
  // The local end of the stream session floods it.
  auto flood = testing::TcpListener::Start(0, [](testing::TcpConn& c) {
    const std::string chunk(1 << 20, 'z');
    for (int i = 0; i < 256; ++i) {
      if (!c.WriteAll(chunk)) return;
    }
  });
  ASSERT_TRUE(flood);
  options.socksPort = flood->Port();
  Start();
  auto c = Connect();
  ASSERT_TRUE(c);
  c->PauseReading();
  c->Send(F(tunnel::kTypeSessionOpen, SessionID('7', "s:"), 1));
  // The socket buffers are full and the writer is stuck in a write.
  ASSERT_TRUE(Eventually([&] { return server.Resumption->BufferedCount() >= 400; }));
  std::this_thread::sleep_for(200ms);
  const std::string sid = SessionID('8');
  c->Send(F(tunnel::kTypePing, "", 2));
  c->Send(F(tunnel::kTypeSessionOpen, sid, 3));
  c->Send(F(tunnel::kTypeSessionData, sid, 4, Request(1, "test.Mark"), 1));
  EXPECT_TRUE(marked->WaitFor(5s)) << "the reader waited behind the stuck write";
  c->ResumeReading();
  auto ack = c->NextOfType(tunnel::kTypeAck, 30s);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->Sequence, 2u);
}

TEST_F(RelayTunnelTest, ProxySessionReachesTheLocalHttpPort) {
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  std::string received;
  runtime::Signal served;
  auto http = testing::TcpListener::Start(0, [&](testing::TcpConn& c) {
    char buf[4096];
    while (received.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c.Fd(), buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
    }
    if (received.find("\r\n\r\n") != std::string::npos) c.WriteAll(answer);
    served.Fire();
  });
  ASSERT_TRUE(http);
  options.agentPort = http->Port();
  Start();
  auto c = Connect();
  ASSERT_TRUE(c);
  const std::string sid = SessionID('d', "p:");
  c->Send(F(tunnel::kTypeSessionOpen, sid, 1));
  c->Send(F(tunnel::kTypeSessionData, sid, 2, "GET /ports/x/ HTTP/1.1\r\nHost: a\r\n\r\n", 2));
  std::vector<Frame> data;
  auto closed = c->NextOfType(tunnel::kTypeSessionClose, 10s, &data);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->SessionID, sid);
  std::string body;
  for (const auto& f : data) {
    if (f.Type != tunnel::kTypeSessionData) continue;
    EXPECT_EQ(f.MessageType, 2);
    EXPECT_EQ(f.SessionID, sid);
    body += f.BinaryPayload;
  }
  EXPECT_EQ(body, answer);
  ASSERT_TRUE(served.WaitFor(10s));
  EXPECT_EQ(received, "GET /ports/x/ HTTP/1.1\r\nHost: a\r\n\r\n");
}

TEST_F(RelayTunnelTest, StreamSessionMovesLargePayloadsBothWaysWithHalfClose) {
  std::mt19937 rng(7);
  auto randomBytes = [&](size_t n) {
    std::string s(n, '\0');
    for (auto& ch : s) ch = static_cast<char>(rng());
    return s;
  };
  const std::string upload = randomBytes(3 * 1024 * 1024 + 17);
  const std::string download = randomBytes(5 * 1024 * 1024 + 3);
  std::string got;
  bool sawEOF = false;
  runtime::Signal served;
  auto socks = testing::TcpListener::Start(0, [&](testing::TcpConn& c) {
    if (auto up = c.ReadExactly(upload.size(), 20s)) {
      got = std::move(*up);
      c.WriteAll(download);
      c.ShutdownWrite();
      char b;
      sawEOF = ::read(c.Fd(), &b, 1) == 0;  // the agent's half-close
    }
    served.Fire();
  });
  ASSERT_TRUE(socks);
  options.socksPort = socks->Port();
  Start();
  auto c = Connect();
  ASSERT_TRUE(c);
  const std::string sid = SessionID('5', "s:");
  c->Send(F(tunnel::kTypeSessionOpen, sid, 1));
  uint64_t seq = 1;
  for (size_t off = 0; off < upload.size(); off += 100000) {
    c->Send(F(tunnel::kTypeSessionData, sid, ++seq, upload.substr(off, 100000), 2));
  }
  std::string back;
  for (;;) {
    auto f = c->Next(20s);
    ASSERT_TRUE(f);
    if (f->Type == tunnel::kTypeSessionClose) break;
    if (f->Type != tunnel::kTypeSessionData) continue;
    ASSERT_EQ(f->MessageType, 2);
    back += f->BinaryPayload;
    c->Send(F(tunnel::kTypeAck, "", f->Sequence));
  }
  EXPECT_TRUE(back == download) << "received " << back.size() << " of " << download.size() << " bytes";
  ASSERT_TRUE(served.WaitFor(10s));
  EXPECT_TRUE(got == upload);
  EXPECT_TRUE(sawEOF);
}

// Stream sessions dial the literal loopback address their targets listen
// on: a listener that someone else holds on [::1] at the same port (where
// "localhost" may resolve to ::1 first) never gets the phone's bytes.
TEST_F(RelayTunnelTest, StreamSessionsDialTheLoopbackAddressNotTheName) {
  runtime::Signal gotPing;
  auto ours = testing::TcpListener::Start(0, [&](testing::TcpConn& c) {
    if (c.ReadExactly(4, 10s) == "ping") gotPing.Fire();
  });
  ASSERT_TRUE(ours);
  const int foreign = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(foreign, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  addr.sin6_port = htons(static_cast<uint16_t>(ours->Port()));
  const bool haveForeign = ::bind(foreign, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                           ::listen(foreign, 4) == 0;
  options.socksPort = ours->Port();
  Start();
  auto c = Connect();
  ASSERT_TRUE(c);
  const std::string sid = SessionID('6', "s:");
  c->Send(F(tunnel::kTypeSessionOpen, sid, 1));
  c->Send(F(tunnel::kTypeSessionData, sid, 2, "ping", 2));
  EXPECT_TRUE(gotPing.WaitFor(10s)) << "the session did not reach the agent's own listener";
  if (haveForeign) {
    pollfd p{foreign, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "the session connected to the listener on ::1";
  }
  ::close(foreign);
}

TEST_F(RelayTunnelTest, UnreachableProxyTargetClosesTheSession) {
  Start();
  auto c = Connect();
  ASSERT_TRUE(c);
  const std::string sid = SessionID('f', "p:");
  c->Send(F(tunnel::kTypeSessionOpen, sid, 1));
  auto closed = c->NextOfType(tunnel::kTypeSessionClose);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->SessionID, sid);
  EXPECT_TRUE(Eventually([&] { return Log().find("failed to dial local agent for proxy session") != std::string::npos; }));
}

TEST_F(RelayTunnelTest, ASessionWithoutAThreadIsRefusedAndTheTunnelGoesOn) {
  if (!testing::kAddressLimitUsable) GTEST_SKIP() << "not under a sanitizer";
  // The child runs this test afresh: the relay's threads exist there too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Start();
        auto c = Connect();
        if (!c) std::_Exit(3);
        const std::string first = SessionID('a');
        c->Send(F(tunnel::kTypeSessionOpen, first, 1));
        c->Send(F(tunnel::kTypeSessionData, first, 2, Request(1), 1));
        auto r1 = c->NextOfType(tunnel::kTypeSessionData);
        if (!r1 || r1->BinaryPayload != Response(1)) std::_Exit(4);

        // No room for another thread's stack from here on.
        if (!testing::CapAddressSpace(1 << 20)) std::_Exit(5);
        const std::string second = SessionID('b');
        c->Send(F(tunnel::kTypeSessionOpen, second, 3));
        auto closed = c->NextOfType(tunnel::kTypeSessionClose);
        if (!closed || closed->SessionID != second) std::_Exit(6);
        if (server.sessions.Read([&](const RelaySessionTable::Map& sessions) {
              return sessions.contains(second) || !sessions.contains(first);
            })) {
          std::_Exit(7);
        }
        // The tunnel and the session that has its thread go on.
        c->Send(F(tunnel::kTypeSessionData, first, 4, Request(2), 1));
        auto r2 = c->NextOfType(tunnel::kTypeSessionData);
        if (!r2 || r2->BinaryPayload != Response(2)) std::_Exit(8);
        if (!Eventually([&] { return Log().find("relay session refused") != std::string::npos; })) std::_Exit(9);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(RelayTunnelTest, UpgradeRequiredEndsTheTunnelWithDeprecated) {
  relay.Refuse(426, "please upgrade\n");
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  runtime::Status st = StartRelayTunnel(ctx, logger, options, &server);
  ASSERT_FALSE(st);
  ASSERT_NE(runtime::As<AgentDeprecatedError>(st.error()), nullptr) << st.error().Message();
  EXPECT_EQ(st.error().Message(), "DEPRECATED: please upgrade");
  EXPECT_EQ(relay.Requests().size(), 1u) << "a refused version is not retried";
  EXPECT_NE(Log().find(R"("msg":"agent version deprecated","message":"DEPRECATED: please upgrade")"),
            std::string::npos)
      << Log();
}

// Stream sessions outlive a dropped connection; when the relay then refuses
// the agent's version, the tunnel still ends them before it returns.
TEST_F(RelayTunnelTest, UpgradeRequiredAfterADropEndsTheOpenSessions) {
  runtime::Signal gotPing, localEnded;
  auto socks = testing::TcpListener::Start(0, [&](testing::TcpConn& c) {
    if (c.ReadExactly(4, 10s) != "ping") return;
    gotPing.Fire();
    if (c.ReadToEnd(20s)) localEnded.Fire();
  });
  ASSERT_TRUE(socks);
  options.socksPort = socks->Port();
  // Declared before the context: on an early return the context ends first,
  // then the future waits for the tunnel.
  std::future<runtime::Status> done;
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  done = std::async(std::launch::async, [&, c = ctx] { return StartRelayTunnel(c, logger, options, &server); });
  auto c = Connect();
  ASSERT_TRUE(c);
  const std::string sid = SessionID('7', "s:");
  c->Send(F(tunnel::kTypeSessionOpen, sid, 1));
  c->Send(F(tunnel::kTypeSessionData, sid, 2, "ping", 2));
  ASSERT_TRUE(gotPing.WaitFor(10s));
  relay.Refuse(426, "please upgrade");
  c->Drop();
  const bool returned = done.wait_for(10s) == std::future_status::ready;
  cancel();
  ASSERT_TRUE(returned) << "the tunnel waits for a session that nothing ends";
  runtime::Status st = done.get();
  ASSERT_FALSE(st);
  EXPECT_NE(runtime::As<AgentDeprecatedError>(st.error()), nullptr) << st.error().Message();
  EXPECT_TRUE(localEnded.WaitFor(10s)) << "the local connection of the session is still open";
}

TEST_F(RelayTunnelTest, OtherRefusalsCarryTheAnswerBodyAndRetry) {
  relay.Refuse(503, "maintenance");
  Start();
  ASSERT_TRUE(Eventually([&] { return relay.Requests().size() >= 2; }));
  EXPECT_NE(Log().find(R"("relay tunnel disconnected","error":"websocket: bad handshake: maintenance")"),
            std::string::npos)
      << Log();
}

TEST_F(RelayTunnelTest, CancelDuringTheReconnectWaitEndsTheLoop) {
  relay.Refuse(500, "");
  options.reconnectDelays.first = std::chrono::hours(1);
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  auto done = std::async(std::launch::async, [&, c = ctx] { return StartRelayTunnel(c, logger, options, &server); });
  ASSERT_TRUE(Eventually([&] { return relay.Requests().size() == 1; }));
  cancel();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(relay.Requests().size(), 1u);
}

TEST_F(RelayTunnelTest, MissingInputsReturnAtOnce) {
  options.token = "   ";
  EXPECT_TRUE(StartRelayTunnel(runtime::Background(), logger, options, &server));
  EXPECT_TRUE(relay.Requests().empty());
}

}  // namespace
}  // namespace wexlam::core
