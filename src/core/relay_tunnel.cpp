/*
 * Keeps one WebSocket to the relay: StartRelayTunnel loops until ctx ends, rebuilding the agent id
 * and resume URL from the server's current resumption state on each round and handing them to
 * runRelayClient, which dials, turns an HTTP refusal into an error and runs a relayClient until
 * the connection drops. Session tasks share a child context and a task group owned by the loop
 * through relayTunnelEnv. Because of that, they outlive reconnects and are cancelled and joined
 * only when the loop exits.
 */
#include "core/relay_tunnel.h"

#include <algorithm>

#include "core/resumption.h"
#include "internal/ioutils/tls_config.h"
#include "internal/ioutils/tls_errors.h"
#include "internal/runtime/allocator.h"
#include "internal/runtime/quote.h"
#include "utils/tunnel/protocol.h"

namespace wexlam::core {

// Doubles below the cap and clamps to it, so with first 1 s and cap 16 s the waits run 1, 2, 4, 8,
// 16, 16 s; a delay already at or above the cap comes back unchanged.
runtime::Clock::duration nextRelayDelay(runtime::Clock::duration delay, const RelayReconnectDelays& delays) {
  return delay < delays.cap ? std::min(delay * 2, delays.cap) : delay;
}

runtime::Status runRelayClient(const runtime::Context& ctx, const std::shared_ptr<const relayTunnelEnv>& env,
                               const relayConnectParams& params) {
  WsDialOptions options;
  options.headers.emplace_back("Authorization", "Bearer " + std::string(runtime::TrimSpace(params.token)));
  if (!params.agentVersion.empty()) options.headers.emplace_back("X-Agent-Version", params.agentVersion);
  options.headers.emplace_back("X-Platform", params.platform + "--" + params.platformVersion);
  if (!params.harnessName.empty()) options.headers.emplace_back("X-Agent-Harness", params.harnessName);
  if (!params.harnessVersion.empty()) {
    options.headers.emplace_back("X-Agent-Harness-Version", params.harnessVersion);
  }
  // A TLS config that cannot be built fails this attempt before any traffic, and the loop retries
  // it like any other failure.
  auto tls = ioutils::NewTLSConfig(params.caCertPath, params.insecure);
  if (!tls) return runtime::Fail(tls.error());
  options.tls = *tls;
  options.proxyEnv = params.proxyEnv;
  options.keepalive = true;
  // A message from the relay is one frame: anything larger than the largest
  // valid frame ends the connection instead of exhausting memory.
  options.readMessageMax = tunnel::kHeaderSize + kMaxRelayFramePayloadBytes;

  std::optional<WsRefusal> refusal;
  auto stream = DialWebSocket(ctx, params.relayURL, options, &refusal);
  if (!stream) {
    // A dial cut short by ctx reports the context's error, so shutdown is not shown as a refusal
    // or TLS failure.
    if (ctx.Done()) return runtime::Fail(*ctx.Err());
    if (refusal) {
      const std::string body(runtime::TrimSpace(refusal->body));
      // The body reaches the terminal: no control characters from the peer.
      if (refusal->status == 426) {
        return runtime::Fail(runtime::MakeError<AgentDeprecatedError>(
            fmt::format("{} {}", kDeprecatedPrefix, runtime::StripControls(body))));
      }
      // The trimmed refusal body is appended to the TLS-mapped dial message; an empty body falls
      // through to the plain error below.
      if (!body.empty()) {
        runtime::Error handled = ioutils::HandleTLSError(stream.error());
        return runtime::Fail(runtime::Wrapf(handled, "{}: {}", handled.Message(), body));
      }
    }
    return runtime::Fail(ioutils::HandleTLSError(stream.error()));
  }

  auto client = std::make_shared<relayClient>(env, std::move(*stream));
  client->rebindSessions();
  env->logger->Info("relay tunnel connected", {{"url", redactRelayURL(params.relayURL)}});
  return client->run(ctx);
}

runtime::Status StartRelayTunnel(const runtime::Context& ctx, const runtime::LoggerPtr& logger,
                                 const RelayTunnelOptions& options, WexlamDevServer* server) {
  if (!logger || runtime::TrimSpace(options.remoteURL).empty() || runtime::TrimSpace(options.token).empty() ||
      server == nullptr || !server->Resumption) {
    return runtime::Ok();
  }
  // Local to this call, yet env->tasks points at it, so the Wait before returning must finish
  // before the frame goes away.
  runtime::TaskGroup tasks;
  auto env = std::make_shared<relayTunnelEnv>();
  env->logger = logger;
  env->server = server;
  // Sessions live across reconnects and end with this context: ended when
  // the loop stops, also when it stops for a refusal while ctx goes on.
  auto [sessionsCtx, endSessions] = runtime::WithCancel(ctx);
  env->runCtx = sessionsCtx;
  env->proxyPort = options.agentPort;
  env->boundProxyPort = options.boundAgentPort;
  env->socksPort = options.socksPort;
  env->tasks = &tasks;
  env->replayWait = options.replayWait;

  relayConnectParams params;
  params.token = options.token;
  params.agentVersion = options.agentVersion;
  params.platform = "linux";
  params.harnessName = harnessName(options.harness);
  params.harnessVersion = options.harnessVersion;
  params.caCertPath = options.caCertPath;
  params.insecure = options.insecure;
  params.proxyEnv = options.proxyEnv;

  runtime::Status result = runtime::Ok();
  // Never reset, so once a few attempts have failed, even a connection that worked is followed by
  // the capped wait.
  runtime::Clock::duration delay = options.reconnectDelays.first;
  while (!ctx.Done()) {
    // Rebuilt on every attempt: the host name is read again and the resume token and last received
    // sequence are taken fresh from the server, so each reconnect resumes from what the last one
    // delivered.
    const std::string agentID =
        buildRelayAgentID(options.userID, options.workspaceDir, options.harness, options.hostname);
    const auto [token, lastReceivedSeq] = server->Resumption->GetResumeState();
    auto url = buildRelayAgentURL(options.remoteURL, agentID, options.workspaceDir, options.harness, token,
                                  lastReceivedSeq, options.hostname);
    runtime::Status st = runtime::Ok();
    // A base URL that does not parse counts as a failed attempt: it is logged and retried after
    // the same delay.
    if (url) {
      params.relayURL = *url;
      st = runRelayClient(ctx, env, params);
      // The connection's threads and buffers are gone: what they left in
      // the allocator goes back to the system, or every drop would leave
      // the agent a little larger.
      runtime::ReturnFreeMemory();
    } else {
      st = runtime::Fail(url.error());
    }
    // Logged only while ctx is live, so shutdown gives no disconnect warning; a deprecation
    // becomes the result and leaves at once, skipping the wait.
    if (!st && !ctx.Done()) {
      const std::string text = st.error().Message();
      if (runtime::As<AgentDeprecatedError>(st.error()) != nullptr) {
        logger->Error("agent version deprecated", {{"message", text}});
        result = st;
        break;
      }
      logger->Warn("relay tunnel disconnected", {{"error", text}});
    }
    // A true result from the wait ends the loop without another attempt; otherwise the next wait
    // grows toward the cap.
    if (ctx.WaitFor(delay)) break;
    delay = nextRelayDelay(delay, options.reconnectDelays);
  }
  // Every session's reads end, its task closes it.
  endSessions();
  // Must follow endSessions: the session tasks end only once their reads stop, so joining first
  // could wait on sessions still reading.
  tasks.Wait();
  return result;
}

runtime::Status StartRelayTunnel(const runtime::Context& ctx, const runtime::LoggerPtr& logger,
                      const std::string& remoteURL,
                      const std::string& token, int64_t userID, const std::string& agentVersion,
                      const std::string& workspaceDir, dev::agent::v1::Harness harness,
                      const std::string& harnessVersion, WexlamDevServer* server, const std::string& caCertPath,
                      bool insecure, int agentPort, int socksPort, std::function<int()> boundAgentPort,
                      const RelayReconnectDelays& delays) {
  // Fields not taken as arguments, such as the host name source, proxy environment and replay
  // wait, keep the RelayTunnelOptions defaults.
  RelayTunnelOptions options;
  options.remoteURL = remoteURL;
  options.token = token;
  options.userID = userID;
  options.agentVersion = agentVersion;
  options.workspaceDir = workspaceDir;
  options.harness = harness;
  options.harnessVersion = harnessVersion;
  options.caCertPath = caCertPath;
  options.insecure = insecure;
  options.agentPort = agentPort;
  options.socksPort = socksPort;
  options.boundAgentPort = std::move(boundAgentPort);
  options.reconnectDelays = delays;
  return StartRelayTunnel(ctx, logger, options, server);
}

}  // namespace wexlam::core
