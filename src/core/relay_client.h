// One established tunnel connection: the reader that dispatches the
// relay's frames, the numbered sending path with its replay after a
// handshake, and the sessions multiplexed onto the tunnel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/relay_session.h"
#include "core/resumption.h"
#include "core/server.h"
#include "core/ws_client.h"
#include "internal/runtime/context.h"
#include "internal/runtime/error.h"
#include "internal/runtime/log.h"
#include "internal/runtime/task_group.h"
#include "utils/tunnel/frame.h"
#include "internal/runtime/mutex.h"

namespace wexlam::core {

// The agent's SOCKS5 port, the target of "s:" sessions.
inline constexpr int kRelaySocks5Port = 17082;
// Where the agent's HTTP and SOCKS5 servers listen.
inline constexpr const char* kRelayLoopbackHost = "127.0.0.1";
// A tunnel write that takes longer than this (the relay stopped reading)
// ends the connection; the frame stays buffered for the next one.
inline constexpr std::chrono::seconds kRelayWriteTimeout{30};
// The farewell frame sent on shutdown gets less: the agent is stopping.
inline constexpr std::chrono::seconds kRelayFarewellWriteTimeout{2};
// How long a writer of session data waits for room in the replay buffer
// (the relay is away or acknowledges slowly) before its session ends. Long
// enough for a coding session to carry on across a few reconnects.
inline constexpr std::chrono::seconds kRelayReplayWait{60};
// Frames the writer task takes from the replay buffer at once.
inline constexpr size_t kRelayWriteBatch = 64;

// The write of a session's data found no room in the replay buffer within
// kRelayReplayWait.
extern const runtime::Error ErrRelayReplayTimeout;  // "relay replay buffer stayed full"

// What every connection of one tunnel shares; sessions hold on to it across
// connections.
struct relayTunnelEnv {
  runtime::LoggerPtr logger;
  WexlamDevServer* server = nullptr;
  // The tunnel's run context: sessions end when it ends, not when a
  // connection does.
  runtime::Context runCtx;
  // Targets of the stream sessions: the literal address the agent's own
  // listeners bind. Dialling "localhost" by name could reach ::1 first, or
  // another user's listener on the same port.
  std::string localHost = kRelayLoopbackHost;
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
  runtime::TaskGroup* tasks = nullptr;
  // How long a writer of session data waits for room in the replay buffer.
  runtime::Clock::duration replayWait = kRelayReplayWait;
};

class relayClient : public std::enable_shared_from_this<relayClient> {
 public:
  relayClient(std::shared_ptr<const relayTunnelEnv> env, std::unique_ptr<WsClientStream> conn);
  ~relayClient();

  // Reads until the connection fails (that error) or ctx ends (then Close
  // and the context's error). The stream is shut down on return.
  runtime::Status run(const runtime::Context& ctx);
  // Sends the farewell "session_close" with an empty id (waiting a little
  // for it to leave) and shuts the stream down, which ends the reader.
  void Close(const runtime::Context& ctx);

  // Session frames are numbered and buffered here and written, in the order
  // of their numbers, by the connection's writer task, which starts only
  // once the relay's handshake has been processed and the replay queued:
  // from connect until then no session frame leaves. "session_data" first
  // waits for room in the replay buffer, at most env.replayWait and not
  // beyond ctx; when that runs out the write fails (ErrRelayReplayTimeout)
  // and the session ends. A buffered frame counts as sent: a failed write
  // of the tunnel leaves it for the next handshake. "ack" frames are not
  // numbered and go out ahead of waiting session data; other unnumbered
  // frames are refused.
  runtime::Status sendFrame(tunnel::Frame frame, const runtime::Context& ctx);
  runtime::Status sendFrame(tunnel::Frame frame) { return sendFrame(std::move(frame), env_->runCtx); }
  // Acks and handshakes always; other frames only above the last relay
  // sequence number processed (which they then raise).
  bool shouldProcessInboundFrame(const tunnel::FrameView& frame);

  // Points every open session at this connection.
  void rebindSessions();

  void handleSessionOpen(const runtime::Context& ctx, const std::string& sessionID);
  // `raw` is the whole received message the frame was decoded from; its
  // storage becomes the queued payload.
  void handleSessionData(const tunnel::FrameView& frame, std::string raw);
  // Takes the session registered under `sessionID` out of the map and ends
  // it; with `which`, only when it is that session (a session closing
  // itself must not end a newer one that reuses its id, nor tell the relay
  // to close that one).
  void closeSession(const std::string& sessionID, bool notifyRelay, const relaySessionConnection* which = nullptr);

 private:
  void readLoop();
  void writeLoop();
  // False when the connection must end (readErr_ says why).
  bool dispatch(const tunnel::FrameView& frame, std::string raw);
  bool handleHandshake(const tunnel::FrameView& frame);
  // The relay lost its state: every session ends without a word to it.
  void forgetSessions();
  runtime::Status writeFrame(const tunnel::Frame& f);
  void fail(runtime::Error err);
  relaySessionConnection::Writer sessionWriter();
  relaySessionConnection::CloseFunc sessionCloser();

  std::shared_ptr<const relayTunnelEnv> env_;
  ResumptionManager& resumption_;
  std::unique_ptr<WsClientStream> conn_;  // released once reader and writer have ended
  WsClientStream* stream_;                // the same stream, for the reader, the writer and shutdown

  // The writer task's state.
  runtime::Mutex mu_;
  std::condition_variable_any cv_;
  bool handshakeDone_ GUARDED_BY(mu_) = false;
  bool framesPending_ GUARDED_BY(mu_) = false;  // frames may wait above written_
  uint64_t written_ GUARDED_BY(mu_) = 0;  // highest sequence written
  uint64_t cursorEpoch_ GUARDED_BY(mu_) = 0;  // bumped when a handshake moves written_
  std::optional<uint64_t> pendingAck_ GUARDED_BY(mu_);
  bool stopWriter_ GUARDED_BY(mu_) = false;
  bool writerEnded_ GUARDED_BY(mu_) = false;
  std::optional<runtime::Error> err_ GUARDED_BY(mu_);  // what ended the connection
};

// The session task: serves one relay session for its whole life, then
// closes it and detaches it from the notifier.
void runRelaySession(const std::shared_ptr<const relayTunnelEnv>& env,
                     const std::shared_ptr<relaySessionConnection>& session);

}  // namespace wexlam::core
