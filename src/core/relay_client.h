// One established tunnel connection: the reader that dispatches the
// relay's frames, the numbered sending path with its replay after a
// handshake, and the sessions multiplexed onto the tunnel.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/relay_session.h"
#include "core/relay_task_group.h"
#include "core/resumption.h"
#include "core/server.h"
#include "core/ws_client.h"
#include "internal/runtime/context.h"
#include "internal/runtime/error.h"
#include "internal/runtime/log.h"
#include "utils/tunnel/frame.h"

namespace wexlam::core {

// The agent's SOCKS5 port, the target of "s:" sessions.
inline constexpr int kRelaySocks5Port = 17082;
// A tunnel write that takes longer than this (the relay stopped reading)
// ends the connection; the frame stays buffered for the next one.
inline constexpr std::chrono::seconds kRelayWriteTimeout{30};
// The farewell frame sent on shutdown gets less: the agent is stopping.
inline constexpr std::chrono::seconds kRelayFarewellWriteTimeout{2};

// What every connection of one tunnel shares; sessions hold on to it across
// connections.
struct relayTunnelEnv {
  runtime::LoggerPtr logger;
  WexlamDevServer* server = nullptr;
  // The tunnel's run context: sessions end when it ends, not when a
  // connection does.
  runtime::Context runCtx;
  // Targets of the stream sessions.
  std::string localHost = "localhost";
  int proxyPort = 0;  // the agent's HTTP port
  int socksPort = kRelaySocks5Port;
  // The port the agent's HTTP server actually bound (it differs from
  // proxyPort when that is 0); returns 0 while it is not known yet.
  std::function<int()> boundProxyPort;
  int ProxyPort() const {
    const int bound = boundProxyPort ? boundProxyPort() : 0;
    return bound != 0 ? bound : proxyPort;
  }
  // Session threads; joined when the tunnel stops.
  relayTaskGroup* tasks = nullptr;
};

class relayClient : public std::enable_shared_from_this<relayClient> {
 public:
  relayClient(std::shared_ptr<const relayTunnelEnv> env, std::unique_ptr<WsClientStream> conn);
  ~relayClient();

  // Reads until the connection fails (that error) or ctx ends (then Close
  // and the context's error). The stream is shut down on return.
  runtime::Status run(const runtime::Context& ctx);
  // Sends the farewell "session_close" with an empty id and shuts the
  // stream down, which ends the reader.
  void Close(const runtime::Context& ctx);

  // Numbers (session frames), buffers and writes one frame. Numbering and
  // writing happen under one lock, so frames leave in sequence order. A
  // failed write leaves a session frame buffered for the next handshake and
  // counts as success; only unnumbered frames report it.
  runtime::Status sendFrame(tunnel::Frame frame);
  // Acks and handshakes always; other frames only above the last relay
  // sequence number processed (which they then raise).
  bool shouldProcessInboundFrame(const tunnel::FrameView& frame);

  // Points every open session at this connection.
  void rebindSessions();

  void handleSessionOpen(const runtime::Context& ctx, const std::string& sessionID);
  // `raw` is the whole received message the frame was decoded from; its
  // storage becomes the queued payload.
  void handleSessionData(const tunnel::FrameView& frame, std::string raw);
  void closeSession(const std::string& sessionID, bool notifyRelay);

 private:
  void readLoop();
  void dispatch(const tunnel::FrameView& frame, std::string raw);
  void handleHandshake(const tunnel::FrameView& frame);
  relaySessionConnection::Writer sessionWriter();
  relaySessionConnection::CloseFunc sessionCloser();

  std::shared_ptr<const relayTunnelEnv> env_;
  ResumptionManager& resumption_;
  // Held for numbering and writing together; the stream is released (and
  // its I/O thread joined) under it when the connection has ended.
  std::mutex sendMu_;
  std::unique_ptr<WsClientStream> conn_;  // guarded by sendMu_ for writes and release
  WsClientStream* stream_;                // the same stream, for the reader and shutdown
  std::optional<runtime::Error> readErr_;
};

// The session task: serves one relay session for its whole life, then
// closes it and detaches it from the notifier.
void runRelaySession(const std::shared_ptr<const relayTunnelEnv>& env,
                     const std::shared_ptr<relaySessionConnection>& session);

}  // namespace wexlam::core
