/*
 * Implements the relay session. The tunnel reader pushes inbound payloads through deliver into a
 * bounded queue, and ReadData, ReadMessage or the byte-stream sessionReader drain it. Outbound
 * writes go through WriteOwned to whichever Writer Rebind last installed, read under a shared
 * lock. Three close paths exist: Close (our side, which tells the relay unless the session was
 * forgotten), closeRemote (the relay's side) and forget (the relay lost its state). They differ in
 * which flags they set before fireClosed closes the queue and cancels the session context.
 */
#include "core/relay_session.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "utils/tunnel/protocol.h"
#include "internal/runtime/mutex.h"

namespace wexlam::core {

const runtime::Error ErrRelaySessionEOF = runtime::NewError("EOF");
const runtime::Error ErrRelaySessionClosed = runtime::NewError("use of closed network connection");

// Any id without the proxy or SOCKS prefix is a coding session.
RelaySessionKind relaySessionKindOf(std::string_view sessionID) {
  if (sessionID.starts_with(tunnel::kProxyPrefix)) return RelaySessionKind::kProxy;
  if (sessionID.starts_with(tunnel::kSocksPrefix)) return RelaySessionKind::kSocks5;
  return RelaySessionKind::kCoding;
}

relaySessionConnection::relaySessionConnection(std::string sessionID, runtime::Context ctx, Writer writer,
                                               CloseFunc closeFunc, size_t queueCapacity,
                                               runtime::Clock::duration deliverTimeout)
    : sessionID_(std::move(sessionID)),
      kind_(relaySessionKindOf(sessionID_)),
      ctx_(std::move(ctx)),
      deliverTimeout_(deliverTimeout),
      incoming_(queueCapacity),
      writer_(std::move(writer)),
      closeFunc_(std::move(closeFunc)) {
  // Both derive from the tunnel run context: sessionCtx_ ends on every close, sendCtx_ only when
  // sending stops, so a remote close of a stream session leaves its writes running.
  std::tie(sessionCtx_, cancelSession_) = runtime::WithCancel(ctx_);
  std::tie(sendCtx_, cancelSend_) = runtime::WithCancel(ctx_);
}

runtime::Result<relayDataMessage> relaySessionConnection::ReadData() {
  // The queue is closed together with the `closed` signal, so Pop hands out
  // what is still queued before it reports the end.
  std::optional<relayDataMessage> m = incoming_.Pop(ctx_);
  // With discardQueued_ set (forget, or closeRemote of a coding session), even a message still in
  // the queue is reported as EOF.
  if (!m || discardQueued_.load()) return runtime::Fail(ErrRelaySessionEOF);
  return std::move(*m);
}

runtime::Result<SessionMessage> relaySessionConnection::ReadMessage() {
  auto m = ReadData();
  if (!m) return runtime::Fail(m.error());
  // Cutting the header bytes before Offset shifts the remaining storage, the copy ReadData avoids.
  m->Payload.erase(0, m->Offset);
  return SessionMessage{m->MessageType, std::move(m->Payload)};
}

runtime::Status relaySessionConnection::WriteOwned(int type, std::string payload) {
  Writer writer;
  {
    runtime::SharedLock lock(mu_);
    // Copy the writer under the shared lock and call it outside, so a Rebind never waits behind a
    // blocked write.
    writer = writer_;
  }
  if (!writer || sendingClosed_.load()) return runtime::Fail(ErrRelaySessionClosed);
  if (payload.size() > kMaxRelayFramePayloadBytes) {
    return runtime::Fail(runtime::Wrapf(ErrMessageTooLarge,
                                        "message too large for the relay: {} bytes, at most {} fit in one frame",
                                        payload.size(), kMaxRelayFramePayloadBytes));
  }
  // sendCtx_ bounds the wait for replay room; every close path cancels it.
  return writer(tunnel::Frame{std::string(tunnel::kTypeSessionData), sessionID_, type, 0, std::move(payload)},
                sendCtx_);
}

runtime::Status relaySessionConnection::WriteMessage(int type, std::string_view data) {
  return WriteOwned(type, std::string(data));
}

runtime::Status relaySessionConnection::WriteJSON(std::string_view json) {
  return WriteOwned(kTextMessage, std::string(json));
}

void relaySessionConnection::fireClosed() {
  closed_.Fire();
  incoming_.Close();
  cancelSession_();
}

runtime::Status relaySessionConnection::Close() {
  // The flag and cancellation come before fireClosed so a concurrent writer either sees
  // sendingClosed_ or has its wait cancelled.
  sendingClosed_.store(true);
  cancelSend_();
  fireClosed();
  if (forgotten_.load()) return runtime::Ok();  // the relay knows nothing of it
  CloseFunc closeFunc;
  {
    runtime::SharedLock lock(mu_);
    closeFunc = closeFunc_;
  }
  if (closeFunc) closeFunc(sessionID_, true, this);
  return runtime::Ok();
}

void relaySessionConnection::closeRemote() {
  if (kind_ == RelaySessionKind::kCoding) {
    // Only after the flag: a read that is under way ends without the rest.
    discardQueued_.store(true);
    sendingClosed_.store(true);
    cancelSend_();
  }
  fireClosed();
}

void relaySessionConnection::forget() {
  forgotten_.store(true);
  discardQueued_.store(true);
  sendingClosed_.store(true);
  cancelSend_();
  fireClosed();
}

runtime::Status relaySessionConnection::deliver(relayDataMessage message) {
  if (closed_.Fired()) return runtime::Fail(ErrRelaySessionClosed);
  // The reader's allowance for this session starts afresh once the session
  // has caught up.
  if (incoming_.Size() == 0) readerWaited_ = {};
  const runtime::Clock::duration left =
      std::max(runtime::Clock::duration::zero(), deliverTimeout_ - readerWaited_);
  const auto start = runtime::Clock::now();
  const auto result = incoming_.Push(std::move(message), left);
  // Counted even when the push succeeds, so slow but successful pushes still use up the allowance.
  readerWaited_ += runtime::Clock::now() - start;
  switch (result) {
    case runtime::BoundedQueue<relayDataMessage>::PushResult::kOk:
      return runtime::Ok();
    case runtime::BoundedQueue<relayDataMessage>::PushResult::kTimeout:
      return runtime::Fail(runtime::Errorf("timed out queueing relay payload for session {}", sessionID_));
    case runtime::BoundedQueue<relayDataMessage>::PushResult::kClosed:
      break;
  }
  // A closed queue means the session ended while the reader was waiting.
  return runtime::Fail(ErrRelaySessionClosed);
}

void relaySessionConnection::Rebind(Writer writer, CloseFunc closeFunc) {
  runtime::UniqueLock lock(mu_);
  writer_ = std::move(writer);
  closeFunc_ = std::move(closeFunc);
}

runtime::Result<std::string_view> sessionReader::ReadChunk() {
  // Fetches once: a message with nothing after Offset yields an empty view, whereas Read keeps
  // fetching.
  if (off_ >= buf_.size()) {
    auto m = conn_.ReadData();
    if (!m) return runtime::Fail(m.error());
    buf_ = std::move(m->Payload);
    off_ = m->Offset;
  }
  std::string_view rest = std::string_view(buf_).substr(off_);
  off_ = buf_.size();
  return rest;
}

runtime::Result<size_t> sessionReader::Read(char* out, size_t size) {
  // A zero-size read consumes no message.
  if (size == 0) return size_t{0};
  while (off_ >= buf_.size()) {
    auto m = conn_.ReadData();
    if (!m) return runtime::Fail(m.error());
    buf_ = std::move(m->Payload);
    off_ = m->Offset;
  }
  // Example: 10 bytes left and size 4 copies 4; the next call continues in the same message
  // without fetching.
  const size_t n = std::min(size, buf_.size() - off_);
  std::memcpy(out, buf_.data() + off_, n);
  off_ += n;
  return n;
}

runtime::Result<size_t> sessionWriter::Write(std::string&& bytes) {
  // The length is taken before the string is moved into WriteOwned.
  const size_t n = bytes.size();
  if (auto st = conn_.WriteOwned(kBinaryMessage, std::move(bytes)); !st) return runtime::Fail(st.error());
  return n;
}

runtime::Result<size_t> sessionWriter::Write(std::string_view bytes) { return Write(std::string(bytes)); }

}  // namespace wexlam::core
