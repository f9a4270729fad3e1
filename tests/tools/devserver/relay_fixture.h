// An in-process relay (HTTP server, relay and phone routes, optional
// bridge) with two users, and a fake agent that speaks the tunnel frames
// over a test WebSocket client.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/ws_client.h"
#include "tools/devserver/agent_hub.h"
#include "tools/devserver/bridge.h"
#include "tools/devserver/serve.h"
#include "tools/devserver/router.h"
#include "tools/devserver/users.h"
#include "utils/tunnel/frame.h"

namespace wexlam::devserver::testing {

inline constexpr char kToken1[] = "token-of-user-one";
inline constexpr char kToken2[] = "token-of-user-two";
inline constexpr char kAgent1[] = "u1-host-web-abc1234-harness_claude_code";
inline constexpr char kAgent2[] = "u2-host-web-abc1234-harness_claude_code";

class RelayFixture {
 public:
  explicit RelayFixture(RelayOptions options = {});
  ~RelayFixture();

  int Port() const { return server_->Port(); }
  AgentHub& Hub() { return *hub_; }
  // Starts a bridge to kAgent1 on a free loopback port; returns the port.
  int StartBridge(SessionKind kind);

 private:
  UserStore users_;
  std::unique_ptr<AgentHub> hub_;
  Router router_;
  std::unique_ptr<httpserve::Server> server_;
  std::thread serving_;
  std::unique_ptr<Bridge> bridge_;
};

struct AgentDial {
  std::string agentID = kAgent1;
  std::string token = kToken1;
  std::optional<std::string> resumeToken;
  std::optional<uint64_t> lastReceivedSeq;
};

class FakeAgent {
 public:
  // nullptr when the upgrade fails; `status` gets the HTTP status.
  static std::unique_ptr<FakeAgent> Connect(int port, const AgentDial& dial, int* status = nullptr);

  // The next frame from the relay, or nullopt after `timeout` or when the
  // connection ends. Non-binary messages fail the test.
  std::optional<tunnel::Frame> Next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next frame that is not a ping (pings are answered when `answerPings`).
  std::optional<tunnel::Frame> NextSkippingPings(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool Send(const tunnel::Frame& f);
  bool SendRaw(const std::string& bytes) { return ws_->SendBinary(bytes); }
  // A numbered frame of the agent's own series.
  bool SendData(const std::string& sessionID, std::string payload, int messageType = 1);
  bool SendClose(const std::string& sessionID);
  bool Ack(uint64_t seq);
  void Close() { ws_->Close(); }

  std::string resumeToken;  // from the handshake
  uint64_t lastSeen = 0;    // highest relay sequence received
  uint64_t nextSeq = 1;     // the agent's own numbering
  bool answerPings = true;

 private:
  explicit FakeAgent(std::unique_ptr<wexlam::testing::WsClient> ws) : ws_(std::move(ws)) {}
  std::unique_ptr<wexlam::testing::WsClient> ws_;
};

// The relay's query for an agent dial.
std::string AgentPath(const AgentDial& dial);

// A plain loopback TCP client.
int ConnectTcp(int port);

}  // namespace wexlam::devserver::testing
