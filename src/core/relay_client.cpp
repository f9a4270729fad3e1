#include "core/relay_client.h"

#include <limits>
#include <map>
#include <thread>

#include "core/coding_session.h"
#include "core/relay_stream.h"
#include "internal/runtime/quote.h"
#include "internal/runtime/sync.h"
#include "internal/runtime/thread.h"
#include "utils/tunnel/protocol.h"
#include "internal/runtime/mutex.h"

namespace wexlam::core {

namespace {

// Makes the received message's storage the payload's: anything after the
// declared payload is dropped, the header stays in front (skipped by its
// offset) rather than being moved out of the way.
relayDataMessage TakePayload(int type, std::string raw, const tunnel::FrameView& frame) {
  const size_t offset = static_cast<size_t>(frame.BinaryPayload.data() - raw.data());
  raw.resize(offset + frame.BinaryPayload.size());
  return relayDataMessage{type, std::move(raw), offset};
}

}  // namespace

const runtime::Error ErrRelayReplayTimeout = runtime::NewError("relay replay buffer stayed full");

relayClient::relayClient(std::shared_ptr<const relayTunnelEnv> env, std::unique_ptr<WsClientStream> conn)
    : env_(std::move(env)), resumption_(*env_->server->Resumption), conn_(std::move(conn)), stream_(conn_.get()) {
  conn_->SetWriteTimeout(kRelayWriteTimeout);
}

relayClient::~relayClient() = default;

relaySessionConnection::Writer relayClient::sessionWriter() {
  return [self = shared_from_this()](tunnel::Frame f, const runtime::Context& ctx) {
    return self->sendFrame(std::move(f), ctx);
  };
}

relaySessionConnection::CloseFunc relayClient::sessionCloser() {
  return [self = shared_from_this()](const std::string& id, bool notify, const relaySessionConnection* which) {
    self->closeSession(id, notify, which);
  };
}

void relayClient::rebindSessions() {
  WexlamDevServer& server = *env_->server;
  server.sessions.Update([&](RelaySessionTable::Map& sessions) {
    for (auto& [id, session] : sessions) session->Rebind(sessionWriter(), sessionCloser());
  });
}

void relayClient::fail(runtime::Error err) {
  {
    runtime::LockGuard lock(mu_);
    if (!err_) err_ = std::move(err);
  }
  stream_->Shutdown();
}

runtime::Status relayClient::run(const runtime::Context& ctx) {
  runtime::Signal wake;
  // Neither task lets an exception out: it ends the connection instead.
  // Without a thread for either, this connection ends with that error and
  // the tunnel connects again later.
  // Runs one loop; an exception out of it ends the connection as "<what> failed".
  auto guarded = [this](std::string_view what, auto loop) {
    try {
      loop();
    } catch (const std::exception& e) {
      fail(runtime::Errorf("{} failed: {}", what, e.what()));
    } catch (...) {
      fail(runtime::NewError(std::string(what) + " failed"));
    }
  };
  auto reader = runtime::StartThread([this, &wake, guarded] {
    guarded("relay reader", [this] { readLoop(); });
    wake.Fire();
  });
  if (!reader) {
    stream_->Shutdown();
    return runtime::Fail(reader.error());
  }
  auto writer = runtime::StartThread([this, &wake, guarded] {
    guarded("relay writer", [this] { writeLoop(); });
    {
      runtime::LockGuard lock(mu_);
      writerEnded_ = true;
    }
    cv_.notify_all();
    wake.Fire();
  });
  if (!writer) {
    fail(writer.error());
    reader->join();
    conn_.reset();
    return runtime::Fail(writer.error());
  }
  {
    runtime::DoneCallback onDone = ctx.OnDone([&wake] { wake.Fire(); });
    wake.Wait();
  }
  const bool canceled = ctx.Done();
  if (canceled) {
    Close(ctx);
  } else {
    stream_->Shutdown();
  }
  {
    runtime::LockGuard lock(mu_);
    stopWriter_ = true;
  }
  cv_.notify_all();
  reader->join();
  writer->join();
  // The stream's resources go with the connection, not with the last
  // session that still holds this client; later frames only wait in the
  // replay buffer.
  conn_.reset();
  if (canceled) return runtime::Fail(*ctx.Err());
  runtime::LockGuard lock(mu_);
  return runtime::Fail(err_.value_or(ErrRelaySessionEOF));
}

void relayClient::Close(const runtime::Context&) {
  env_->logger->Info("closing relay client");
  stream_->SetWriteTimeout(kRelayFarewellWriteTimeout);
  // The farewell is not held back by a full replay buffer: the agent stops.
  SharedFrame bye = resumption_.PrepareFrameForSending(
      tunnel::Frame{std::string(tunnel::kTypeSessionClose), "", tunnel::kMessageTypeNone, 0, ""});
  {
    runtime::UniqueLock lock(mu_);
    // Without a handshake yet, what is buffered goes out in order before
    // the farewell: nothing comes after it that a replay could overtake.
    handshakeDone_ = true;
    framesPending_ = true;
    cv_.notify_all();
    if (bye) {
      cv_.wait_for(lock, kRelayFarewellWriteTimeout, [&]() REQUIRES(mu_) { return writerEnded_ || written_ >= bye->Sequence; });
    }
  }
  stream_->Shutdown();
}

runtime::Status relayClient::sendFrame(tunnel::Frame frame, const runtime::Context& ctx) {
  const auto& logger = env_->logger;
  const bool debug = logger->Enabled(static_cast<int>(runtime::Level::kDebug));
  if (!IsSessionFrameType(frame.Type)) {
    if (frame.Type != tunnel::kTypeAck) {
      return runtime::Fail(runtime::Errorf("unsupported relay frame from the agent: {}", frame.Type));
    }
    if (debug) logger->Debug("sending relay frame", {{"sequence", frame.Sequence}, {"type", frame.Type}, {"session_id", ""}});
    {
      runtime::LockGuard lock(mu_);
      // Acks carry the running mark: the latest one says everything.
      pendingAck_ = std::max(pendingAck_.value_or(0), frame.Sequence);
    }
    cv_.notify_all();
    return runtime::Ok();
  }
  // A frame that cannot be encoded is refused before it takes a number.
  tunnel::HeaderBytes header;
  if (auto st = tunnel::EncodeHeader(frame.Type, frame.SessionID, frame.MessageType, 0, frame.BinaryPayload.size(),
                                     header);
      !st) {
    return st;
  }
  const bool data = frame.Type == tunnel::kTypeSessionData;
  const size_t bytes = frame.BinaryPayload.size();
  if (data) {
    switch (resumption_.ReserveRoom(bytes, runtime::Clock::now() + env_->replayWait, ctx)) {
      case ResumptionManager::ReserveResult::kOk:
        break;
      case ResumptionManager::ReserveResult::kCanceled:
        return runtime::Fail(ErrRelaySessionClosed);
      case ResumptionManager::ReserveResult::kTimeout:
        logger->Warn("relay replay buffer stayed full; ending session",
                     {{"session_id", frame.SessionID},
                      {"waited_ms", static_cast<int64_t>(
                                        std::chrono::duration_cast<std::chrono::milliseconds>(env_->replayWait).count())},
                      {"buffered_frames", static_cast<int64_t>(resumption_.BufferedCount())}});
        return runtime::Fail(ErrRelayReplayTimeout);
    }
  }
  SharedFrame f = resumption_.PrepareFrameForSending(std::move(frame), data);
  if (!f) return runtime::Fail(runtime::NewError("relay sequence numbers exhausted"));
  if (debug) {
    logger->Debug("sending relay frame", {{"sequence", f->Sequence}, {"type", f->Type}, {"session_id", f->SessionID}});
  }
  {
    runtime::LockGuard lock(mu_);
    framesPending_ = true;
  }
  cv_.notify_all();
  return runtime::Ok();
}

runtime::Status relayClient::writeFrame(const tunnel::Frame& f) {
  tunnel::HeaderBytes header;
  if (auto st = tunnel::EncodeHeader(f.Type, f.SessionID, f.MessageType, f.Sequence, f.BinaryPayload.size(), header);
      !st) {
    return st;
  }
  return stream_->Write(kBinaryMessage, std::string_view(header.data(), header.size()), f.BinaryPayload);
}

void relayClient::writeLoop() {
  runtime::UniqueLock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&]() REQUIRES(mu_) { return stopWriter_ || pendingAck_ || (handshakeDone_ && framesPending_); });
    if (stopWriter_) return;
    if (pendingAck_) {
      const uint64_t seq = *pendingAck_;
      pendingAck_.reset();
      lock.unlock();
      auto st = writeFrame(tunnel::Frame{std::string(tunnel::kTypeAck), "", tunnel::kMessageTypeNone, seq, ""});
      lock.lock();
      if (!st) {
        env_->logger->Debug("failed to write relay frame, buffering for retry", {{"error", st.error().Message()}});
        if (!err_) err_ = st.error();
        lock.unlock();
        stream_->Shutdown();
        return;
      }
      continue;
    }
    framesPending_ = false;
    const uint64_t epoch = cursorEpoch_;
    const uint64_t after = written_;
    lock.unlock();
    std::vector<SharedFrame> frames = resumption_.GetBufferedFrames(after, kRelayWriteBatch);
    lock.lock();
    if (frames.size() == kRelayWriteBatch) framesPending_ = true;
    for (const SharedFrame& f : frames) {
      // A handshake moved the cursor, or an ack is due: start over.
      if (stopWriter_ || cursorEpoch_ != epoch || pendingAck_) {
        framesPending_ = true;
        break;
      }
      lock.unlock();
      auto st = writeFrame(*f);
      lock.lock();
      if (!st) {
        // The frame stays buffered and goes out after the next handshake.
        env_->logger->Debug("failed to write relay frame, buffering for retry", {{"error", st.error().Message()}});
        if (!err_) err_ = st.error();
        lock.unlock();
        stream_->Shutdown();
        return;
      }
      if (cursorEpoch_ == epoch) written_ = f->Sequence;
      cv_.notify_all();
    }
  }
}

bool relayClient::shouldProcessInboundFrame(const tunnel::FrameView& frame) {
  if (frame.Type == tunnel::kTypeAck || frame.Type == tunnel::kTypeHandshake) return true;
  if (resumption_.ShouldProcess(frame.Sequence)) return true;
  env_->logger->Debug("skipping duplicate replayed relay frame",
                      {{"sequence", frame.Sequence}, {"type", frame.Type}, {"session_id", frame.SessionID}});
  return false;
}

void relayClient::readLoop() {
  for (;;) {
    auto msg = stream_->Read();
    if (!msg) {
      runtime::LockGuard lock(mu_);
      if (!err_) err_ = msg.error();
      return;
    }
    if (msg->type != kBinaryMessage) continue;
    auto frame = tunnel::DecodeFrame(msg->data);
    if (!frame) {
      env_->logger->Warn("invalid relay binary frame", {{"error", frame.error().Message()}});
      continue;
    }
    if (!shouldProcessInboundFrame(*frame)) continue;
    if (!dispatch(*frame, std::move(msg->data))) return;
  }
}

bool relayClient::dispatch(const tunnel::FrameView& frame, std::string raw) {
  if (frame.Type == tunnel::kTypeAck) {
    resumption_.ClearBufferBefore(frame.Sequence);
  } else if (frame.Type == tunnel::kTypePing) {
    // The mark already includes the ping itself.
    sendFrame(tunnel::Frame{std::string(tunnel::kTypeAck), "", tunnel::kMessageTypeNone,
                            resumption_.LastReceivedSeq(), ""});
  } else if (frame.Type == tunnel::kTypeHandshake) {
    return handleHandshake(frame);
  } else if (frame.Type == tunnel::kTypeSessionOpen) {
    handleSessionOpen(env_->runCtx, frame.SessionID);
  } else if (frame.Type == tunnel::kTypeSessionData) {
    handleSessionData(frame, std::move(raw));
  } else if (frame.Type == tunnel::kTypeSessionClose) {
    closeSession(frame.SessionID, false);
  }
  return true;
}

bool relayClient::handleHandshake(const tunnel::FrameView& frame) {
  if (frame.Sequence == std::numeric_limits<uint64_t>::max()) {
    // Numbering on from there would wrap to 0, the number of unnumbered
    // frames, which the relay drops as duplicates.
    env_->logger->Warn("refusing relay handshake", {{"last_received_seq", frame.Sequence}});
    fail(runtime::Errorf("relay handshake sequence {} leaves no sequence numbers", frame.Sequence));
    return false;
  }
  const std::string previousToken = resumption_.GetResumeState().first;
  std::string token(frame.BinaryPayload);
  const bool newRelayState = !previousToken.empty() && token != previousToken;
  // The token is a credential: it is stored, never logged.
  resumption_.SetResumeToken(std::move(token));
  resumption_.SetLastSentSeq(frame.Sequence);
  env_->logger->Info("relay handshake completed", {{"last_received_seq", frame.Sequence}});
  if (newRelayState) {
    // A new resume token: the relay does not remember this agent (it
    // restarted), so its sessions and their unacknowledged frames are gone
    // on its side.
    forgetSessions();
  } else {
    // What the relay has seen is acknowledged.
    resumption_.ClearBufferBefore(frame.Sequence);
  }
  // The writer now sends what the relay has not seen, in sequence order,
  // before any frame numbered later.
  const size_t count = resumption_.GetBufferedFrames(frame.Sequence).size();
  {
    runtime::LockGuard lock(mu_);
    written_ = frame.Sequence;
    ++cursorEpoch_;
    handshakeDone_ = true;
    framesPending_ = true;
  }
  cv_.notify_all();
  if (count > 0) env_->logger->Info("replayed frames after handshake", {{"count", count}});
  return true;
}

void relayClient::forgetSessions() {
  RelaySessionTable::Map sessions;
  env_->server->sessions.Update([&](RelaySessionTable::Map& open) { sessions.swap(open); });
  // Ended before their frames are dropped, so that they add no more.
  for (auto& [id, session] : sessions) session->forget();
  resumption_.ClearBuffer();
  if (!sessions.empty()) {
    env_->logger->Warn("relay lost its sessions; ending them", {{"count", static_cast<int64_t>(sessions.size())}});
  }
}

void relayClient::handleSessionOpen(const runtime::Context& ctx, const std::string& sessionID) {
  if (runtime::TrimSpace(sessionID).empty()) return;
  WexlamDevServer& server = *env_->server;
  std::shared_ptr<relaySessionConnection> session;
  bool created = false;
  server.sessions.Update([&](RelaySessionTable::Map& sessions) {
    if (auto it = sessions.find(sessionID); it != sessions.end()) {
      session = it->second;
      // The relay opens a session again after a reconnect: bind it here.
      session->Rebind(sessionWriter(), sessionCloser());
    } else {
      session = std::make_shared<relaySessionConnection>(sessionID, ctx, sessionWriter(), sessionCloser());
      sessions.emplace(sessionID, session);
      created = true;
    }
  });
  if (!created) {
    // A coding session gets what it missed while the relay was away.
    if (relaySessionKindOf(sessionID) == RelaySessionKind::kCoding && server.Notifier != nullptr) {
      server.Notifier->Attach(session);
    }
    return;
  }
  if (auto st = env_->tasks->Start([env = env_, session] { runRelaySession(env, session); }); !st) {
    // No thread for it: the session is refused and the relay told so; the
    // tunnel and the other sessions go on.
    env_->logger->Error("relay session refused", {{"session_id", sessionID}, {"error", st.error().Message()}});
    closeSession(sessionID, true, session.get());
  }
}

void relayClient::handleSessionData(const tunnel::FrameView& frame, std::string raw) {
  std::shared_ptr<relaySessionConnection> session =
      env_->server->sessions.Read([&](const RelaySessionTable::Map& sessions) {
        auto it = sessions.find(frame.SessionID);
        return it == sessions.end() ? nullptr : it->second;
      });
  if (session == nullptr) return;  // not open: dropped without an answer
  if (!session->deliver(TakePayload(frame.MessageType, std::move(raw), frame))) {
    closeSession(frame.SessionID, false);
  }
}

void relayClient::closeSession(const std::string& sessionID, bool notifyRelay, const relaySessionConnection* which) {
  std::shared_ptr<relaySessionConnection> session;
  const bool newer = env_->server->sessions.Update([&](RelaySessionTable::Map& sessions) {
    auto it = sessions.find(sessionID);
    if (it == sessions.end()) return false;
    // Another session under the same id is a newer one: it stays, and
    // the relay is not told to close it.
    if (which != nullptr && it->second.get() != which) return true;
    session = std::move(it->second);
    sessions.erase(it);
    return false;
  });
  if (newer) return;
  if (notifyRelay) {
    sendFrame(tunnel::Frame{std::string(tunnel::kTypeSessionClose), sessionID, tunnel::kMessageTypeNone, 0, ""});
  }
  if (session) session->closeRemote();
}

namespace {

void serveRelaySession(const std::shared_ptr<const relayTunnelEnv>& env,
                       const std::shared_ptr<relaySessionConnection>& session) {
  WexlamDevServer& server = *env->server;
  switch (relaySessionKindOf(session->SessionID())) {
    case RelaySessionKind::kProxy:
      handleStreamSession(env->runCtx, env->logger, *session, env->localHost, env->ProxyPort(),
                          "failed to dial local agent for proxy session");
      break;
    case RelaySessionKind::kSocks5:
      handleStreamSession(env->runCtx, env->logger, *session, env->localHost, env->socksPort,
                          "failed to dial local agent for SOCKS5 session");
      break;
    case RelaySessionKind::kCoding: {
      if (server.Notifier != nullptr) server.Notifier->Attach(session);
      CodingSession coding(env->logger, session, server.RPCRegistry, server.InputWriter);
      if (auto st = coding.Run(session->SessionContext()); !st) {
        env->logger->Warn("relay session ended",
                          {{"session_id", session->SessionID()}, {"error", st.error().Message()}});
      }
      break;
    }
  }
}

}  // namespace

void runRelaySession(const std::shared_ptr<const relayTunnelEnv>& env,
                     const std::shared_ptr<relaySessionConnection>& session) {
  // No exception leaves the session's thread: it ends the session.
  try {
    serveRelaySession(env, session);
  } catch (const std::exception& e) {
    env->logger->Error("relay session failed", {{"session_id", session->SessionID()}, {"error", e.what()}});
  } catch (...) {
    env->logger->Error("relay session failed", {{"session_id", session->SessionID()}});
  }
  session->Close();
  if (env->server->Notifier != nullptr) env->server->Notifier->Detach(session);
}

}  // namespace wexlam::core
