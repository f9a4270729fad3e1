// One phone session carried by the relay tunnel, seen by the agent as a
// SessionConnection: inbound "session_data" payloads wait in a bounded
// queue; what the session writes leaves as "session_data" frames through
// the writer of the tunnel connection it is currently bound to. Sessions
// outlive tunnel connections: after a reconnect they are bound to the new
// one.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/session_connection.h"
#include "internal/runtime/context.h"
#include "internal/runtime/error.h"
#include "internal/runtime/sync.h"
#include "utils/tunnel/frame.h"
#include "internal/runtime/mutex.h"

namespace wexlam::core {

// Inbound messages a session may hold before the tunnel reader waits for it.
inline constexpr size_t kRelaySessionQueueCapacity = 256;
// How long, in total, the tunnel reader may wait for room in one session's
// queue before it closes that session (the wait stalls the whole tunnel).
// The allowance is counted over every wait since the session last had an
// empty queue, not per message: a session that keeps its queue full by
// reading slowly cannot hold the tunnel for longer than this.
inline constexpr std::chrono::seconds kRelayDeliverTimeout{2};
// The largest payload of one frame the agent sends, well below what relays
// accept in one message (the development relay takes 64 MiB). A larger
// message cannot be carried: its write fails with ErrRelayFrameTooLarge and
// nothing is sent. The relay's messages to the agent are capped at the same
// size plus the frame header.
inline constexpr size_t kMaxRelayFramePayloadBytes = size_t{32} << 20;

// The error of reads after a session's end.
extern const runtime::Error ErrRelaySessionEOF;  // "EOF"
// The error of writes to a closed session.
extern const runtime::Error ErrRelaySessionClosed;  // "use of closed network connection"
// A message too large for one frame: ErrMessageTooLarge, wrapped with its
// size ("message too large for the relay: N bytes, ...").
inline const runtime::Error& ErrRelayFrameTooLarge = ErrMessageTooLarge;

enum class RelaySessionKind { kCoding, kProxy, kSocks5 };
RelaySessionKind relaySessionKindOf(std::string_view sessionID);

struct relayDataMessage {
  int MessageType = kBinaryMessage;
  // The payload is Payload from Offset on: a received frame keeps its
  // storage, header included, so that large payloads are never moved.
  std::string Payload;
  size_t Offset = 0;
};

class relaySessionConnection final : public SessionConnection {
 public:
  // Sends one frame; `ctx` ends when the session is closed on our side, and
  // bounds a wait for room in the replay buffer.
  using Writer = std::function<runtime::Status(tunnel::Frame, const runtime::Context& ctx)>;
  // `self` is the session that closes: the tunnel only forgets the session
  // registered under the id when it is this one.
  using CloseFunc =
      std::function<void(const std::string& sessionID, bool notifyRelay, const relaySessionConnection* self)>;

  // `ctx` is the tunnel's run context: reads end when it ends.
  relaySessionConnection(std::string sessionID, runtime::Context ctx, Writer writer, CloseFunc closeFunc,
                         size_t queueCapacity = kRelaySessionQueueCapacity,
                         runtime::Clock::duration deliverTimeout = kRelayDeliverTimeout);

  std::string SessionID() const override { return sessionID_; }
  // Queued messages first; after the close, what is still queued, then
  // ErrRelaySessionEOF.
  runtime::Result<SessionMessage> ReadMessage() override;
  // ReadMessage without cutting the payload out of the frame's storage.
  runtime::Result<relayDataMessage> ReadData();
  runtime::Status WriteMessage(int type, std::string_view data) override;
  // Sent as a text message, without a trailing line break.
  runtime::Status WriteJSON(std::string_view json) override;
  // Ends the session and tells the relay (on every call).
  runtime::Status Close() override;

  // Takes ownership of the payload (the stream sessions' path, no copy).
  runtime::Status WriteOwned(int type, std::string payload);

  // Queues an inbound message, waiting for room at most what is left of the
  // deliver allowance (see kRelayDeliverTimeout).
  runtime::Status deliver(relayDataMessage message);
  // The relay ended the session; nothing is sent back. A coding session
  // drops the requests still queued and sends nothing more (its answers
  // and notifications would go to a closed id); a stream session still
  // reads what is queued and may send the rest of the local answer.
  void closeRemote();
  // The relay no longer knows the session (it lost its state): ends it at
  // once, dropping what is queued, and nothing more is sent for it, not
  // even its close.
  void forget();
  bool Closed() const { return closed_.Fired(); }
  // Ends with the session (closed from either side) or with the tunnel's
  // run context: the context of the requests the session serves, so that
  // work for a phone that went away stops.
  const runtime::Context& SessionContext() const { return sessionCtx_; }
  // Waits for the close; false when `d` passed first.
  bool WaitClosed(runtime::Clock::duration d) const { return closed_.WaitFor(d); }

  // Points the session at another tunnel connection.
  // Called with the server's session table held (lock order: the table,
  // then the session).
  void Rebind(Writer writer, CloseFunc closeFunc);

 private:
  void fireClosed();

  const std::string sessionID_;
  const RelaySessionKind kind_;
  const runtime::Context ctx_;
  // Ends when nothing more may be sent: cancels a writer waiting for room.
  runtime::Context sendCtx_;
  runtime::CancelFunc cancelSend_;
  const runtime::Clock::duration deliverTimeout_;
  runtime::BoundedQueue<relayDataMessage> incoming_;
  runtime::Signal closed_;  // either side ended the session
  runtime::Context sessionCtx_;
  runtime::CancelFunc cancelSession_;
  std::atomic<bool> sendingClosed_{false};   // nothing more is sent
  std::atomic<bool> discardQueued_{false};  // reads end without the queued rest
  std::atomic<bool> forgotten_{false};      // the relay lost the session
  // What the tunnel reader has waited for room since the queue was last
  // found empty; only the reader touches it.
  runtime::Clock::duration readerWaited_{};
  mutable runtime::SharedMutex mu_;
  Writer writer_ GUARDED_BY(mu_);
  CloseFunc closeFunc_ GUARDED_BY(mu_);
};

// The session as a byte stream to read from: a message is handed out over
// as many reads as the caller's buffer needs, never merged with the next.
class sessionReader {
 public:
  explicit sessionReader(relaySessionConnection& conn) : conn_(conn) {}
  // Bytes read into `buf` (at least 1), or the session's read error.
  runtime::Result<size_t> Read(char* buf, size_t size);
  // The rest of the current message, or the next message whole: the
  // copy-free form of Read. The view is valid until the next call.
  runtime::Result<std::string_view> ReadChunk();

 private:
  relaySessionConnection& conn_;
  std::string buf_;
  size_t off_ = 0;
};

// The session as a byte stream to write to: every write is one binary
// message.
class sessionWriter {
 public:
  explicit sessionWriter(relaySessionConnection& conn) : conn_(conn) {}
  // The full length, or 0 and the error.
  runtime::Result<size_t> Write(std::string_view bytes);
  runtime::Result<size_t> Write(std::string&& bytes);

 private:
  relaySessionConnection& conn_;
};

}  // namespace wexlam::core
