// The agent tunnel of the development relay, driven by a fake agent:
// authentication, handshake, numbering, acknowledgements, pings, replay
// after a reconnect, duplicate suppression and the fault switches.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "http_client.h"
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

// Connects and consumes the handshake.
std::unique_ptr<FakeAgent> ConnectAgent(int port, const AgentDial& dial = {}) {
  auto agent = FakeAgent::Connect(port, dial);
  EXPECT_TRUE(agent);
  if (!agent) return nullptr;
  auto hs = agent->Next();
  EXPECT_TRUE(hs && hs->Type == tunnel::kTypeHandshake);
  return agent;
}

// Waits until the relay has noticed that the agent's tunnel is gone.
void WaitDisconnected(RelayFixture& relay, const std::string& agentID = kAgent1) {
  auto link = relay.Hub().Find(agentID);
  ASSERT_TRUE(link);
  for (int i = 0; i < 500 && link->Connected(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(link->Connected());
}

TEST(RelayTunnel, AuthenticatesAndAuthorizesTheAgent) {
  RelayFixture relay;
  struct Case {
    const char* name;
    AgentDial dial;
    int status;
  };
  const Case cases[] = {
      {"unknown token", {kAgent1, "not-a-token"}, 401},
      {"another user's agent", {kAgent1, kToken2}, 403},
      {"not an agent id", {"host-web-abc1234-harness_claude_code", kToken1}, 403},
      {"user id only as a prefix", {"u12-host-web-abc1234-harness_claude_code", kToken1}, 403},
      {"blank agent id", {"%20", kToken1}, 400},
  };
  for (const auto& c : cases) {
    int status = 0;
    EXPECT_FALSE(FakeAgent::Connect(relay.Port(), c.dial, &status)) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
  }

  auto agent = FakeAgent::Connect(relay.Port(), {});
  ASSERT_TRUE(agent);
  auto hs = agent->Next();
  ASSERT_TRUE(hs);
  EXPECT_EQ(hs->Type, tunnel::kTypeHandshake);
  EXPECT_EQ(hs->Sequence, 0u);
  EXPECT_EQ(hs->BinaryPayload.size(), 64u);
  // The second user's own agent is accepted beside the first.
  auto other = FakeAgent::Connect(relay.Port(), {kAgent2, kToken2});
  ASSERT_TRUE(other);
  auto hs2 = other->Next();
  ASSERT_TRUE(hs2);
  EXPECT_NE(hs2->BinaryPayload, hs->BinaryPayload);
}

TEST(RelayTunnel, NumbersFramesAcknowledgesAndDropsDuplicates) {
  RelayFixture relay;
  auto agent = ConnectAgent(relay.Port());
  ASSERT_TRUE(agent);
  auto phone = ConnectPhone(relay.Port());
  ASSERT_TRUE(phone);

  auto open = agent->NextSkippingPings();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->Type, tunnel::kTypeSessionOpen);
  EXPECT_EQ(open->Sequence, 1u);
  EXPECT_EQ(open->SessionID.size(), 32u);  // a coding session: no prefix
  const std::string id = open->SessionID;

  ASSERT_TRUE(phone->SendText("one"));
  ASSERT_TRUE(phone->SendBinary("two"));
  auto d1 = agent->NextSkippingPings();
  auto d2 = agent->NextSkippingPings();
  ASSERT_TRUE(d1 && d2);
  EXPECT_EQ(*d1, (tunnel::Frame{"session_data", id, 1, 2, "one"}));
  EXPECT_EQ(*d2, (tunnel::Frame{"session_data", id, 2, 3, "two"}));

  // The agent's own frames reach the phone once each, in order, with their
  // message type; a repeated number is dropped.
  ASSERT_TRUE(agent->SendData(id, "r1"));
  ASSERT_TRUE(agent->SendData(id, "r2", 2));
  ASSERT_TRUE(agent->Send({"session_data", id, 1, 2, "r2 again"}));
  ASSERT_TRUE(agent->Send({"session_data", id, 1, 1, "r1 again"}));
  ASSERT_TRUE(agent->SendData(id, "r3"));
  EXPECT_EQ(phone->Read(), "r1");
  EXPECT_TRUE(phone->LastWasText());
  EXPECT_EQ(phone->Read(), "r2");
  EXPECT_FALSE(phone->LastWasText());
  EXPECT_EQ(phone->Read(), "r3");

  // The relay acknowledges the highest agent frame it processed (an
  // earlier ack may come first if its timer fired in between).
  uint64_t acked = 0;
  while (acked < 3) {
    auto ack = agent->NextSkippingPings();
    ASSERT_TRUE(ack);
    ASSERT_EQ(ack->Type, tunnel::kTypeAck);
    EXPECT_GT(ack->Sequence, acked);
    acked = ack->Sequence;
  }
  EXPECT_EQ(acked, 3u);

  // Frames for sessions that are not open are dropped without an answer,
  // and a message that does not decode leaves the tunnel up.
  ASSERT_TRUE(agent->SendData(std::string(32, 'a'), "nobody"));
  ASSERT_TRUE(agent->SendRaw("junk"));
  ASSERT_TRUE(agent->Send({"session_data", id, 1, 99, "after junk"}));
  EXPECT_EQ(phone->Read(), "after junk");
}

TEST(RelayTunnel, PingsInTheSessionSeriesAndDropsSilentAgents) {
  RelayOptions options;
  options.pingInterval = 100ms;
  RelayFixture relay(options);
  auto agent = ConnectAgent(relay.Port());
  ASSERT_TRUE(agent);

  auto ping = agent->Next();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->Type, tunnel::kTypePing);
  EXPECT_EQ(ping->Sequence, 1u);
  ASSERT_TRUE(agent->Ack(ping->Sequence));
  auto phone = ConnectPhone(relay.Port());
  ASSERT_TRUE(phone);
  uint64_t last = ping->Sequence;
  bool sawOpen = false;
  // An agent that answers stays connected across many intervals.
  for (int i = 0; i < 10; ++i) {
    auto f = agent->Next();
    ASSERT_TRUE(f);
    EXPECT_GT(f->Sequence, last);
    last = f->Sequence;
    sawOpen = sawOpen || f->Type == tunnel::kTypeSessionOpen;
    if (f->Type == tunnel::kTypePing) { ASSERT_TRUE(agent->Ack(f->Sequence)); }
  }
  EXPECT_TRUE(sawOpen);

  // One that stops answering is disconnected after three intervals; the
  // wait below is only an upper bound far beyond that.
  const auto start = std::chrono::steady_clock::now();
  while (agent->Next(10s)) {
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  WaitDisconnected(relay);
}

TEST(RelayTunnel, ReplaysUnacknowledgedFramesAfterAResumedReconnect) {
  RelayFixture relay;
  auto agent = ConnectAgent(relay.Port());
  ASSERT_TRUE(agent);
  const std::string token = agent->resumeToken;
  auto phone = ConnectPhone(relay.Port());
  ASSERT_TRUE(phone);
  auto open = agent->NextSkippingPings();
  ASSERT_TRUE(open);
  const std::string id = open->SessionID;
  for (const char* m : {"a", "b", "c", "d"}) ASSERT_TRUE(phone->SendText(m));
  for (uint64_t seq = 2; seq <= 5; ++seq) {
    auto f = agent->NextSkippingPings();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Sequence, seq);
  }
  ASSERT_TRUE(agent->Ack(2));
  ASSERT_TRUE(agent->SendData(id, "x"));
  EXPECT_EQ(phone->Read(), "x");

  agent->Close();
  WaitDisconnected(relay);
  // Written while the tunnel is down: buffered for the next connection.
  ASSERT_TRUE(phone->SendText("e"));
  auto link = relay.Hub().Find(kAgent1);
  for (int i = 0; i < 500 && link->Unacked().frames < 4; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(link->Unacked().frames, 4u);  // 3, 4, 5 and 6; the ack took 1 and 2

  // The agent says it has seen up to 3 (it lost 4 and 5 with the old
  // connection): 4 to 6 come again, after a handshake with the same token
  // and the highest agent frame seen.
  auto again = FakeAgent::Connect(relay.Port(), {kAgent1, kToken1, token, 3});
  ASSERT_TRUE(again);
  again->nextSeq = 2;
  auto hs = again->Next();
  ASSERT_TRUE(hs);
  EXPECT_EQ(*hs, (tunnel::Frame{"handshake", std::string(32, '0'), 0, 1, token}));
  for (auto [seq, text] : {std::pair<uint64_t, const char*>{4, "c"}, {5, "d"}, {6, "e"}}) {
    auto r = again->Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (tunnel::Frame{"session_data", id, 1, seq, text}));
  }
  auto ping = again->Next();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->Type, tunnel::kTypePing);  // asks for the replay's ack at once
  EXPECT_EQ(ping->Sequence, 7u);

  // The session lives on: the agent's replay of frame 1 is dropped, new
  // frames arrive.
  ASSERT_TRUE(again->Send({"session_data", id, 1, 1, "x again"}));
  ASSERT_TRUE(again->SendData(id, "y"));
  EXPECT_EQ(phone->Read(), "y");
}

TEST(RelayTunnel, AReconnectWithoutTheTokenStartsOver) {
  RelayFixture relay;
  auto agent = ConnectAgent(relay.Port());
  ASSERT_TRUE(agent);
  const std::string token = agent->resumeToken;
  auto phone = ConnectPhone(relay.Port());
  ASSERT_TRUE(phone);
  ASSERT_TRUE(agent->NextSkippingPings());
  agent->Close();
  WaitDisconnected(relay);

  // A new agent process that has seen relay frames up to 50 (of a relay
  // that was restarted, say): its old sessions end, and numbering goes on
  // above what it has seen, since it would drop anything lower.
  auto fresh = FakeAgent::Connect(relay.Port(), {kAgent1, kToken1, "stale-token", 50});
  ASSERT_TRUE(fresh);
  auto hs = fresh->Next();
  ASSERT_TRUE(hs);
  EXPECT_EQ(hs->Sequence, 0u);
  EXPECT_NE(hs->BinaryPayload, token);
  EXPECT_FALSE(phone->Read(5s));

  auto phone2 = ConnectPhone(relay.Port());
  ASSERT_TRUE(phone2);
  auto open = fresh->NextSkippingPings();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->Type, tunnel::kTypeSessionOpen);
  EXPECT_EQ(open->Sequence, 51u);
}

TEST(RelayTunnel, AgentFarewellEndsItsSessions) {
  RelayFixture relay;
  auto agent = ConnectAgent(relay.Port());
  ASSERT_TRUE(agent);
  auto phone = ConnectPhone(relay.Port());
  ASSERT_TRUE(phone);
  ASSERT_TRUE(agent->NextSkippingPings());
  ASSERT_TRUE(agent->SendClose(""));
  EXPECT_FALSE(phone->Read(5s));
}

TEST(RelayFaults, DuplicateAndReplaySwitchesResendFramesWithTheirNumbers) {
  {
    RelayOptions options;
    options.faults.duplicateEvery = 1;
    RelayFixture relay(options);
    auto agent = ConnectAgent(relay.Port());
    ASSERT_TRUE(agent);
    auto phone = ConnectPhone(relay.Port());
    ASSERT_TRUE(phone);
    ASSERT_TRUE(phone->SendText("a"));
    std::vector<uint64_t> seqs;
    for (int i = 0; i < 4; ++i) {
      auto f = agent->NextSkippingPings();
      ASSERT_TRUE(f);
      seqs.push_back(f->Sequence);
    }
    EXPECT_EQ(seqs, (std::vector<uint64_t>{1, 1, 2, 2}));
  }
  {
    RelayOptions options;
    options.faults.replayEvery = 3;
    RelayFixture relay(options);
    auto agent = ConnectAgent(relay.Port());
    ASSERT_TRUE(agent);
    auto phone = ConnectPhone(relay.Port());
    ASSERT_TRUE(phone);
    ASSERT_TRUE(phone->SendText("a"));
    ASSERT_TRUE(phone->SendText("b"));
    std::vector<uint64_t> seqs;
    for (int i = 0; i < 5; ++i) {
      auto f = agent->NextSkippingPings();
      ASSERT_TRUE(f);
      seqs.push_back(f->Sequence);
    }
    EXPECT_EQ(seqs, (std::vector<uint64_t>{1, 2, 3, 1, 2}));
  }
}

TEST(RelayFaults, DropSwitchEndsTheTunnelOnceAndResumptionCarriesOn) {
  RelayOptions options;
  options.faults.dropAfterFrames = 3;  // handshake, open, one data frame
  RelayFixture relay(options);
  auto agent = ConnectAgent(relay.Port());
  ASSERT_TRUE(agent);
  auto phone = ConnectPhone(relay.Port());
  ASSERT_TRUE(phone);
  ASSERT_TRUE(phone->SendText("a"));
  ASSERT_TRUE(agent->NextSkippingPings());
  auto a = agent->NextSkippingPings();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->BinaryPayload, "a");
  EXPECT_FALSE(agent->Next(5s));  // dropped
  WaitDisconnected(relay);

  ASSERT_TRUE(phone->SendText("b"));
  auto again = FakeAgent::Connect(relay.Port(), {kAgent1, kToken1, agent->resumeToken, agent->lastSeen});
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->Next());  // handshake
  auto b = again->NextSkippingPings();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->BinaryPayload, "b");
  EXPECT_EQ(b->Sequence, 3u);
  // The drop allowance is spent: this tunnel carries on.
  ASSERT_TRUE(phone->SendText("c"));
  auto c = again->NextSkippingPings();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->BinaryPayload, "c");
}

TEST(RelayFaults, UpgradeRequiredSwitchAnswers426WithTheBody) {
  RelayOptions options;
  options.faults.upgradeRequiredBody = "please upgrade";
  RelayFixture relay(options);
  int status = 0;
  EXPECT_FALSE(FakeAgent::Connect(relay.Port(), {}, &status));
  EXPECT_EQ(status, 426);
  auto res = Fetch({"http://127.0.0.1:" + std::to_string(relay.Port()) + AgentPath({}),
                    "GET",
                    {std::string("Authorization: Bearer ") + kToken1}});
  EXPECT_EQ(res.status, 426);
  EXPECT_EQ(res.body, "please upgrade");
  // Authentication still comes first.
  EXPECT_EQ(Fetch({"http://127.0.0.1:" + std::to_string(relay.Port()) + AgentPath({})}).status, 401);
}

}  // namespace
}  // namespace wexlam::devserver::testing
