// The relay's side of one agent: its tunnel (the current WebSocket, if
// any), the numbering of the relay's frames and the buffer of those not yet
// acknowledged, the highest agent frame seen, and the phone sessions
// multiplexed onto it. A link outlives the agent's connections, so sessions
// and unacknowledged frames survive a reconnect that presents the link's
// resume token.
//
// Ordering: the relay's frames are numbered and written under one lock
// (sendMu_), so they leave in the order of their numbers; the agent drops
// any frame not above the highest it has processed, so an out-of-order
// write would lose data. Lock order: sendMu_, then mu_; mu_ is never held
// across a write.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/runtime/context.h"
#include "internal/runtime/error.h"
#include "internal/runtime/log.h"
#include "tools/devserver/exchange.h"
#include "tools/devserver/relay_faults.h"
#include "tools/devserver/relay_limits.h"
#include "tools/devserver/relay_session.h"
#include "internal/runtime/mutex.h"

namespace wexlam::devserver {

// A write to a session the agent (or the relay) has closed.
extern const runtime::Error ErrRelaySessionClosed;  // "relay session closed"
// A phone asked to resume a session that is open.
extern const runtime::Error ErrRelaySessionInUse;  // "relay session in use"
// The agent did not acknowledge enough data within kRelayWindowWait.
extern const runtime::Error ErrRelayWindowTimeout;  // "relay window stayed full"

struct RelayOptions {
  runtime::Clock::duration pingInterval = kDefaultPingInterval;
  RelayFaults faults;
};

// The server-wide allowance of dropped tunnels (RelayFaults::dropLimit).
class FaultBudget {
 public:
  explicit FaultBudget(uint64_t limit) : limit_(limit) {}
  // True when one more drop is allowed (and counts it).
  bool TakeDrop() {
    if (limit_ == 0) return true;
    return used_.fetch_add(1) < limit_;
  }

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> used_{0};
};

// A buffer for one outgoing frame: kHeaderSize bytes kept free for the
// header (written when the frame is numbered), then the payload.
std::string FrameBuffer(std::string_view payload);

class AgentLink {
 public:
  AgentLink(std::string agentID, std::int64_t userID, RelayOptions options, std::shared_ptr<FaultBudget> budget,
            runtime::LoggerPtr logger);
  AgentLink(const AgentLink&) = delete;
  AgentLink& operator=(const AgentLink&) = delete;

  const std::string& AgentID() const { return agentID_; }
  std::int64_t UserID() const { return userID_; }
  bool Connected() const;
  // Relay frames waiting for the agent's acknowledgement.
  struct Backlog {
    size_t frames = 0;
    size_t bytes = 0;
  };
  Backlog Unacked() const;

  // ---- The tunnel (called by the /relay/agent handler).

  struct ResumeRequest {
    std::optional<std::string> resumeToken;
    std::optional<uint64_t> lastReceivedSeq;
  };
  struct Attached {
    uint64_t generation = 0;
    bool resumed = false;
  };
  // Makes `conn` the tunnel, ending the previous one, and greets the agent:
  // a handshake with the resume token and the highest agent frame seen,
  // then every unacknowledged frame above `lastReceivedSeq`. A request
  // without the link's current token starts over: the sessions of the
  // agent's previous life are ended and their frames forgotten.
  runtime::Result<Attached> Attach(std::shared_ptr<WebSocketConn> conn, const ResumeRequest& request);
  // Processes one message read from the tunnel.
  void HandleMessage(WsMessage&& message);
  // Sends acknowledgements and pings and disconnects a silent agent, until
  // `stop` is requested or the connection is replaced.
  void RunTicker(uint64_t generation, std::stop_token stop);
  // The connection of that generation has ended; sessions stay and their
  // frames are kept for the next connection.
  void Detach(uint64_t generation);

  // ---- Sessions (called by the phone side: WebSocket route and bridges).

  // Registers a new session and tells the agent ("session_open"). With
  // `resumeID` (a coding session's id that a returning phone kept), the
  // session takes that id, so that the agent resumes its notifications
  // where that phone left them; it fails with ErrRelaySessionInUse while a
  // session of that id is open.
  runtime::Result<std::shared_ptr<RelaySession>> OpenSession(SessionKind kind,
                                                             std::optional<std::string> resumeID = std::nullopt);
  bool SessionOpen(const std::string& id) const;
  // Sends one message of the session. `frame` comes from FrameBuffer (or
  // has kHeaderSize free bytes in front). Waits while the window of
  // unacknowledged frames is full (back-pressure on the phone side), at
  // most kRelayWindowWait, and not beyond ctx. While the tunnel is down the
  // frame is buffered and sent after the agent reconnects.
  runtime::Status SendData(const RelaySession& session, int messageType, std::string frame,
                           const runtime::Context& ctx);
  // The phone side will send nothing more: "session_close" goes to the
  // agent (once), and the session stays registered so that the agent's
  // remaining messages still arrive until the agent closes it too.
  void FinishSending(const RelaySession& session);
  // The phone side is gone: the session is forgotten, the agent told if it
  // has not been yet, and the session ended.
  void CloseSession(const RelaySession& session);

  // Server shutdown: ends the tunnel and every session.
  void Shutdown();

 private:
  struct SessionEntry {
    std::shared_ptr<RelaySession> session;
    bool closeSent = false;
  };
  struct Buffered {
    uint64_t sequence;
    std::shared_ptr<const std::string> wire;
  };

  // Numbers, buffers and (when connected) writes one session frame. With
  // `requireOpen`, fails when the session is no longer open for sending.
  runtime::Status sendSessionFrame(std::string_view type, const std::string& sessionID, int messageType,
                                   std::string frame, bool requireOpen);
  bool waitForRoom(size_t bytes, const std::string& sessionID, const runtime::Context& ctx);
  void onAck(uint64_t sequence);
  void endAllSessions(std::string_view why);

  // Writes one frame; a failed write ends the connection (the frame stays
  // buffered). Counts frames for the drop fault.
  void writeLocked(const std::shared_ptr<WebSocketConn>& conn, std::string_view wire) REQUIRES(sendMu_);
  // A numbered frame, with the duplicate and replay faults and the ping that
  // keeps acknowledgements coming.
  void writeNumberedLocked(const std::shared_ptr<WebSocketConn>& conn, const std::shared_ptr<const std::string>& wire)
      REQUIRES(sendMu_);
  void sendPingLocked(const std::shared_ptr<WebSocketConn>& conn) REQUIRES(sendMu_);
  void countSentLocked(const std::shared_ptr<WebSocketConn>& conn, size_t bytes) REQUIRES(sendMu_);
  void sendAckLocked(const std::shared_ptr<WebSocketConn>& conn) REQUIRES(sendMu_);

  const std::string agentID_;
  const std::int64_t userID_;
  const RelayOptions options_;
  const std::shared_ptr<FaultBudget> budget_;
  const runtime::LoggerPtr logger_;

  // Held across numbering and writing; guards the per-connection counters.
  runtime::Mutex sendMu_;
  uint64_t framesOnConn_ GUARDED_BY(sendMu_) = 0;
  uint64_t numberedOnConn_ GUARDED_BY(sendMu_) = 0;
  size_t bytesSincePing_ GUARDED_BY(sendMu_) = 0;
  size_t framesSincePing_ GUARDED_BY(sendMu_) = 0;
  runtime::Clock::time_point lastPing_ GUARDED_BY(sendMu_){};
  std::deque<std::shared_ptr<const std::string>> recent_ GUARDED_BY(sendMu_);  // (replay fault)

  mutable runtime::Mutex mu_;
  std::condition_variable_any roomCv_;  // window room, session closes
  std::condition_variable_any tickCv_;  // acknowledgements due
  std::shared_ptr<WebSocketConn> conn_ GUARDED_BY(mu_);
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  std::string resumeToken_ GUARDED_BY(mu_);
  uint64_t lastSentSeq_ GUARDED_BY(mu_) = 0;
  uint64_t lastAgentSeq_ GUARDED_BY(mu_) = 0;
  uint64_t unackedAgentFrames_ GUARDED_BY(mu_) = 0;
  bool pingWanted_ GUARDED_BY(mu_) = false;  // a sender waits for room
  std::deque<Buffered> unacked_ GUARDED_BY(mu_);
  size_t unackedBytes_ GUARDED_BY(mu_) = 0;
  std::map<std::string, SessionEntry> sessions_ GUARDED_BY(mu_);
  bool shutdown_ GUARDED_BY(mu_) = false;

  std::atomic<runtime::Clock::rep> lastHeard_{0};
};

}  // namespace wexlam::devserver
