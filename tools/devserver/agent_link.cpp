/*
 * Implements the relay end of one agent's tunnel. Session frames are numbered under mu_ and
 * written under sendMu_. They stay in unacked_ until an agent ack covers their sequence, and
 * Attach replays them onto the next connection. HandleMessage drops agent frames not above
 * lastAgentSeq_ and queues data on the session; RunTicker, one per connection generation, sends
 * acks and pings and drops a silent tunnel. Senders wait in waitForRoom on roomCv_ until acks free
 * window space, asking the ticker for a ping through tickCv_; Attach without the current resume
 * token forgets every session and buffered frame.
 */
#include "tools/devserver/agent_link.h"

#include <algorithm>
#include <cstring>

#include "tools/devserver/relay_ids.h"
#include "utils/tunnel/frame.h"
#include "internal/runtime/mutex.h"

namespace wexlam::devserver {

const runtime::Error ErrRelaySessionClosed = runtime::NewError("relay session closed");
const runtime::Error ErrRelaySessionInUse = runtime::NewError("relay session in use");
const runtime::Error ErrRelayWindowTimeout = runtime::NewError("relay window stayed full");

namespace {

// The id that an empty session id decodes to: the agent's farewell
// "session_close" carries it.
const std::string kNoSessionID(32, '0');

// Log label for a session kind; kCoding, and any value outside the listed cases, both give
// "coding".
std::string_view KindName(SessionKind kind) {
  switch (kind) {
    case SessionKind::kProxy:
      return "proxy";
    case SessionKind::kSocks:
      return "socks5";
    case SessionKind::kCoding:
      break;
  }
  return "coding";
}

// A frame of the tunnel itself (ping, ack, handshake), encoded whole.
std::string ControlFrame(std::string_view type, uint64_t sequence, std::string_view payload = {}) {
  tunnel::Frame f;
  f.Type = std::string(type);
  f.Sequence = sequence;
  f.BinaryPayload = std::string(payload);
  // Fixed types and no session id: encoding cannot fail.
  return *f.MarshalBinary();
}

}  // namespace

// The header bytes are left unwritten here; sendSessionFrame copies the encoded header over them
// before the frame is buffered.
std::string FrameBuffer(std::string_view payload) {
  std::string frame;
  frame.resize_and_overwrite(tunnel::kHeaderSize + payload.size(), [&](char* p, size_t n) {
    // (An empty view may have no data pointer at all: memcpy must not see it.)
    if (!payload.empty()) std::memcpy(p + tunnel::kHeaderSize, payload.data(), payload.size());
    // Returning n keeps the full length: a 5-byte payload gives a string of kHeaderSize + 5 bytes.
    return n;
  });
  return frame;
}

AgentLink::AgentLink(std::string agentID, std::int64_t userID, RelayOptions options,
                     std::shared_ptr<FaultBudget> budget, runtime::LoggerPtr logger)
    : agentID_(std::move(agentID)),
      userID_(userID),
      options_(std::move(options)),
      budget_(std::move(budget)),
      logger_(std::move(logger)) {}

// True from Attach until the Detach of that generation; a connection whose write failed but is not
// yet detached still counts.
bool AgentLink::Connected() const {
  runtime::LockGuard lock(mu_);
  return conn_ != nullptr;
}

AgentLink::Backlog AgentLink::Unacked() const {
  runtime::LockGuard lock(mu_);
  return {unacked_.size(), unackedBytes_};
}

// ---- Sending.

void AgentLink::writeLocked(const std::shared_ptr<WebSocketConn>& conn, std::string_view wire) {
  // On failure the connection is shut down but conn_ is left set; a numbered frame stays in
  // unacked_ for the next Attach, while a control frame is not kept.
  if (auto st = conn->Write(false, wire); !st) {
    logger_->Debug("relay write failed; frame kept for replay",
                   {{"agent_id", agentID_}, {"error", st.error().Message()}});
    conn->Shutdown();
    return;
  }
  // framesOnConn_ counts every write on this connection, including pings, acks and fault copies.
  ++framesOnConn_;
  const uint64_t dropAfter = options_.faults.dropAfterFrames;
  // The drop fires at most once per connection, when the count reaches dropAfterFrames exactly and
  // the shared budget allows it: with dropAfterFrames 10, the tenth write ends the tunnel.
  if (dropAfter != 0 && framesOnConn_ == dropAfter && budget_->TakeDrop()) {
    logger_->Warn("fault injection: dropping agent tunnel",
                  {{"agent_id", agentID_}, {"frames", static_cast<std::int64_t>(framesOnConn_)}});
    conn->Shutdown();
  }
}

void AgentLink::sendPingLocked(const std::shared_ptr<WebSocketConn>& conn) {
  uint64_t seq;
  {
    runtime::LockGuard lock(mu_);
    // A ping takes the next relay sequence number, so later data is numbered above it, but it is
    // not added to unacked_.
    seq = ++lastSentSeq_;
  }
  writeLocked(conn, ControlFrame(tunnel::kTypePing, seq));
  // Resetting these postpones both the count-triggered ping in countSentLocked and the interval
  // ping in RunTicker, even if the write failed.
  bytesSincePing_ = 0;
  framesSincePing_ = 0;
  lastPing_ = runtime::Clock::now();
}

// Acknowledges every agent frame up to lastAgentSeq_; the value is read and the pending count
// cleared under mu_, and the write happens after mu_ is released.
void AgentLink::sendAckLocked(const std::shared_ptr<WebSocketConn>& conn) {
  uint64_t seq;
  {
    runtime::LockGuard lock(mu_);
    seq = lastAgentSeq_;
    unackedAgentFrames_ = 0;
  }
  writeLocked(conn, ControlFrame(tunnel::kTypeAck, seq));
}

void AgentLink::countSentLocked(const std::shared_ptr<WebSocketConn>& conn, size_t bytes) {
  bytesSincePing_ += bytes;
  ++framesSincePing_;
  // The agent acknowledges only in answer to a ping, so pings must follow
  // the data well before the window fills.
  if (bytesSincePing_ >= kPingEveryBytes || framesSincePing_ >= kRelayWindowFrames / 4) sendPingLocked(conn);
}

void AgentLink::writeNumberedLocked(const std::shared_ptr<WebSocketConn>& conn,
                                    const std::shared_ptr<const std::string>& wire) {
  // Counts only numbered frames, not their duplicates, replays or pings: with duplicateEvery 3,
  // the 3rd, 6th and 9th numbered frames on a connection go out twice.
  ++numberedOnConn_;
  writeLocked(conn, *wire);
  const RelayFaults& faults = options_.faults;
  if (faults.duplicateEvery != 0 && numberedOnConn_ % faults.duplicateEvery == 0) {
    logger_->Debug("fault injection: frame sent twice", {{"agent_id", agentID_}});
    writeLocked(conn, *wire);
  }
  if (faults.replayEvery != 0) {
    // Every replayEvery-th frame is followed by up to kFaultReplayDepth earlier ones, so the agent
    // sees sequences below its highest; recent_ is filled only while this fault is on.
    if (numberedOnConn_ % faults.replayEvery == 0 && !recent_.empty()) {
      logger_->Debug("fault injection: old frames sent again",
                     {{"agent_id", agentID_}, {"count", static_cast<std::int64_t>(recent_.size())}});
      for (const auto& old : recent_) writeLocked(conn, *old);
    }
    recent_.push_back(wire);
    if (recent_.size() > kFaultReplayDepth) recent_.pop_front();
  }
  // Only the frame's own size counts toward the next ping; fault copies do not.
  countSentLocked(conn, wire->size());
}

runtime::Status AgentLink::sendSessionFrame(std::string_view type, const std::string& sessionID, int messageType,
                                            std::string frame, bool requireOpen) {
  // A frame without room for the header is refused before anything is numbered or buffered.
  if (frame.size() < tunnel::kHeaderSize) return runtime::Fail(runtime::NewError("relay frame without header room"));
  // Taken before mu_ and held through the write, so frames leave in sequence order although mu_ is
  // released in between.
  runtime::LockGuard send(sendMu_);
  std::shared_ptr<const std::string> wire;
  std::shared_ptr<WebSocketConn> conn;
  {
    runtime::LockGuard lock(mu_);
    if (requireOpen) {
      auto it = sessions_.find(sessionID);
      // A session whose close was already sent counts as closed here, so data after FinishSending
      // fails.
      if (it == sessions_.end() || it->second.closeSent) return runtime::Fail(ErrRelaySessionClosed);
    }
    tunnel::HeaderBytes header;
    // The header uses lastSentSeq_ + 1 before the counter moves, so a failed encode consumes no
    // sequence number.
    if (auto st = tunnel::EncodeHeader(type, sessionID, messageType, lastSentSeq_ + 1,
                                       frame.size() - tunnel::kHeaderSize, header);
        !st) {
      return st;
    }
    const uint64_t seq = ++lastSentSeq_;
    std::memcpy(frame.data(), header.data(), header.size());
    wire = std::make_shared<const std::string>(std::move(frame));
    // Buffered before any write: with no tunnel or a failed write, the frame goes out in the next
    // Attach's replay.
    unacked_.push_back({seq, wire});
    unackedBytes_ += wire->size();
    // The connection is copied so the write runs after mu_ is released; Attach, which replaces
    // conn_, needs sendMu_ and cannot interleave.
    conn = conn_;
  }
  // Without a tunnel the frame waits in the buffer for the next one.
  if (conn) writeNumberedLocked(conn, wire);
  return runtime::Ok();
}

// Room means an empty buffer, or bytes staying at or under kRelayWindowBytes with frames under
// kRelayWindowFrames; a frame larger than the whole window therefore goes out once the buffer
// drains.
bool AgentLink::waitForRoom(size_t bytes, const std::string& sessionID, const runtime::Context& ctx) {
  runtime::UniqueLock lock(mu_);
  const auto deadline = runtime::Clock::now() + kRelayWindowWait;
  std::stop_token tok = ctx.StopToken();
  auto room = [&]() REQUIRES(mu_) {
    if (shutdown_ || !sessions_.contains(sessionID)) return true;  // the send fails below
    return unacked_.empty() ||
           (unackedBytes_ + bytes <= kRelayWindowBytes && unacked_.size() < kRelayWindowFrames);
  };
  if (room()) return true;
  // The agent acknowledges only in answer to a ping; a sender that has to
  // wait asks the ticker for one now instead of waiting for the idle ping
  // (a message larger than the window waits for an empty one).
  pingWanted_ = true;
  tickCv_.notify_all();
  // room() is rechecked on each roomCv_ notification; the result is false only when the deadline
  // passes or ctx's stop is requested with the window still full.
  return roomCv_.wait_until(lock, tok, deadline, room);
}

// Acks are cumulative: every buffered frame at or below the acknowledged sequence is released in
// order, and an ack for an old sequence frees nothing.
void AgentLink::onAck(uint64_t sequence) {
  {
    runtime::LockGuard lock(mu_);
    while (!unacked_.empty() && unacked_.front().sequence <= sequence) {
      unackedBytes_ -= unacked_.front().wire->size();
      unacked_.pop_front();
    }
  }
  // Notified after mu_ is released; woken senders recheck room themselves.
  roomCv_.notify_all();
}

// ---- The tunnel.

runtime::Result<AgentLink::Attached> AgentLink::Attach(std::shared_ptr<WebSocketConn> conn,
                                                       const ResumeRequest& request) {
  // Everything below runs under sendMu_, so no session frame is numbered or written while the
  // buffer is reset and replayed onto the new connection.
  Attached attached;
  std::vector<std::shared_ptr<RelaySession>> dropped;
  std::shared_ptr<WebSocketConn> old;
  std::vector<std::shared_ptr<const std::string>> replay;
  std::string handshake;
  {
    runtime::LockGuard send(sendMu_);
    {
      runtime::LockGuard lock(mu_);
      if (shutdown_) return runtime::Fail(runtime::NewError("relay is shutting down"));
      attached.resumed = !resumeToken_.empty() && request.resumeToken &&
                         SecretsEqual(*request.resumeToken, resumeToken_);
      if (!attached.resumed) {
        // A new agent process (or one this relay does not remember): what
        // belonged to the previous one cannot be delivered any more.
        auto token = NewResumeToken();
        // If no token can be made, Attach fails before any state is reset or the connection
        // replaced.
        if (!token) return runtime::Fail(token.error());
        resumeToken_ = std::move(*token);
        // The dropped sessions are ended only after both locks are released.
        for (auto& [id, entry] : sessions_) dropped.push_back(entry.session);
        sessions_.clear();
        unacked_.clear();
        unackedBytes_ = 0;
        // Back to 0 so the new agent process's frames are accepted from sequence 1 on.
        lastAgentSeq_ = 0;
        unackedAgentFrames_ = 0;
      }
      if (request.lastReceivedSeq) {
        // The agent drops frames not above what it has seen, so numbering
        // continues above that even when this relay forgot the agent.
        lastSentSeq_ = std::max(lastSentSeq_, *request.lastReceivedSeq);
        while (!unacked_.empty() && unacked_.front().sequence <= *request.lastReceivedSeq) {
          unackedBytes_ -= unacked_.front().wire->size();
          unacked_.pop_front();
        }
      }
      // The old connection's ticker now sees a newer generation and returns, and its Detach no
      // longer matches.
      old = std::exchange(conn_, conn);
      attached.generation = ++generation_;
      for (const auto& b : unacked_) replay.push_back(b.wire);
      // The handshake carries lastAgentSeq_ as its sequence and the resume token as payload; like
      // every control frame it is not buffered.
      handshake = ControlFrame(tunnel::kTypeHandshake, lastAgentSeq_, resumeToken_);
    }
    // The silence limit counts from the attach, not from the previous connection's last message.
    lastHeard_.store(runtime::Clock::now().time_since_epoch().count());
    // Per-connection counters restart, so the fault counts and ping timing apply afresh to each
    // connection.
    framesOnConn_ = 0;
    numberedOnConn_ = 0;
    bytesSincePing_ = 0;
    framesSincePing_ = 0;
    lastPing_ = runtime::Clock::now();
    recent_.clear();
    if (old) old->Shutdown();
    writeLocked(conn, handshake);
    // Replayed frames keep their bytes and sequence numbers and skip the duplicate and replay
    // faults, though they still count toward the drop fault and the next ping.
    for (const auto& wire : replay) {
      writeLocked(conn, *wire);
      bytesSincePing_ += wire->size();
    }
    // Asks for an acknowledgement of the replay at once.
    if (!replay.empty()) sendPingLocked(conn);
  }
  // A reset or trimmed buffer may have freed window room for waiting senders.
  roomCv_.notify_all();
  for (auto& s : dropped) s->End();
  logger_->Info("agent tunnel connected", {{"agent_id", agentID_},
                                            {"user_id", userID_},
                                            {"resumed", attached.resumed},
                                            {"replayed", static_cast<std::int64_t>(replay.size())},
                                            {"ended_sessions", static_cast<std::int64_t>(dropped.size())}});
  return attached;
}

// A stale generation, already replaced by Attach, leaves the newer connection in place.
void AgentLink::Detach(uint64_t generation) {
  runtime::LockGuard lock(mu_);
  if (generation_ == generation) conn_.reset();
}

void AgentLink::RunTicker(uint64_t generation, std::stop_token stop) {
  const auto silentLimit = options_.pingInterval * kSilentPingIntervals;
  for (;;) {
    std::shared_ptr<WebSocketConn> conn;
    bool ackDue;
    bool pingNow;
    {
      runtime::UniqueLock lock(mu_);
      // Wakes at least every kAckDelay, or sooner when kAckEveryFrames agent frames await an ack
      // or a sender asks for a ping.
      tickCv_.wait_for(lock, stop, kAckDelay,
                       [&]() REQUIRES(mu_) { return unackedAgentFrames_ >= kAckEveryFrames || pingWanted_; });
      // Exits when stopped, detached, or replaced by a newer Attach.
      if (stop.stop_requested() || generation_ != generation || !conn_) return;
      conn = conn_;
      // Any pending agent frame is acknowledged on this tick, even fewer than kAckEveryFrames.
      ackDue = unackedAgentFrames_ > 0;
      // The request is cleared in every case, but a ping is sent for it only while relay frames
      // await an ack.
      pingNow = std::exchange(pingWanted_, false) && !unacked_.empty();
    }
    const auto now = runtime::Clock::now();
    const auto heard = runtime::Clock::time_point(runtime::Clock::duration(lastHeard_.load()));
    // lastHeard_ is refreshed by every agent message, valid or not; a gap longer than pingInterval
    // * kSilentPingIntervals ends the connection.
    if (now - heard > silentLimit) {
      logger_->Warn("agent tunnel silent; disconnecting", {{"agent_id", agentID_}});
      conn->Shutdown();
      return;
    }
    // Taken after mu_ is released, keeping the sendMu_-then-mu_ order; the ack is written before
    // the ping.
    runtime::LockGuard send(sendMu_);
    if (ackDue) sendAckLocked(conn);
    // The interval ping is sent even when nothing awaits an ack.
    if (pingNow || now - lastPing_ >= options_.pingInterval) sendPingLocked(conn);
  }
}

void AgentLink::HandleMessage(WsMessage&& message) {
  // Any message, including text, malformed or duplicate ones, counts as heard for the silence
  // check.
  lastHeard_.store(runtime::Clock::now().time_since_epoch().count());
  if (message.text) return;
  auto view = tunnel::DecodeFrame(message.data);
  if (!view) {
    logger_->Warn("invalid agent frame", {{"agent_id", agentID_}, {"error", view.error().Message()}});
    return;
  }
  const std::string_view type = view->Type;
  if (type == tunnel::kTypeAck) {
    // An ack's sequence numbers relay frames, so it bypasses the duplicate check on agent frames.
    onAck(view->Sequence);
    return;
  }
  if (type != tunnel::kTypeSessionData && type != tunnel::kTypeSessionClose) {
    logger_->Debug("ignoring agent frame", {{"agent_id", agentID_}, {"type", type}});
    return;
  }
  std::shared_ptr<RelaySession> session;
  bool wakeTicker = false;
  {
    runtime::LockGuard lock(mu_);
    // With lastAgentSeq_ 7, a frame numbered 7 or lower is skipped, and a frame numbered 9 is
    // taken and raises it to 9.
    if (view->Sequence <= lastAgentSeq_) {
      logger_->Debug("skipping duplicate agent frame", {{"agent_id", agentID_},
                                                         {"sequence", static_cast<std::int64_t>(view->Sequence)},
                                                         {"type", type},
                                                         {"session_id", view->SessionID}});
      return;
    }
    lastAgentSeq_ = view->Sequence;
    // Frames for unknown sessions still advance lastAgentSeq_ and are acknowledged, so the agent
    // does not resend them.
    wakeTicker = ++unackedAgentFrames_ >= kAckEveryFrames;
    auto it = sessions_.find(view->SessionID);
    if (it != sessions_.end()) {
      session = it->second.session;
      // An agent close removes the entry at once, whether or not the relay had sent its own close.
      if (type == tunnel::kTypeSessionClose) sessions_.erase(it);
    }
  }
  if (wakeTicker) tickCv_.notify_all();
  if (type == tunnel::kTypeSessionClose) {
    if (view->SessionID == kNoSessionID) {
      endAllSessions("agent stopped");
      return;
    }
    if (session) {
      // Senders waiting on this session wake, find it gone, and fail.
      roomCv_.notify_all();
      session->End();
      logger_->Info("session closed by agent", {{"agent_id", agentID_}, {"session_id", session->ID()}});
    }
    return;
  }
  if (!session) return;  // data for a session that is not open: dropped
  InboundChunk chunk;
  chunk.messageType = view->MessageType;
  // The chunk keeps the whole received buffer with the payload's offset and size, so the payload
  // is not copied; both are taken before the buffer is moved.
  chunk.offset = static_cast<size_t>(view->BinaryPayload.data() - message.data.data());
  chunk.size = view->BinaryPayload.size();
  chunk.bytes = std::move(message.data);
  // Deliver may block this handler, and with it further reads from the tunnel, for up to
  // kDeliverWait.
  switch (session->Deliver(std::move(chunk), kDeliverWait)) {
    case RelaySession::DeliverResult::kOk:
    case RelaySession::DeliverResult::kEnded:
      return;
    case RelaySession::DeliverResult::kTimeout:
      break;
  }
  // A phone side that does not drain in time has its session closed toward the agent and aborted.
  logger_->Warn("phone side not reading; closing session", {{"agent_id", agentID_}, {"session_id", session->ID()}});
  CloseSession(*session);
  session->Abort();
}

// ---- Sessions.

bool AgentLink::SessionOpen(const std::string& id) const {
  runtime::LockGuard lock(mu_);
  // A session counts as open until its entry is removed, even after its close was sent.
  return sessions_.contains(id);
}

runtime::Result<std::shared_ptr<RelaySession>> AgentLink::OpenSession(SessionKind kind,
                                                                    std::optional<std::string> resumeID) {
  // With resumeID the id is used as given; otherwise a fresh one is made for the kind.
  runtime::Result<std::string> id = resumeID ? runtime::Result<std::string>(std::move(*resumeID)) : NewSessionID(kind);
  if (!id) return runtime::Fail(id.error());
  auto session = std::make_shared<RelaySession>(*id, kind, RelaySession::Limits{kSessionQueueFrames, kSessionQueueBytes});
  {
    runtime::LockGuard lock(mu_);
    if (shutdown_) return runtime::Fail(runtime::NewError("relay is shutting down"));
    // try_emplace leaves an already registered id untouched, which refuses a resumed id that is
    // still open.
    if (!sessions_.try_emplace(*id, SessionEntry{session, false}).second) return runtime::Fail(ErrRelaySessionInUse);
  }
  // The open frame skips window waiting and is buffered even with no tunnel; it fails only when
  // the header cannot be encoded, and then the registration is undone.
  if (auto st = sendSessionFrame(tunnel::kTypeSessionOpen, *id, tunnel::kMessageTypeNone, FrameBuffer({}), false);
      !st) {
    runtime::LockGuard lock(mu_);
    sessions_.erase(*id);
    return runtime::Fail(st.error());
  }
  logger_->Info("session opened", {{"agent_id", agentID_}, {"session_id", *id}, {"kind", KindName(kind)}});
  return session;
}

runtime::Status AgentLink::SendData(const RelaySession& session, int messageType, std::string frame,
                                    const runtime::Context& ctx) {
  // A failed wait reports ctx's error when ctx ended, else a window timeout; a session closed
  // meanwhile passes the wait and fails in sendSessionFrame instead.
  if (!waitForRoom(frame.size(), session.ID(), ctx)) {
    if (ctx.Done()) return runtime::Fail(*ctx.Err());
    return runtime::Fail(ErrRelayWindowTimeout);
  }
  return sendSessionFrame(tunnel::kTypeSessionData, session.ID(), messageType, std::move(frame), true);
}

void AgentLink::FinishSending(const RelaySession& session) {
  {
    runtime::LockGuard lock(mu_);
    auto it = sessions_.find(session.ID());
    if (it == sessions_.end() || it->second.closeSent) return;
    // Set under mu_ before sending, so the close goes out once and later SendData calls fail with
    // ErrRelaySessionClosed.
    it->second.closeSent = true;
  }
  roomCv_.notify_all();
  (void)sendSessionFrame(tunnel::kTypeSessionClose, session.ID(), tunnel::kMessageTypeNone, FrameBuffer({}), false);
}

void AgentLink::CloseSession(const RelaySession& session) {
  std::shared_ptr<RelaySession> held;
  bool tell = false;
  {
    runtime::LockGuard lock(mu_);
    // Only the call that removes the entry acts; repeated calls find nothing and return.
    auto it = sessions_.find(session.ID());
    if (it != sessions_.end()) {
      held = it->second.session;
      // The close frame is sent unless FinishSending already sent one.
      tell = !it->second.closeSent;
      sessions_.erase(it);
    }
  }
  if (!held) return;
  roomCv_.notify_all();
  if (tell) {
    (void)sendSessionFrame(tunnel::kTypeSessionClose, session.ID(), tunnel::kMessageTypeNone, FrameBuffer({}), false);
  }
  held->End();
  logger_->Info("session closed by phone side", {{"agent_id", agentID_}, {"session_id", session.ID()}});
}

void AgentLink::endAllSessions(std::string_view why) {
  std::map<std::string, SessionEntry> sessions;
  {
    runtime::LockGuard lock(mu_);
    // Swapping the map out empties sessions_ in one step, and the sessions are ended outside mu_;
    // no close frames go to the agent.
    sessions.swap(sessions_);
  }
  roomCv_.notify_all();
  for (auto& [id, entry] : sessions) entry.session->End();
  if (!sessions.empty()) {
    logger_->Info("sessions ended", {{"agent_id", agentID_},
                                     {"reason", why},
                                     {"count", static_cast<std::int64_t>(sessions.size())}});
  }
}

void AgentLink::Shutdown() {
  std::shared_ptr<WebSocketConn> conn;
  {
    runtime::LockGuard lock(mu_);
    // Makes later Attach and OpenSession calls fail; conn_ stays set, and sessions end without the
    // agent being told.
    shutdown_ = true;
    conn = conn_;
  }
  if (conn) conn->Shutdown();
  endAllSessions("server stopping");
}

}  // namespace wexlam::devserver
