// The relay tunnel task: one outbound WebSocket to the relay, kept open
// forever with a growing delay between attempts, resumed after every
// reconnect without losing session traffic.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/relay_client.h"
#include "core/relay_url.h"
#include "core/server.h"
#include "core/ws_client_proxy.h"
#include "internal/runtime/context.h"
#include "internal/runtime/error.h"
#include "internal/runtime/log.h"
#include "wexlam/dev/agent/v1/common.pb.h"

namespace wexlam::core {

inline constexpr std::chrono::seconds kRelayInitialDelay{1};
// The delay doubles up to this, so the waits are 1, 2, 4, 8, then 16
// seconds for every later attempt.
inline constexpr std::chrono::seconds kRelayMaxDelay{16};

// The waits between connection attempts: `first`, doubled after every
// attempt up to `cap`, and never reset (also not after a connection that
// worked).
struct RelayReconnectDelays {
  runtime::Clock::duration first = kRelayInitialDelay;
  runtime::Clock::duration cap = kRelayMaxDelay;
};

// The wait after `delay`.
runtime::Clock::duration nextRelayDelay(runtime::Clock::duration delay, const RelayReconnectDelays& delays = {});

// The error text prefix that makes the agent stop: the relay no longer
// accepts this agent version.
inline constexpr std::string_view kDeprecatedPrefix = "DEPRECATED:";

// The relay no longer accepts this agent version (it answered the upgrade
// with 426). Reconnecting cannot help: the tunnel returns this error and the
// caller ends the agent. The text is "DEPRECATED: <the relay's answer>".
class AgentDeprecatedError final : public runtime::ErrorNode {
 public:
  explicit AgentDeprecatedError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

struct RelayTunnelOptions {
  std::string remoteURL;  // the remote server's base URL
  std::string token;      // bearer token
  int64_t userID = 0;     // user.id from the token verification
  std::string agentVersion;
  std::string workspaceDir;
  dev::agent::v1::Harness harness = dev::agent::v1::HARNESS_UNSPECIFIED;
  std::string harnessVersion;
  std::string caCertPath;
  bool insecure = false;
  int agentPort = 0;  // the agent's HTTP port, target of proxy sessions
  // The port the HTTP server actually bound, 0 until known (see
  // relayTunnelEnv::boundProxyPort).
  std::function<int()> boundAgentPort;
  int socksPort = kRelaySocks5Port;
  // Seams for tests.
  HostnameSource hostname = SystemHostname;
  ProxyEnv proxyEnv = ProcessProxyEnv();
  RelayReconnectDelays reconnectDelays;
  runtime::Clock::duration replayWait = kRelayReplayWait;
};

// Runs the reconnect loop until ctx ends, then returns Ok. Returns Ok at
// once when the logger, the remote URL, the token (after trimming) or the
// server's resumption state is missing. An answer 426 to the upgrade logs
// "agent version deprecated" and ends the loop with an AgentDeprecatedError,
// which the caller reports before ending the agent with status 1. Session
// threads started by the tunnel are joined before it returns.
runtime::Status StartRelayTunnel(const runtime::Context& ctx, const runtime::LoggerPtr& logger,
                                 const RelayTunnelOptions& options, WexlamDevServer* server);

// The same with positional arguments, for the start command.
runtime::Status StartRelayTunnel(const runtime::Context& ctx, const runtime::LoggerPtr& logger,
                      const std::string& remoteURL,
                      const std::string& token, int64_t userID, const std::string& agentVersion,
                      const std::string& workspaceDir, dev::agent::v1::Harness harness,
                      const std::string& harnessVersion, WexlamDevServer* server, const std::string& caCertPath,
                      bool insecure, int agentPort, int socksPort = kRelaySocks5Port,
                      std::function<int()> boundAgentPort = {}, const RelayReconnectDelays& delays = {});

struct relayConnectParams {
  std::string relayURL;
  std::string token;
  std::string agentVersion;
  std::string platform;
  std::string platformVersion;
  std::string harnessName;
  std::string harnessVersion;
  std::string caCertPath;
  bool insecure = false;
  ProxyEnv proxyEnv = ProcessProxyEnv();
};

// One connection from dial to end: the error that ended it, or the
// context's. A refused upgrade with status 426 gives an AgentDeprecatedError;
// another refusal with a body gives "<dial error>: <body>".
runtime::Status runRelayClient(const runtime::Context& ctx, const std::shared_ptr<const relayTunnelEnv>& env,
                               const relayConnectParams& params);

}  // namespace wexlam::core
